/* bounce_internal.h - the text side of the bounce reader, apart from the MIME parsing: the
 * fields of a delivery-status part and the scan of a plain-text bounce. */
#ifndef ALERT_DELIVERY_BOUNCE_INTERNAL_H
#define ALERT_DELIVERY_BOUNCE_INTERNAL_H

#include <string>
#include <vector>

struct BounceFinding {
    std::string recipient;
    std::string status;
};

/* The first recipient block of a delivery-status text whose action is failed or delayed
 * (else the first with a status): its Original-Recipient (else Final-Recipient) address and
 * Status. False when no block holds a well-formed status. */
bool bounceStatusFields(const std::string &text, BounceFinding *found);
/* A plain bounce's text: the first enhanced status code (else a 4xx/5xx reply code as
 * 4.0.0/5.0.0) and the first address it names.
 * False when it holds no code. */
bool bouncePlainText(const std::string &text, BounceFinding *found);
/* Every address text names (in angle brackets or as a word with an '@'), each once (letter
 * case ignored), in order, appended to addresses until it holds maximum. */
void bounceAddressesIn(const std::string &text, std::vector<std::string> *addresses,
                       size_t maximum);
/* The status as written when it is D.D.D with a class of 2, 4 or 5 (each number 1 to 3
 * digits), else "". */
std::string bounceStatusOf(const std::string &word);

#endif
