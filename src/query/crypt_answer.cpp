/* crypt_answer.cpp - the encrypted exchange around one execution: a command path and its
 * parameters wrapped into the encrypted action, and an answer whose headers and data arrive
 * encrypted rebuilt into an ordinary answer. */
#include "query/crypt.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "support/nothrow.h"
#include "support/strbuf.h"
#include "support/strops.h"

namespace
{

// The two tag pairs cut the answer into the encrypted texts, and dataEnd marks where the
// unencrypted tail of the answer begins.
constexpr const char *headerOpen = "<quil:encryptedheader>";
constexpr const char *headerClose = "</quil:encryptedheader>";
constexpr const char *dataOpen = "<quil:encrypteddata>";
constexpr const char *dataClose = "</quil:encrypteddata>";
constexpr const char *dataStart = "<responsedata>";
constexpr const char *dataEnd = "</responsedata>";

using List = std::unique_ptr<StringList, decltype(&stringListFree)>;
using Builder = std::unique_ptr<StringBuilder, decltype(&stringBuilderFree)>;

// type must not be null, since strcmp is called on it directly.
bool isTea(const char *type)
{
    return strcmp(type, QUERY_ENCRYPTION_TYPE_TEA) == 0;
}

// Appends the plain form of every text of list; false when one fails to decrypt.
bool appendPlain(StringBuilder *answer, const StringList *list, const QueryKey *key,
                 const char *type)
{
    // A null item counts as an empty text. For a type other than TEA a text is URL-decoded and
    // then adds nothing.
    for (int i = 0; i < list->count; ++i) {
        // The copy is needed because urlDecode rewrites its argument in place and the list items
        // are const.
        HeapText escaped(strDup(list->items[i] ? list->items[i] : ""), &free);
        if (!escaped) return false;
        urlDecode(escaped.get());
        if (!isTea(type)) continue;
        char *plain = nullptr;
        if (queryDecrypt(key, escaped.get(), &plain) != CRYPT_OK) return false;
        if (*plain) stringBuilderAppend(answer, plain);
        free(plain);
    }
    return true;
}

} // namespace

extern "C" {

// *out must be null on entry. For
// "A<quil:encryptedheader>X</quil:encryptedheader><quil:encrypteddata>Y</quil:encrypteddata></responsedata>Z"
// the result is "A", then plain X, then "<responsedata>", then plain Y, then "</responsedata>Z".
// Anything between the last data tag and the first "</responsedata>" is dropped.
int32_t queryDecryptAnswer(const QueryKey *key, const char *type, const char *answer, char **out)
{
    if (!key || !type || !answer || !out || *out) return QUERY_BAD_PARAMETER;
    const char *firstHeader = strstr(answer, headerOpen);
    const char *end = strstr(answer, dataEnd);
    if (!firstHeader || !end) return QUERY_BAD_PARAMETER;
    StringList *headersRaw = nullptr, *dataRaw = nullptr;
    // A non-zero result of strCollectBetween is taken as out of memory. The data texts are
    // collected only when the headers succeeded.
    int collected = strCollectBetween(answer, headerOpen, headerClose, &headersRaw);
    List headers(headersRaw, &stringListFree);
    if (collected == 0) collected = strCollectBetween(answer, dataOpen, dataClose, &dataRaw);
    List data(dataRaw, &stringListFree);
    if (collected != 0) return QUERY_OUT_OF_MEMORY;
    // Both lists must hold at least one entry, or the answer is refused.
    if (!headers || !data || headers->count == 0 || data->count == 0) return QUERY_BAD_PARAMETER;

    Builder rebuilt(stringBuilderCreate(""), &stringBuilderFree);
    if (!rebuilt) return QUERY_OUT_OF_MEMORY;
    // The bytes before the first header tag are copied unchanged.
    stringBuilderAppendBytes(rebuilt.get(), answer, static_cast<int>(firstHeader - answer));
    if (!appendPlain(rebuilt.get(), headers.get(), key, type)) return QUERY_DECRYPTION_ERROR;
    stringBuilderAppend(rebuilt.get(), dataStart);
    if (!appendPlain(rebuilt.get(), data.get(), key, type)) return QUERY_DECRYPTION_ERROR;
    stringBuilderAppend(rebuilt.get(), end);
    // Append failures are not checked one by one; the builder's failure flag is read once before
    // the text is detached.
    if (stringBuilderFailed(rebuilt.get())) return QUERY_OUT_OF_MEMORY;
    *out = stringBuilderDetach(rebuilt.release());
    return QUERY_OK;
}

// The path and parameters are joined, encrypted and URL-escaped. With a non-zero method (POST) the
// path is "ACTION=ENCRYPTED" and the parameters are "DATA=…". Otherwise DATA goes into the path
// and the parameters are empty. The caller's strings are replaced only on success.
int32_t queryEncryptCommand(const QueryKey *key, const char *type, int32_t method,
                            char **commandPath, char **paramText)
{
    if (!key || !type || !commandPath || !*commandPath || !paramText || !*paramText)
        return QUERY_BAD_PARAMETER;
    if (!isTea(type)) return QUERY_NOT_IMPLEMENTED;
    HeapText plain(formatString("%s%s", *commandPath, *paramText), &free);
    if (!plain) return QUERY_OUT_OF_MEMORY;
    char *encodedRaw = nullptr;
    if (queryEncrypt(key, plain.get(), &encodedRaw) != CRYPT_OK) return QUERY_ENCRYPTION_ERROR;
    HeapText encoded(encodedRaw, &free);
    HeapText escaped(urlEncode(encoded.get()), &free);
    // An empty escaped text is reported as out of memory as well.
    if (!escaped || !*escaped) return QUERY_OUT_OF_MEMORY;
    HeapText path(method ? strDup("ACTION=ENCRYPTED")
                         : formatString("ACTION=ENCRYPTED&DATA=%s", escaped.get()),
                  &free);
    HeapText params(method ? formatString("DATA=%s", escaped.get()) : strDup(""), &free);
    if (!path || !params) return QUERY_OUT_OF_MEMORY;
    // The old texts are freed only after both new ones exist, so a failure leaves the caller's
    // strings intact.
    free(*commandPath);
    free(*paramText);
    *commandPath = path.release();
    *paramText = params.release();
    return QUERY_OK;
}

} // extern "C"
