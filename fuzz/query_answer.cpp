// libFuzzer target: any byte string as a search server answer. Parsing, the agent walk over
// the records, reading the status and releasing the tree must neither crash nor leak.
// Runs in a scratch directory: answers in other character sets unpack the table files there.
#include "query/query.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    char *answer = static_cast<char *>(std::malloc(size + 1));
    if (!answer) return 0;
    std::memcpy(answer, data, size);
    answer[size] = '\0';
    QueryObject *tree = nullptr;
    if (queryParseAnswer(&tree, answer) == QUERY_BAD_PARAMETER) {
        std::free(answer);
        return 0;
    }
    // The agent walk: the count, then every record from the first hit on, whatever its name.
    char *count = nullptr;
    if (queryGetNodeValue(tree, "quil:numhits", &count) == QUERY_OK) std::free(count);
    static const char *const fields[] = {"USERNAME",    "EMAILADDRESS", "NAME",      "TRAINING",
                                         "quil:weight", "quil:links",   "attachment"};
    for (QueryObject *hit = queryFindNode(tree, "quil:hit"); hit; hit = queryNextSibling(hit)) {
        for (const char *field : fields) {
            char *value = nullptr;
            if (queryGetNodeValue(hit, field, &value) == QUERY_OK) std::free(value);
        }
    }
    QueryStatus status{};
    queryGetStatus(tree, &status);
    queryIsSuccess(tree);
    queryStatusRelease(&status);
    queryObjectFree(&tree);
    std::free(answer);
    return 0;
}
