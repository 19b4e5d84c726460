// libFuzzer target: any byte string as a search server answer. Parsing, searching the
// records, reading the status and releasing the tree must neither crash nor leak.
// Build (after a CMake configure has written build/asan/data/langfiles_embed.c):
//   clang -c build/asan/data/langfiles_embed.c -o embed.o
//   clang++ -std=c++17 -g -O1 -fsanitize=fuzzer,address,undefined -Isrc
//     -isystem /usr/include/minizip fuzz/query_answer.cpp
//     src/client/{query_*,tree_*,status}.cpp src/support/*.cpp src/charsets/*.cpp
//     src/config/*.cpp embed.o -lexpat -lminizip -lz -o fuzz_query_answer
// Run it in a scratch directory: answers in other character sets unpack the table files there.
#include "client/query.h"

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
    for (QueryObject *hit = queryFindNode(tree, "quil:hit"); hit; hit = queryNextSibling(hit)) {
        char *value = nullptr;
        if (queryGetNodeValue(hit, "USERNAME", &value) == QUERY_OK) std::free(value);
    }
    QueryStatus status{};
    queryGetStatus(tree, &status);
    queryIsSuccess(tree);
    queryStatusRelease(&status);
    queryObjectFree(&tree);
    std::free(answer);
    return 0;
}
