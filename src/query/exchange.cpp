/* exchange.cpp - queryExecute: command to request, the connection's transport options
 * normalised and written back, optional encryption, optional cache, attempts with their
 * time-out, decryption of an encrypted answer, and the answer parsed into a tree; the same
 * execution on a typed server record that is never written into, with the cause of a failure. */
#include "query/exchange.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "query/cache.h"
#include "query/crypt.h"
#include "query/exchange_internal.h"
#include "net/net.h"
#include "support/strbuf.h"
#include "support/strops.h"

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

// The attempts of one execution; the first non-empty answer, or null with the last cause.
char *sendWithRetries(const QueryServer &server, const char *path, const char *params,
                      int32_t method, int32_t multipart, QueryCause *cause)
{
    const int32_t attempts = server.retries < 1 ? 1 : server.retries;
    for (int32_t attempt = 0; attempt < attempts; ++attempt) {
        char *answer = querySendAttempt(&server, path, params, method, multipart, cause);
        if (answer && *answer) return answer;
        free(answer);
    }
    return nullptr;
}

// The key block: the words in order up to the first 0.
QueryKey keyOf(const QueryServer &server)
{
    QueryKey key{};
    for (int i = 0; i < 4 && server.keyWords[i] != 0; ++i)
        key.k[i] = server.keyWords[i];
    return key;
}

// The plain form of an encrypted answer, or the client's own error answer when it cannot be
// decrypted. Takes over answer; null only on no memory.
char *decryptAnswer(const QueryServer &server, char *answer)
{
    Text received(answer, &free);
    const QueryKey key = keyOf(server);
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

// Encodes the command. 0 or -1.
int32_t encodeCommand(QueryObject *command, Request *request)
{
    request->multipart = optionBool(command, QUERY_OPT_MULTIPART);
    request->dontCache = optionBool(command, QUERY_OPT_DONTCACHE);
    request->path.reset(commandPath(command));
    if (!request->path) return QUERY_BAD_PARAMETER;
    if (request->multipart) (void)querySetBool(command, QUERY_OPT_METHOD, 1);
    request->params.reset(request->multipart ? queryEncodeMultipart(command)
                                             : queryEncodeParams(command));
    if (!request->params) return QUERY_BAD_PARAMETER;
    return QUERY_OK;
}

// Replaces path and parameters by their encrypted form. 0 or -1.
int32_t encryptRequest(const QueryServer &server, const char *type, Request *request)
{
    const QueryKey key = keyOf(server);
    char *path = request->path.release(), *params = request->params.release();
    const int32_t result = queryEncryptCommand(&key, type, request->method, &path, &params);
    request->path.reset(path);
    request->params.reset(params);
    return result == QUERY_OK ? QUERY_OK : QUERY_BAD_PARAMETER;
}

// The answer from the cache, or else from the server (decrypted when asked for, then stored).
char *obtainAnswer(const QueryServer &server, QueryObject *holder, const QueryObject *command,
                   const Request &r, int32_t haveCache, QueryCause *cause)
{
    char *found = nullptr;
    if (haveCache && responseCacheFind(holder, r.path.get(), server.host, server.port,
                                       r.params.get(), r.method, r.multipart, r.dontCache, &found))
        return found;
    char *answer = sendWithRetries(server, r.path.get(), r.params.get(), r.method, r.multipart,
                                   cause);
    if (answer && (server.encrypt || optionBool(command, QUERY_OPT_ENCRYPTRESPONSE)))
        answer = decryptAnswer(server, answer);
    if (answer && *answer && !r.dontCache && haveCache)
        (void)responseCacheStore(holder, r.path.get(), server.host, server.port, r.params.get(),
                                 r.method, r.multipart, answer);
    return answer;
}

// Encryption, cache, attempts and parse of an encoded request. The cause is cleared first.
int32_t executeRequest(const QueryServer &server, QueryObject *holder, int32_t haveCache,
                       const QueryObject *command, const char *encryptionType, Request &request,
                       QueryObject **answerTree, QueryCause *cause)
{
    QueryCause ignored{};
    QueryCause *why = cause ? cause : &ignored;
    *why = QueryCause{};
    if (server.encrypt && encryptRequest(server, encryptionType, &request) != QUERY_OK)
        return QUERY_BAD_PARAMETER;
    if (!*request.path) return QUERY_BAD_PARAMETER;

    Text answer(obtainAnswer(server, holder, command, request, haveCache, why), &free);
    // no answer shares -1 with every other failure; the cause tells them apart
    if (!answer || !*answer) return QUERY_BAD_PARAMETER;
    // a connection's answers reuse the blocks of the ones before (none when memory is short)
    if (holder && holder->kind == QUERY_CONNECTION && !holder->treePool)
        holder->treePool = queryTreePoolCreate();
    QueryTreePool *pool = holder ? holder->treePool : nullptr;
    const int32_t result = server.recordsApart
                               ? queryParseAnswerRecords(pool, answerTree, answer.release())
                               : queryParseAnswerIn(pool, answerTree, answer.get());
    if (result == QUERY_XML_ERROR) why->kind = QUERY_CAUSE_NOT_XML;
    if (result == QUERY_OK && why->httpStatus >= 300) why->kind = QUERY_CAUSE_HTTP_STATUS;
    return result;
}

// The record an option-configured connection describes, after its options were normalised.
QueryServer serverOf(const QueryObject *connection, const char *host, int32_t port)
{
    QueryServer server{};
    server.host = host;
    server.port = port;
    server.timeoutMs = optionLong(connection, QUERY_OPT_TIMEOUT, QUERY_MIN_TIMEOUT_MS);
    server.retries = optionLong(connection, QUERY_OPT_RETRIES, QUERY_DEFAULT_RETRIES);
    server.proxyHost = connection->proxyHost;
    server.proxyPort = connection->proxyPort;
    server.proxyUser = connection->proxyUser;
    server.proxyPassword = connection->proxyPassword;
    server.encrypt = optionBool(connection, QUERY_OPT_ENCRYPTION);
    QueryKey key{};
    (void)queryKeyFromConnection(connection, &key);
    for (int i = 0; i < 4; ++i)
        server.keyWords[i] = key.k[i];
    return server;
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

    Text host(optionText(connection, QUERY_OPT_HOST), &free);
    int32_t port = 0;
    if (!host || !*host || queryGetLong(connection, QUERY_OPT_PORT, &port) != QUERY_OK ||
        port <= 0)
        return QUERY_BAD_PARAMETER;
    Request request;
    if (encodeCommand(command, &request) != QUERY_OK) return QUERY_BAD_PARAMETER;
    normaliseTransport(connection);
    request.method = optionBool(command, QUERY_OPT_METHOD);
    const QueryServer server = serverOf(connection, host.get(), port);
    return executeRequest(server, connection, haveCache, command,
                          encryption && type && *type ? type.get() : QUERY_ENCRYPTION_TYPE_TEA,
                          request, answerTree, nullptr);
}

extern "C" int32_t queryExecuteServer(const QueryServer *server, QueryObject *cacheHolder,
                                      QueryObject *command, QueryObject **answerTree,
                                      QueryCause *cause)
{
    if (cause) *cause = QueryCause{};
    if (!server || !server->host || !*server->host || server->port <= 0 || !command ||
        command->kind != QUERY_COMMAND || !answerTree || *answerTree ||
        (cacheHolder && cacheHolder->kind != QUERY_CONNECTION))
        return QUERY_BAD_PARAMETER;
    const int32_t haveCache =
        cacheHolder ? responseCacheAttach(cacheHolder, server->cacheSize) : 0;
    Request request;
    if (encodeCommand(command, &request) != QUERY_OK) return QUERY_BAD_PARAMETER;
    request.method = optionBool(command, QUERY_OPT_METHOD);
    return executeRequest(*server, cacheHolder, haveCache, command, QUERY_ENCRYPTION_TYPE_TEA,
                          request, answerTree, cause);
}

extern "C" char *queryCauseText(const QueryCause *cause)
{
    if (!cause) return strDup("");
    switch (cause->kind) {
    case QUERY_CAUSE_REFUSED:
        return strDup("connection refused");
    case QUERY_CAUSE_TIMEOUT:
        return formatString("no answer within %d s", cause->seconds);
    case QUERY_CAUSE_RESET:
        return strDup("connection reset");
    case QUERY_CAUSE_NOT_XML:
        if (cause->httpStatus == 0) return strDup("answer not XML (no HTTP status line)");
        return formatString("answer not XML (HTTP status %d)", cause->httpStatus);
    case QUERY_CAUSE_UNRESOLVED:
        return strDup("name not resolved");
    case QUERY_CAUSE_HTTP_STATUS:
        return formatString("answer with HTTP status %d", cause->httpStatus);
    case QUERY_CAUSE_EMPTY:
        return strDup("connection closed without an answer");
    case QUERY_CAUSE_TOO_LARGE:
        return formatString("answer larger than %d bytes", cause->bytes);
    case QUERY_CAUSE_HEAD_TOO_LARGE:
        return formatString("answer headers larger than %d bytes", cause->bytes);
    case QUERY_CAUSE_SOCKET: {
        if (cause->socketError == 0) return strDup("no answer");
        // errno values pass through the socket layer; the others are its own codes
        if (cause->socketError < 10000)
            return formatString("connection failed: %s", strerror(cause->socketError));
        Text text(netErrorText(cause->socketError), &free);
        return formatString("connection failed: %s", text ? text.get() : "unknown error");
    }
    default:
        return strDup("");
    }
}
