/* query_codes.cpp - the query client's table of result codes and their texts. The texts are
 * matched by callers, so they stay as written, misspelling included. */
#include "query/query.h"

#include <array>
#include <cstddef>

namespace
{

constexpr std::array<const char *, 13> kTexts = {
    "Success",         "Bad Parameter",     "Cannot Connect",   "Memory Allocation Failed",
    "Not Found",       "Bad Tag Value",     "Not Multipart",    "File Not Found",
    "Encoding Error",  "XML Parsing Error", "Encrytpion Error", "Decryption Error",
    "Not Implemented",
};

} // namespace

const char *queryErrorText(int32_t code)
{
    if (code > 0 || code < -static_cast<int32_t>(kTexts.size() - 1)) return "Unknown Error";
    return kTexts[static_cast<std::size_t>(-code)];
}
