/* record_count.h - a count in a record the delivery files write (spool files, ledger values),
 * read back exactly as written: decimal digits without a sign or a leading zero, so that a
 * record that reads is the very text its writer puts. C++ only. */
#ifndef ALERT_DELIVERY_RECORD_COUNT_H
#define ALERT_DELIVERY_RECORD_COUNT_H

#include <string_view>

/* True with *value set when text is such a count (1 to 18 digits) of at most max; else false,
 * *value unchanged. */
inline bool deliveryReadCount(std::string_view text, long long max, long long *value)
{
    // 18 digits always fit in a long long
    if (text.empty() || text.size() > 18 || (text[0] == '0' && text.size() > 1)) return false;
    long long n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + (c - '0');
    }
    if (n > max) return false;
    *value = n;
    return true;
}

#endif
