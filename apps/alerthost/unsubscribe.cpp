/* unsubscribe.cpp - the one-click unsubscribe endpoint (RFC 8058) on the embedded civetweb
 * server: a POST with the one-click body and a token the module accepts is recorded and
 * answered 200; a GET only shows a button, so that link scanners change nothing; anything
 * else is refused with a 4xx, reading at most 8 KB of body. */
#include "alerthost.h"
#include "support/nothrow.h"

#include <civetweb.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace
{

// The request, body included, is small: a bounded buffer, few workers, a short time-out, so
// that many idle or slow clients cost a fixed amount of memory and never hold the endpoint.
constexpr size_t kBodyMaximum = 8192;
constexpr HostHttpLimits kLimits = {8, 1000, 64};
constexpr const char *kPage =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Unsubscribe</title></head>"
    "<body><form method=\"post\"><input type=\"hidden\" name=\"List-Unsubscribe\" "
    "value=\"One-Click\"><button type=\"submit\">Unsubscribe from these alerts</button>"
    "</form></body></html>\n";

struct Endpoint {
    HostPool *pool;
    std::mutex lock; // the tasks are entered by one request at a time
};

int reply(mg_connection *connection, int status, const char *text)
{
    mg_send_http_error(connection, status, "%s", text);
    return status;
}

/* The body, read up to one byte past the maximum; false when it is longer or broken off. */
bool readBody(mg_connection *connection, std::string *body, bool *tooLong)
{
    char buffer[kBodyMaximum + 1];
    size_t got = 0;
    int n;
    while (got < sizeof buffer && (n = mg_read(connection, buffer + got, sizeof buffer - got)) > 0)
        got += (size_t)n;
    *tooLong = got > kBodyMaximum;
    body->assign(buffer, got > kBodyMaximum ? kBodyMaximum : got);
    return !*tooLong;
}

/* The tasks in turn, until one says the token is its own. */
int record(Endpoint *endpoint, mg_connection *connection, const std::string &token,
           const char *remote)
{
    std::lock_guard<std::mutex> hold(endpoint->lock);
    HostPool *pool = endpoint->pool;
    for (HostTask &task : pool->workers.front()->tasks) {
        ModuleCommandResult result;
        int code = hostModuleCommand(pool->module, task.handle, MODULE_COMMAND_UNSUBSCRIBE, token,
                                     &result);
        long long number = code == 0 ? result.number : -2;
        std::string first = code == 0 && result.textCount > 0 ? result.texts[0] : "";
        std::string second = code == 0 && result.textCount > 1 ? result.texts[1] : "";
        hostCommandResultFree(&result);
        if (number == 0) continue;
        if (number == 1) {
            hostLogf(HOST_LEVEL_INFO, task.name.c_str(), "%s (user %s) unsubscribed", first.c_str(),
                     second.c_str());
            return reply(connection, 200, "You are unsubscribed from these alerts.\n");
        }
        if (number == -1) {
            hostLogf(HOST_LEVEL_ERROR, task.name.c_str(), "unsubscribe from %s refused: %s", remote,
                     first.c_str());
            return reply(connection, 403, "This unsubscribe link is not valid.\n");
        }
        hostLogf(HOST_LEVEL_ERROR, task.name.c_str(), "unsubscribe not recorded: %s",
                 first.c_str());
        return reply(connection, 503, "Try again later.\n");
    }
    hostLogf(HOST_LEVEL_ERROR, "alerthost",
             "unsubscribe from %s refused: the token names no task "
             "of this configuration",
             remote);
    return reply(connection, 403, "This unsubscribe link is not valid.\n");
}

int handle(mg_connection *connection, Endpoint *endpoint)
{
    const mg_request_info *request = mg_get_request_info(connection);
    const char *remote = request->remote_addr;
    if (strcmp(request->request_method, "GET") == 0 ||
        strcmp(request->request_method, "HEAD") == 0) {
        mg_send_http_ok(connection, "text/html; charset=utf-8", (long long)strlen(kPage));
        if (strcmp(request->request_method, "GET") == 0) mg_write(connection, kPage, strlen(kPage));
        return 200;
    }
    if (strcmp(request->request_method, "POST") != 0)
        return reply(connection, 405, "Only POST unsubscribes.\n");
    if (request->content_length > (long long)kBodyMaximum)
        return reply(connection, 413, "The body is too long.\n");
    std::string body;
    bool tooLong = false;
    if (!readBody(connection, &body, &tooLong))
        return reply(connection, 413, "The body is too long.\n");
    if (hostOneClickBody(body.data(), body.size()) != 1)
        return reply(connection, 400, "The body must be List-Unsubscribe=One-Click.\n");
    std::string token = hostUnsubscribeToken(request->local_uri, request->query_string);
    if (token.empty()) {
        hostLogf(HOST_LEVEL_ERROR, "alerthost", "unsubscribe from %s refused: no token", remote);
        return reply(connection, 403, "This unsubscribe link is not valid.\n");
    }
    return record(endpoint, connection, token, remote);
}

// Called by the server library, through C.
int serve(mg_connection *connection, void *data)
{
    int status = 503;
    if (!noThrowRan([&] { status = handle(connection, static_cast<Endpoint *>(data)); })) {
        hostLogOutOfMemory("alerthost", "an unsubscribe was not served");
        return reply(connection, 503, "Out of memory.\n");
    }
    return status;
}

} // namespace

int hostServeUnsubscribes(HostPool *pool, const std::string &address)
{
    Endpoint endpoint{pool, {}};
    mg_init_library(0);
    int port = 0;
    mg_context *server = hostHttpStart(address, kLimits, &port);
    if (server == nullptr) {
        hostLogf(HOST_LEVEL_ERROR, "alerthost", "cannot serve unsubscribes on %s", address.c_str());
        mg_exit_library();
        return HOST_EXIT_USAGE;
    }
    mg_set_request_handler(server, "/", serve, &endpoint);
    size_t colon = address.rfind(':');
    hostLogf(HOST_LEVEL_INFO, "alerthost", "unsubscribes at http://%s:%d/",
             address.substr(0, colon).c_str(), port);
    while (!g_hostStopWanted)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    mg_stop(server);
    mg_exit_library();
    return HOST_EXIT_OK;
}
