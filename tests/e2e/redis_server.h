/* redis_server.h - a redis-server of the test's own on a free loopback port, in a folder of
 * its own, with a client to drive it: started, stopped and started again on the same data,
 * streams published and read back. */
#ifndef ALERT_TESTS_E2E_REDIS_SERVER_H
#define ALERT_TESTS_E2E_REDIS_SERVER_H

#include "road.h"

#include <hiredis/hiredis.h>

#include <csignal>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using Reply = std::unique_ptr<redisReply, decltype(&freeReplyObject)>;

struct RedisServer {
    TempDir dir;
    int port = closedPort();
    pid_t pid = -1;
    redisContext *client = nullptr;

    ~RedisServer()
    {
        if (client) redisFree(client);
        stop();
    }
    // Starts it (again, on the same port and data); false when it does not answer.
    bool start(bool persistent)
    {
        std::vector<std::string> args = {"--port",       std::to_string(port),
                                         "--bind",       "127.0.0.1",
                                         "--dir",        dir.path,
                                         "--save",       "",
                                         "--appendonly", persistent ? "yes" : "no"};
        pid = startProcess("/usr/bin/redis-server", args, dir.file("redis.out"));
        for (int waited = 0; pid > 0 && waited < 10000; waited += 50) {
            if (client) redisFree(client);
            client = redisConnect("127.0.0.1", port);
            // a server that stops answering fails the test's command instead of hanging it
            timeval wait = {10, 0};
            if (client && !client->err) redisSetTimeout(client, wait);
            if (client && !client->err) {
                Reply pong(static_cast<redisReply *>(redisCommand(client, "PING")),
                           freeReplyObject);
                if (pong && pong->type == REDIS_REPLY_STATUS) return true;
            }
            usleep(50000);
        }
        return false;
    }
    void stop()
    {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
    Reply command(const std::vector<std::string> &args)
    {
        std::vector<const char *> argv;
        std::vector<size_t> lengths;
        for (const std::string &arg : args) {
            argv.push_back(arg.data());
            lengths.push_back(arg.size());
        }
        return Reply(static_cast<redisReply *>(redisCommandArgv(
                         client, static_cast<int>(argv.size()), argv.data(), lengths.data())),
                     freeReplyObject);
    }
    // XADDs every line of a JSON Lines text as the field doc.
    void publish(const std::string &stream, const std::string &lines)
    {
        std::istringstream in(lines);
        for (std::string line; std::getline(in, line);)
            command({"XADD", stream, "*", "doc", line});
    }
    std::string url(const std::string &stream) const
    {
        return "redis://127.0.0.1:" + std::to_string(port) + "/" + stream;
    }
    // A field of an XINFO answer (a flat name, value array) as text.
    static std::string infoField(const redisReply *fields, const std::string &name)
    {
        for (size_t i = 0; fields && i + 1 < fields->elements; i += 2) {
            if (name != fields->element[i]->str) continue;
            const redisReply *value = fields->element[i + 1];
            return value->type == REDIS_REPLY_INTEGER ? std::to_string(value->integer)
                   : value->str                       ? value->str
                                                      : "";
        }
        return "";
    }
    // True once every entry of the stream was delivered to the group and acknowledged.
    bool allAcknowledged(const std::string &stream)
    {
        Reply info = command({"XINFO", "STREAM", stream});
        Reply groups = command({"XINFO", "GROUPS", stream});
        if (!info || info->type != REDIS_REPLY_ARRAY || !groups ||
            groups->type != REDIS_REPLY_ARRAY || groups->elements == 0)
            return false;
        const redisReply *group = groups->element[0];
        return infoField(group, "pending") == "0" &&
               infoField(group, "last-delivered-id") == infoField(info.get(), "last-generated-id");
    }
    bool waitAcknowledged(const std::string &stream, int timeoutMs)
    {
        for (int waited = 0; waited < timeoutMs; waited += 100) {
            if (allAcknowledged(stream)) return true;
            usleep(100000);
        }
        return false;
    }
    // Fields of each entry of a stream.
    std::vector<std::map<std::string, std::string>> entries(const std::string &stream)
    {
        std::vector<std::map<std::string, std::string>> all;
        Reply reply = command({"XRANGE", stream, "-", "+"});
        for (size_t i = 0; reply && i < reply->elements; ++i) {
            std::map<std::string, std::string> fields;
            const redisReply *list = reply->element[i]->element[1];
            for (size_t f = 0; f + 1 < list->elements; f += 2)
                fields[list->element[f]->str] = list->element[f + 1]->str;
            all.push_back(fields);
        }
        return all;
    }
};

#endif
