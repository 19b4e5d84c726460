// libFuzzer target: any byte string as a reference URL (urlSplit) and as a raw HTTP answer
// (httpSplitAnswer, which takes a length and so sees NUL bytes too). Both must end in a
// result, and the split parts must account for no more bytes than the answer had.
#include "http/http.h"
#include "http/fetch.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 1 << 20) return 0;
    char *text = static_cast<char *>(std::malloc(size + 1));
    if (!text) return 0;
    std::memcpy(text, data, size);
    text[size] = '\0';

    char *host = nullptr, *path = nullptr;
    int port = 0;
    if (urlSplit(text, &host, &port, &path)) {
        if (!host || !path) std::abort();
    } else if (host || path) {
        std::abort();
    }
    std::free(host);
    std::free(path);

    // The exact bytes, no terminator: the split must not read past length.
    char *answer = static_cast<char *>(std::malloc(size ? size : 1));
    if (answer) {
        std::memcpy(answer, data, size);
        int status = 0, bodyLength = 0;
        char *head = nullptr, *body = nullptr;
        if (httpSplitAnswer(answer, static_cast<int>(size), &status, &head, &body, &bodyLength) ==
            0) {
            if (!head || !body || bodyLength < 0 || static_cast<size_t>(bodyLength) > size)
                std::abort();
        }
        std::free(head);
        std::free(body);
        std::free(answer);
    }
    std::free(text);
    return 0;
}
