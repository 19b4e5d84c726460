// Template filling and text building must scale linearly: bytes per second stays flat as the
// input grows from 1x to 8x.
#include "support/strbuf.h"
#include "support/strops.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {
// The eight words are picked with i % 8 in makeTemplate, so adding a word needs that modulus
// changed too.
const char *const kWords[] = {"USERNAME", "EMAILADDRESS", "TITLE",    "REFERENCE",
                              "AGENTNAME", "TRAINING",    "DOCUMENT", "WEIGHT"};

// Repeats one sentence, each ending in the next word in turn, until the size reaches bytes; it can
// overshoot by up to one sentence.
std::string makeTemplate(size_t bytes)
{
    std::string text;
    size_t i = 0;
    while (text.size() < bytes) {
        text += "Dear reader, a document matched your profile ";
        text += kWords[i++ % 8];
        text += ".\r\n";
    }
    return text;
}

void FillTemplate(benchmark::State &state)
{
    // 100 KiB per unit of the argument, so Arg(8) fills about 800 KiB.
    std::string source = makeTemplate(100 * 1024 * (size_t)state.range(0));
    for (auto _ : state) {
        // A fresh copy each iteration, since the replacements rewrite text through its address.
        char *text = strDup(source.c_str());
        for (const char *word : kWords)
            if (strReplaceAllExact(&text, word, "value of the word") != STRBUF_OK)
                state.SkipWithError("out of memory");
        benchmark::DoNotOptimize(text);
        free(text);
    }
    // Throughput counts the template's bytes, not the filled text's.
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)source.size());
}
BENCHMARK(FillTemplate)->Arg(1)->Arg(2)->Arg(4)->Arg(8);

void BuildText(benchmark::State &state)
{
    // 1.25 MiB per unit of the argument, so Arg(8) builds 10 MiB.
    const size_t target = 10u * 1024 * 1024 / 8 * (size_t)state.range(0);
    for (auto _ : state) {
        StringBuilder *sb = stringBuilderCreate("");
        size_t built = 0;
        while (built < target) {
            stringBuilderAppend(sb, "a small piece ");
            stringBuilderAppendBytes(sb, "of text\n", 8);
            // 14 bytes of "a small piece " plus the 8 appended bytes.
            built += 22;
        }
        benchmark::DoNotOptimize(sb->data);
        stringBuilderFree(sb);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)target);
}
BENCHMARK(BuildText)->Arg(1)->Arg(2)->Arg(4)->Arg(8);
} // namespace

BENCHMARK_MAIN();
