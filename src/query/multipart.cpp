/* multipart.cpp - a command's parameters as a multipart/form-data body whose boundary carries
 * the current time, so that it changes every second. */
#include "query/exchange.h"

#include <cstdlib>
#include <ctime>
#include <memory>
#include <strings.h>

#include "support/strbuf.h"
#include "support/strops.h"

namespace
{

// Options the COMMAND itself reads; they are left out of the body so that only the action's
// parameters become form fields.
constexpr const char *notSent[] = {QUERY_OPT_COMMAND, QUERY_OPT_METHOD, QUERY_OPT_MULTIPART};
// The boundary is these 39 dashes followed by the seconds from time(), so a time of 1700000000
// gives 39 dashes then "1700000000".
constexpr const char *dashes = "---------------------------------------"; // 39

// The match ignores letter case, so "nqio method" is skipped as well.
bool isClientSwitch(const char *name)
{
    for (const char *skip : notSent)
        if (strcasecmp(name, skip) == 0) return true;
    return false;
}

} // namespace

extern "C" char *queryEncodeMultipart(const QueryObject *command)
{
    // Both holders free their object on every early return.
    std::unique_ptr<char, decltype(&free)> boundary(
        formatString("%s%lld", dashes, static_cast<long long>(time(nullptr))), &free);
    std::unique_ptr<StringBuilder, decltype(&stringBuilderFree)> text(stringBuilderCreate(""),
                                                                      &stringBuilderFree);
    if (!boundary || !text) return nullptr;
    if (command) {
        for (const QueryParam *entry = command->options; entry; entry = entry->next) {
            // Entries with a missing or empty name or value are skipped, so a null command, or one
            // with no usable entries, yields only the closing line.
            if (!entry->name || !*entry->name || !entry->value || !*entry->value) continue;
            if (isClientSwitch(entry->name)) continue;
            stringBuilderAppendFormat(text.get(),
                                      "--%s\r\nContent-Disposition: form-data; name=\"%s\""
                                      "\r\n\r\n%s\r\n",
                                      boundary.get(), entry->name, entry->value);
        }
    }
    // The closing delimiter, with its two trailing dashes, is written even when no part was.
    stringBuilderAppendFormat(text.get(), "--%s--\r\n", boundary.get());
    // release() stops the holder from freeing the builder, which stringBuilderDetach takes over;
    // the caller receives its result.
    return stringBuilderDetach(text.release());
}
