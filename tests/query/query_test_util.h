/* query_test_util.h - helpers shared by the query client tests: answer fixtures read from
 * tests/query/fixtures, and owners that free trees and heap strings at scope end. */
#ifndef ALERT_TESTS_CLIENT_QUERY_TEST_UTIL_H
#define ALERT_TESTS_CLIENT_QUERY_TEST_UTIL_H

#include "query/query.h"

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace querytest
{

inline std::string readFixture(const std::string &name)
{
    std::ifstream in(std::string(ALERT_SOURCE_DIR) + "/tests/query/fixtures/" + name,
                     std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

struct TreeDeleter {
    void operator()(QueryObject *tree) const { queryObjectFree(&tree); }
};
using Tree = std::unique_ptr<QueryObject, TreeDeleter>;

struct FreeDeleter {
    void operator()(char *text) const { std::free(text); }
};
using Text = std::unique_ptr<char, FreeDeleter>;

// Parses a copy of the answer; the result code goes to *result when asked for.
inline Tree parse(std::string answer, int32_t *result = nullptr)
{
    QueryObject *tree = nullptr;
    int32_t code = queryParseAnswer(&tree, answer.data());
    if (result) *result = code;
    return Tree(tree);
}

// Value entry of a node as a std::string; "<none>" when absent, "<error N>" on failure.
inline std::string valueOf(QueryObject *node, const char *name)
{
    char *value = nullptr;
    int32_t code = queryGetNodeValue(node, name, &value);
    if (code != QUERY_OK) return "<error " + std::to_string(code) + ">";
    if (!value) return "<none>";
    std::string text(value);
    std::free(value);
    return text;
}

inline std::string option(const QueryObject *object, const char *name)
{
    char *value = nullptr;
    int32_t code = queryGetString(object, name, &value);
    if (code != QUERY_OK) return "<error " + std::to_string(code) + ">";
    std::string text(value);
    std::free(value);
    return text;
}

inline std::string nodeName(const QueryObject *node)
{
    return option(node, QUERY_NODE_NAME);
}

} // namespace querytest

#endif
