// exchange_util.h - what the exchange tests share: owners for objects and heap texts,
// connection and command builders, canned server answers and a loopback search server.
#ifndef ALERT_TESTS_EXCHANGE_UTIL_H
#define ALERT_TESTS_EXCHANGE_UTIL_H

#include "query/exchange.h"
#include "query/query.h"
#include "peers/tcp_peer.h"

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace exchangetest
{

struct ObjectDeleter {
    void operator()(QueryObject *object) const { queryObjectFree(&object); }
};
using Object = std::unique_ptr<QueryObject, ObjectDeleter>;

struct FreeDeleter {
    void operator()(char *text) const { std::free(text); }
};
using Text = std::unique_ptr<char, FreeDeleter>;

using Options = std::vector<std::pair<std::string, std::string>>;

inline Object makeObject(int32_t kind, const Options &options)
{
    QueryObject *object = nullptr;
    queryObjectCreate(kind, &object);
    for (const auto &[name, value] : options)
        querySetString(object, name.c_str(), value.c_str());
    return Object(object);
}

inline Object makeConnection(int port, const Options &more = {})
{
    Options options{{"NQIO HOST", "127.0.0.1"}, {"NQIO PORT", std::to_string(port)}};
    options.insert(options.end(), more.begin(), more.end());
    return makeObject(QUERY_CONNECTION, options);
}

inline Object makeCommand(const Options &options)
{
    return makeObject(QUERY_COMMAND, options);
}

// Value of an option, "<absent>" when missing.
inline std::string option(const QueryObject *object, const char *name)
{
    char *value = nullptr;
    if (queryGetString(object, name, &value) != QUERY_OK) return "<absent>";
    std::string copy(value);
    std::free(value);
    return copy;
}

// Text of the first element of that name in a tree, "<none>" when missing.
inline std::string nodeValue(QueryObject *tree, const char *name)
{
    char *value = nullptr;
    if (queryGetNodeValue(tree, name, &value) != QUERY_OK || !value) return "<none>";
    std::string copy(value);
    std::free(value);
    return copy;
}

inline std::string successAnswer(const std::string &hits = "0")
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><quilresponse><action>QUERY</action>"
           "<response>SUCCESS</response><responsedata><quil:numhits>" +
           hits + "</quil:numhits></responsedata></quilresponse>";
}

inline std::string httpAnswer(const std::string &body)
{
    return "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n\r\n" + body;
}

// A search server answering every request with the same answer.
inline peers::Script answering(const std::string &body)
{
    return peers::Script().readHttpRequest().send(httpAnswer(body)).close();
}

// Executes and returns the result; the tree goes to *tree.
inline int32_t execute(QueryObject *connection, QueryObject *command, Object *tree)
{
    QueryObject *answer = nullptr;
    int32_t result = queryExecute(connection, command, &answer);
    tree->reset(answer);
    return result;
}

} // namespace exchangetest

#endif
