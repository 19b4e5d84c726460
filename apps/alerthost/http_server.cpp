/* http_server.cpp - the embedded civetweb server as the host starts it for the metrics and
 * the unsubscribe endpoint: no document root, requests of 8 KB at most, a fixed number of
 * workers, a short request time-out and a bounded queue, so that slow or idle clients cost a
 * fixed amount and never hold the server. */
#include "alerthost.h"

#include <civetweb.h>

mg_context *hostHttpStart(const std::string &address, const HostHttpLimits &limits, int *port)
{
    const std::string workers = std::to_string(limits.workers);
    const std::string timeout = std::to_string(limits.requestTimeoutMs);
    const std::string queue = std::to_string(limits.queuedConnections);
    const char *options[] = {"listening_ports",
                             address.c_str(),
                             "num_threads",
                             workers.c_str(),
                             "request_timeout_ms",
                             timeout.c_str(),
                             "keep_alive_timeout_ms",
                             timeout.c_str(),
                             "linger_timeout_ms",
                             "0",
                             "connection_queue",
                             queue.c_str(),
                             "listen_backlog",
                             queue.c_str(),
                             "max_request_size",
                             "8192",
                             nullptr};
    mg_callbacks callbacks{};
    mg_context *server = mg_start(&callbacks, nullptr, options);
    if (server == nullptr) return nullptr;
    mg_server_port ports[4] = {};
    int count = mg_get_server_ports(server, 4, ports);
    *port = count > 0 ? ports[0].port : 0;
    return server;
}
