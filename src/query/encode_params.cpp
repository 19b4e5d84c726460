/* encode_params.cpp - a command's parameters as URL-escaped "&name=value" pairs, with the
 * client's own switches left out and raw index data ending the text. */
#include "query/exchange.h"

#include <cstdlib>
#include <memory>
#include <strings.h>

#include "support/strbuf.h"
#include "support/strops.h"

namespace
{

// These are the client's own switches, matched without regard to letter case and never sent to the
// server.
constexpr const char *notSent[] = {QUERY_OPT_COMMAND, QUERY_OPT_METHOD, QUERY_OPT_DONTCACHE,
                                   QUERY_OPT_MULTIPART};

bool isClientSwitch(const char *name)
{
    for (const char *skip : notSent)
        if (strcasecmp(name, skip) == 0) return true;
    return false;
}

} // namespace

// The builder is created before the null check, so a null command still returns a new "" from
// strDup.
extern "C" char *queryEncodeParams(const QueryObject *command)
{
    std::unique_ptr<StringBuilder, decltype(&stringBuilderFree)> text(stringBuilderCreate(""),
                                                                      &stringBuilderFree);
    if (!command) return strDup("");
    if (!text) return nullptr;
    for (const QueryParam *entry = command->options; entry; entry = entry->next) {
        if (!entry->name || !*entry->name || !entry->value || !*entry->value) continue;
        if (isClientSwitch(entry->name)) continue;
        // Index data is appended raw, with no "&" and no escaping. The break drops every entry
        // that follows it in the list.
        if (strcasecmp(entry->name, QUERY_OPT_IDXDATA) == 0) {
            stringBuilderAppend(text.get(), entry->value);
            break;
        }
        std::unique_ptr<char, decltype(&free)> name(urlEncode(entry->name), &free);
        std::unique_ptr<char, decltype(&free)> value(urlEncode(entry->value), &free);
        // Returning here frees the builder through its unique_ptr, so the caller never gets a
        // partial text.
        if (!name || !value) return nullptr;
        // Entries "Q"="cat", "NQIO METHOD"="1" and "N"="5" give "&Q=cat&N=5".
        stringBuilderAppend(text.get(), "&");
        stringBuilderAppend(text.get(), name.get());
        stringBuilderAppend(text.get(), "=");
        stringBuilderAppend(text.get(), value.get());
    }
    return stringBuilderDetach(text.release());
}
