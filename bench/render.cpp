// render.cpp - rendering mails into their text: the 2 KB alert the SMTP benchmarks send, and a
// mail with 64 KB text parts, whose rendering must stay linear in its size (bytes per second
// flat from 1 to 8 parts).
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "bench_mail.h"
#include "mail/mail.h"

namespace
{

void render(benchmark::State &state, MailMessage *m)
{
    size_t bytes = 0;
    for (auto _ : state) {
        char *out = nullptr;
        if (mailRender(m, &out) != 0) state.SkipWithError("render failed");
        bytes += out != nullptr ? strlen(out) : 0;
        benchmark::DoNotOptimize(out);
        free(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_RenderAlert(benchmark::State &state)
{
    MailMessage *m = benchNewMail("127.0.0.1", 25, 1);
    if (m == nullptr) return state.SkipWithError("no mail");
    render(state, m);
    mailFree(&m);
}

// A file of 64 KB of text lines; its name in path.
bool writePart(std::string *path)
{
    char name[] = "/tmp/bench_render_XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0) return false;
    std::string text;
    while (text.size() < 64 * 1024)
        text += "A line of the attached report, as long as such lines usually are.\r\n";
    bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    *path = name;
    return written;
}

void BM_RenderWithParts(benchmark::State &state)
{
    std::string path;
    MailMessage *m = writePart(&path) ? benchNewMail("127.0.0.1", 25, 1) : nullptr;
    for (int64_t i = 0; m != nullptr && i < state.range(0); i++)
        if (mailAddAttachment(m, path.c_str(), "report.txt", "text/plain", nullptr) != 0)
            mailFree(&m);
    if (m != nullptr) render(state, m);
    if (m == nullptr) state.SkipWithError("no mail");
    mailFree(&m);
    unlink(path.c_str());
}

} // namespace

BENCHMARK(BM_RenderAlert);
BENCHMARK(BM_RenderWithParts)->Arg(1)->Arg(2)->Arg(8);

BENCHMARK_MAIN();
