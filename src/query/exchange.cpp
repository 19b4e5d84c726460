/* exchange.cpp - queryExecute: command to request, the connection's transport options
 * normalised and written back, optional encryption, optional cache, attempts with their
 * time-out, decryption of an encrypted answer, and the answer parsed into a tree. */
#include "query/exchange.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "query/cache.h"
#include "query/crypt.h"
#include "support/strings.h"

namespace
{

using Text = std::unique_ptr<char, decltype(&free)>;

// A text option, or null when absent (or on no memory).
char *optionText(const QueryObject *object, const char *name)
{
    char *value = nullptr;
    return queryGetString(object, name, &value) == QUERY_OK ? value : nullptr;
}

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
    const int32_t retries = optionLong(connection, QUERY_OPT_RETRIES, 0);
    if (retries >= 1) (void)querySetLong(connection, QUERY_OPT_RETRIES, retries);
    const int32_t timeout = optionLong(connection, QUERY_OPT_TIMEOUT, 0);
    if (timeout >= 0)
        (void)querySetLong(connection, QUERY_OPT_TIMEOUT,
                           timeout <= QUERY_MIN_TIMEOUT_MS ? QUERY_MIN_TIMEOUT_MS : timeout);

    Text host(optionText(connection, QUERY_OPT_PROXY_HOSTNAME), &free);
    const int32_t port = optionLong(connection, QUERY_OPT_PROXY_PORT, -1);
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

// Everything one execution sends, as it is sent (after encryption) and as the cache keys it.
struct Request {
    Text host{nullptr, &free};
    int32_t port = 0;
    Text path{nullptr, &free};
    Text params{nullptr, &free};
    int32_t method = 0;
    int32_t multipart = 0;
    int32_t dontCache = 0;
};

// The command path after the index-data rule, or null when the command has none.
char *commandPath(const QueryObject *command)
{
    Text path(optionText(command, QUERY_OPT_COMMAND), &free);
    Text indexData(optionText(command, QUERY_OPT_IDXDATA), &free);
    if (!path || !indexData || !*indexData) return path.release();
    const char *action = strstr(path.get(), "ACTION=");
    return action ? strDup(action + strlen("ACTION=")) : path.release();
}

// Reads the server, encodes the command and normalises the connection. 0 or -1.
int32_t prepareRequest(QueryObject *connection, QueryObject *command, Request *request)
{
    request->host.reset(optionText(connection, QUERY_OPT_HOST));
    if (!request->host || !*request->host ||
        queryGetLong(connection, QUERY_OPT_PORT, &request->port) != QUERY_OK || request->port <= 0)
        return QUERY_BAD_PARAMETER;
    request->multipart = optionBool(command, QUERY_OPT_MULTIPART);
    request->dontCache = optionBool(command, QUERY_OPT_DONTCACHE);
    request->path.reset(commandPath(command));
    if (!request->path) return QUERY_BAD_PARAMETER;
    if (request->multipart) (void)querySetBool(command, QUERY_OPT_METHOD, 1);
    request->params.reset(request->multipart ? queryEncodeMultipart(command)
                                             : queryEncodeParams(command));
    if (!request->params) return QUERY_BAD_PARAMETER;
    normaliseTransport(connection);
    request->method = optionBool(command, QUERY_OPT_METHOD);
    return QUERY_OK;
}

// Replaces path and parameters by their encrypted form. 0 or -1.
int32_t encryptRequest(const QueryObject *connection, const char *type, Request *request)
{
    QueryKey key{};
    (void)queryKeyFromConnection(connection, &key);
    char *path = request->path.release(), *params = request->params.release();
    const int32_t result = queryEncryptCommand(&key, type, request->method, &path, &params);
    request->path.reset(path);
    request->params.reset(params);
    return result == QUERY_OK ? QUERY_OK : QUERY_BAD_PARAMETER;
}

// The answer from the cache, or else from the server (decrypted when asked for, then stored).
char *obtainAnswer(QueryObject *connection, const QueryObject *command, const Request &r,
                   int32_t haveCache, int32_t encryption)
{
    char *found = nullptr;
    if (haveCache && responseCacheFind(connection, r.path.get(), r.host.get(), r.port,
                                       r.params.get(), r.method, r.multipart, r.dontCache, &found))
        return found;
    char *answer = sendWithRetries(connection, r.host.get(), r.port, r.path.get(), r.params.get(),
                                   r.method, r.multipart);
    if (answer && (encryption || optionBool(command, QUERY_OPT_ENCRYPTRESPONSE)))
        answer = decryptAnswer(connection, answer);
    if (answer && *answer && !r.dontCache && haveCache)
        (void)responseCacheStore(connection, r.path.get(), r.host.get(), r.port, r.params.get(),
                                 r.method, r.multipart, answer);
    return answer;
}

} // namespace

extern "C" int32_t queryExecute(QueryObject *connection, QueryObject *command,
                                QueryObject **answerTree)
{
    if (!connection || !command || connection->kind != QUERY_CONNECTION ||
        command->kind != QUERY_COMMAND || !answerTree || *answerTree)
        return QUERY_BAD_PARAMETER;

    const int32_t encryption = optionBool(connection, QUERY_OPT_ENCRYPTION);
    Text type(optionText(connection, QUERY_OPT_ENCRYPTION_TYPE), &free);
    const int32_t haveCache =
        responseCacheAttach(connection, optionLong(connection, QUERY_OPT_CACHE_SIZE, 0));

    Request request;
    if (prepareRequest(connection, command, &request) != QUERY_OK) return QUERY_BAD_PARAMETER;
    if (encryption &&
        encryptRequest(connection, type && *type ? type.get() : QUERY_ENCRYPTION_TYPE_TEA,
                       &request) != QUERY_OK)
        return QUERY_BAD_PARAMETER;
    if (!*request.path) return QUERY_BAD_PARAMETER;

    Text answer(obtainAnswer(connection, command, request, haveCache, encryption), &free);
    if (!answer || !*answer) return QUERY_BAD_PARAMETER;
    return queryParseAnswer(answerTree, answer.get());
}
