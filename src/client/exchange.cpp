/* exchange.cpp - queryExecute: command to request, the connection's transport options
 * normalised and written back, optional encryption, optional cache, attempts with their
 * time-out, decryption of an encrypted answer, and the answer parsed into a tree. */
#include "client/exchange.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "client/cache.h"
#include "client/crypt.h"
#include "support/strings.h"

namespace
{

using Text = std::unique_ptr<char, decltype(&free)>;

// A text option, or null when absent (or on no memory).
char *optionText(const QueryObject *object, const char *name)
{
    // Runs one command over a connection: validates both objects, reads the connection's and the
    // command's options, builds the path and parameter text, then normalises the transport options
    // into the connection. It optionally encrypts path and parameters, then takes the answer from
    // the cache or from repeated sends. A sent answer is decrypted when asked for and stored in
    // the cache, and the answer is parsed into a new tree. normaliseTransport must run before
    // sendWithRetries, which reads the retries, time-out and proxy fields it writes.
    char *value = nullptr;
    return queryGetString(object, name, &value) == QUERY_OK ? value : nullptr;
}

// Starts at fallback and returns whatever queryGetLong leaves there; its result code is not looked
// at.
int32_t optionLong(const QueryObject *object, const char *name, int32_t fallback)
{
    int32_t value = fallback;
    (void)queryGetLong(object, name, &value);
    return value;
}

int32_t optionBool(const QueryObject *object, const char *name)
{
    int32_t flag = 0;
    (void)queryGetBool(object, name, &flag);
    return flag;
}

// Copies a text into a proxy field of the connection; absent or empty gives an absent field.
void replaceField(char **field, const char *value)
{
    free(*field);
    *field = value && *value ? strDup(value) : nullptr;
}

// Writes the normalised retries, time-out and proxy back into the connection.
void normaliseTransport(QueryObject *connection)
{
    // Only retries of 1 or more are written back. With 0, sendWithRetries stops after one attempt,
    // since 1 >= 0; with none set it uses QUERY_DEFAULT_RETRIES.
    const int32_t retries = optionLong(connection, QUERY_OPT_RETRIES, 0);
    if (retries >= 1) (void)querySetLong(connection, QUERY_OPT_RETRIES, retries);
    const int32_t timeout = optionLong(connection, QUERY_OPT_TIMEOUT, 0);
    // Negative time-outs stay as they are; an absent one reads as 0 and, like any value up to the
    // minimum, becomes QUERY_MIN_TIMEOUT_MS.
    if (timeout >= 0)
        (void)querySetLong(connection, QUERY_OPT_TIMEOUT,
                           timeout <= QUERY_MIN_TIMEOUT_MS ? QUERY_MIN_TIMEOUT_MS : timeout);

    Text host(optionText(connection, QUERY_OPT_PROXY_HOSTNAME), &free);
    const int32_t port = optionLong(connection, QUERY_OPT_PROXY_PORT, -1);
    // The proxy fields change only with a non-empty host and a port of 1 or more; otherwise the
    // earlier ones stay.
    if (host && *host && port >= 1) {
        Text user(optionText(connection, QUERY_OPT_PROXY_USERNAME), &free);
        Text password(optionText(connection, QUERY_OPT_PROXY_PASSWORD), &free);
        connection->proxyPort = port;
        replaceField(&connection->proxyHost, host.get());
        replaceField(&connection->proxyUser, user.get());
        replaceField(&connection->proxyPassword, password.get());
    }
}

// The attempts of one execution; the first non-empty answer, or null.
char *sendWithRetries(QueryObject *connection, const char *host, int32_t port, const char *path,
                      const char *params, int32_t method, int32_t multipart)
{
    // There is always at least one send, and the retries option counts every attempt: with 3,
    // attempts 0, 1 and 2 are made. The time-out is read again for each attempt and cut to whole
    // seconds, so 2500 ms gives 2.
    for (int32_t attempt = 0;;) {
        const int32_t seconds =
            optionLong(connection, QUERY_OPT_TIMEOUT, QUERY_MIN_TIMEOUT_MS) / 1000;
        char *answer = querySendOnce(host, port, path, params, method, multipart, seconds,
                                     connection->proxyPort, connection->proxyHost,
                                     connection->proxyUser, connection->proxyPassword);
        if (answer && *answer) return answer;
        free(answer);
        ++attempt;
        if (attempt >= optionLong(connection, QUERY_OPT_RETRIES, QUERY_DEFAULT_RETRIES))
            return nullptr;
    }
}

// The plain form of an encrypted answer, or the client's own error answer when it cannot be
// decrypted. Takes over answer; null only on no memory.
char *decryptAnswer(const QueryObject *connection, char *answer)
{
    // Owning answer means it is freed on every path. The decryption always names the TEA type,
    // whatever the encryption type option says.
    Text received(answer, &free);
    QueryKey key{};
    (void)queryKeyFromConnection(connection, &key);
    char *plain = nullptr;
    const int32_t result =
        queryDecryptAnswer(&key, QUERY_ENCRYPTION_TYPE_TEA, received.get(), &plain);
    if (result == QUERY_OK) return plain;
    char *error = nullptr;
    (void)queryErrorAnswer(
        result == QUERY_DECRYPTION_ERROR ? QUERY_DECRYPTION_ERROR : QUERY_BAD_PARAMETER, &error);
    return error;
}

} // namespace

extern "C" int32_t queryExecute(QueryObject *connection, QueryObject *command,
                                QueryObject **answerTree)
{
    // *answerTree must be null, so an existing tree is never overwritten.
    if (!connection || !command || connection->kind != QUERY_CONNECTION ||
        command->kind != QUERY_COMMAND || !answerTree || *answerTree)
        return QUERY_BAD_PARAMETER;

    const int32_t encryption = optionBool(connection, QUERY_OPT_ENCRYPTION);
    Text type(optionText(connection, QUERY_OPT_ENCRYPTION_TYPE), &free);
    const int32_t cacheSize = optionLong(connection, QUERY_OPT_CACHE_SIZE, 0);
    const int32_t haveCache = responseCacheAttach(connection, cacheSize);
    const char *encryptionType = type && *type ? type.get() : QUERY_ENCRYPTION_TYPE_TEA;

    Text host(optionText(connection, QUERY_OPT_HOST), &free);
    int32_t port = 0;
    // Read directly rather than with optionLong, so a missing port fails the call instead of
    // taking a default.
    if (!host || !*host || queryGetLong(connection, QUERY_OPT_PORT, &port) != QUERY_OK || port <= 0)
        return QUERY_BAD_PARAMETER;

    const int32_t multipart = optionBool(command, QUERY_OPT_MULTIPART);
    const int32_t dontCache = optionBool(command, QUERY_OPT_DONTCACHE);
    Text indexData(optionText(command, QUERY_OPT_IDXDATA), &free);
    Text path(optionText(command, QUERY_OPT_COMMAND), &free);
    if (!path) return QUERY_BAD_PARAMETER;
    // With index data, the path becomes the text after "ACTION=" ("x?ACTION=find" gives "find");
    // without that marker it stays whole.
    if (indexData && *indexData) {
        const char *action = strstr(path.get(), "ACTION=");
        if (action) path.reset(strDup(action + strlen("ACTION=")));
        if (!path) return QUERY_BAD_PARAMETER;
    }
    // Multipart forces the method flag on before the parameters are encoded and the method is
    // read.
    if (multipart) (void)querySetBool(command, QUERY_OPT_METHOD, 1);
    Text params(multipart ? queryEncodeMultipart(command) : queryEncodeParams(command), &free);
    if (!params) params.reset(strDup(""));
    if (!params) return QUERY_BAD_PARAMETER;
    normaliseTransport(connection);
    const int32_t method = optionBool(command, QUERY_OPT_METHOD);

    if (encryption) {
        QueryKey key{};
        (void)queryKeyFromConnection(connection, &key);
        // The encryption may replace both buffers through their addresses; they are taken back
        // whatever it returns, so they are freed even when it fails.
        char *wrappedPath = path.release(), *wrappedParams = params.release();
        const int32_t wrapped =
            queryEncryptCommand(&key, encryptionType, method, &wrappedPath, &wrappedParams);
        path.reset(wrappedPath);
        params.reset(wrappedParams);
        if (wrapped != QUERY_OK) return QUERY_BAD_PARAMETER;
    }
    if (!*path) return QUERY_BAD_PARAMETER;

    char *found = nullptr;
    Text answer(nullptr, &free);
    // The cache is consulted with the path and parameters as sent, encrypted or not.
    if (haveCache && responseCacheFind(connection, path.get(), host.get(), port, params.get(),
                                       method, multipart, dontCache, &found)) {
        answer.reset(found);
    } else {
        answer.reset(sendWithRetries(connection, host.get(), port, path.get(), params.get(), method,
                                     multipart));
        // The stored answer is the decrypted one, or the client's error answer when decryption
        // failed, so a later cache hit is not decrypted again.
        if (answer && (encryption || optionBool(command, QUERY_OPT_ENCRYPTRESPONSE)))
            answer.reset(decryptAnswer(connection, answer.release()));
        if (answer && *answer && !dontCache && haveCache)
            (void)responseCacheStore(connection, path.get(), host.get(), port, params.get(), method,
                                     multipart, answer.get());
    }
    if (!answer || !*answer) return QUERY_BAD_PARAMETER;
    return queryParseAnswer(answerTree, answer.get());
}
