// Answer trees: building one from a 5,000-hit answer (about 3 MB) against a bare expat parse
// of the same text without handlers, walking every hit for its six values (linear in the
// number of hits), and the heap the tree holds per byte of answer.
#include "query/query.h"

#include <benchmark/benchmark.h>
#include <expat.h>
#include <malloc.h>

#include <cstdlib>
#include <map>
#include <string>
#include <ctime>

namespace
{

std::string makeAnswer(int hits)
{
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<quilresponse "
                       "xmlns:quil=\"" QUERY_RESPONSE_NAMESPACE "\">\n<action>QUERY</action>\n"
                       "<response>SUCCESS</response>\n<responsedata>\n<quil:numhits>" +
                       std::to_string(hits) + "</quil:numhits>\n";
    for (int i = 0; i < hits; ++i) {
        std::string n = std::to_string(i);
        text += "<quil:hit>\n<quil:reference>agent-" + n +
                "-energy-markets</quil:reference>\n<quil:id>" + n +
                "</quil:id>\n<quil:weight>87.50</quil:weight>\n<quil:links>OIL,GAS,PIPELINE"
                "</quil:links>\n<quil:database>Agent</quil:database>\n<quil:title>Energy and "
                "markets profile " +
                n + "</quil:title>\n<quil:content>\n<DOCUMENT>\n<USERNAME>user" + n +
                "</USERNAME>\n<EMAILADDRESS>user" + n +
                "@example.org</EMAILADDRESS>\n<NAME>Energy prices &amp; supply</NAME>\n"
                "<TRAINING>oil gas pipeline tanker freight refinery crude brent futures "
                "opec output quota barrel price spot market supply demand inventory storage "
                "shipping lng terminal export import sanctions embargo</TRAINING>\n"
                "<CREATED>2026-12-01T08:00:00Z</CREATED>\n</DOCUMENT>\n</quil:content>\n"
                "</quil:hit>\n";
    }
    return text + "</responsedata>\n</quilresponse>\n";
}

// Made once per size and kept for the whole run.
const std::string &answer(int hits)
{
    static std::map<int, std::string> made;
    auto found = made.find(hits);
    if (found == made.end()) found = made.emplace(hits, makeAnswer(hits)).first;
    return found->second;
}

void BareExpatParse(benchmark::State &state)
{
    const std::string &text = answer(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        XML_Parser parser = XML_ParserCreate(nullptr);
        benchmark::DoNotOptimize(XML_Parse(parser, text.data(), static_cast<int>(text.size()), 1));
        XML_ParserFree(parser);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BareExpatParse)->Arg(5000)->Unit(benchmark::kMillisecond);

void BuildTree(benchmark::State &state)
{
    const std::string &text = answer(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        QueryObject *tree = queryBuildTree(text.c_str());
        benchmark::DoNotOptimize(tree);
        state.PauseTiming();
        if (!tree) state.SkipWithError("answer did not parse");
        queryObjectFree(&tree);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BuildTree)->Arg(5000)->Unit(benchmark::kMillisecond);

// Heap in use, blocks the allocator mapped on their own included: an answer's large blocks
// would otherwise not count.
size_t heapInUse()
{
    struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// Heap held by a parsed answer (tree and its copy of the text) per byte of answer.
void TreeMemory(benchmark::State &state)
{
    const std::string &text = answer(static_cast<int>(state.range(0)));
    double ratio = 0;
    for (auto _ : state) {
        std::string copy = text;
        size_t before = heapInUse();
        QueryObject *tree = nullptr;
        if (queryParseAnswer(&tree, copy.data()) != QUERY_OK) state.SkipWithError("no tree");
        ratio = static_cast<double>(heapInUse() - before) / text.size();
        queryObjectFree(&tree);
    }
    state.counters["tree_bytes_per_answer_byte"] = ratio;
    state.counters["answer_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(TreeMemory)->Arg(5000)->Iterations(3)->Unit(benchmark::kMillisecond);

// CPU time of this thread: the machine is shared, so wall time would count other work.
double cpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Both parses of the same text, alternating in one loop so that load on the machine falls on
// both alike; reports tree building as a multiple of the bare parse. Like with like: each side
// is timed from its first allocation to its last release (parser created, text parsed,
// parser freed against tree built and tree freed), so a tree whose release is dear cannot
// hide that cost outside the timed section. The tree is built as a connection builds its
// answers, its blocks kept between them in the connection's pool.
void BuildTreeOverBareParse(benchmark::State &state)
{
    const std::string &text = answer(5000);
    QueryTreePool *pool = queryTreePoolCreate();
    double bare = 0, build = 0, release = 0;
    for (auto _ : state) {
        double start = cpuSeconds();
        XML_Parser parser = XML_ParserCreate(nullptr);
        XML_Parse(parser, text.data(), static_cast<int>(text.size()), 1);
        XML_ParserFree(parser);
        bare += cpuSeconds() - start;
        start = cpuSeconds();
        QueryObject *tree = queryBuildTreeIn(pool, text.c_str());
        double built = cpuSeconds();
        if (!tree) state.SkipWithError("answer did not parse");
        queryObjectFree(&tree);
        build += built - start;
        release += cpuSeconds() - built;
    }
    queryTreePoolFree(&pool);
    state.counters["build_over_bare"] = bare > 0 ? (build + release) / bare : 0;
    const double runs = static_cast<double>(state.iterations());
    state.counters["bare_ms"] = runs > 0 ? 1000 * bare / runs : 0;
    state.counters["build_ms"] = runs > 0 ? 1000 * build / runs : 0;
    state.counters["free_ms"] = runs > 0 ? 1000 * release / runs : 0;
}
BENCHMARK(BuildTreeOverBareParse)->Iterations(10)->Unit(benchmark::kMillisecond);

const char *const kFields[] = {"USERNAME", "EMAILADDRESS", "NAME",
                               "TRAINING", "quil:weight",  "quil:links"};

// Reads the six values of every hit, as document matching does; the number of values read.
int64_t walk(QueryObject *tree)
{
    int64_t read = 0;
    for (QueryObject *hit = queryFindNode(tree, "quil:hit"); hit; hit = queryNextSibling(hit)) {
        for (const char *field : kFields) {
            char *value = nullptr;
            if (queryGetNodeValue(hit, field, &value) == QUERY_OK && value) ++read;
            std::free(value);
        }
    }
    return read;
}

QueryObject *parsed(int hits)
{
    std::string text = answer(hits);
    QueryObject *tree = nullptr;
    return queryParseAnswer(&tree, text.data()) == QUERY_OK ? tree : nullptr;
}

void WalkHits(benchmark::State &state)
{
    QueryObject *tree = parsed(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        int64_t read = walk(tree);
        if (read != state.range(0) * 6) state.SkipWithError("values missing");
        benchmark::DoNotOptimize(read);
    }
    queryObjectFree(&tree);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(WalkHits)->Arg(500)->Arg(1000)->Arg(2000)->Arg(5000)->Arg(10000)->Unit(
    benchmark::kMillisecond);

// Both walks alternating in one loop; reports the 10,000-hit walk as a multiple of the
// 5,000-hit one (2.0 is linear).
void WalkScaling(benchmark::State &state)
{
    QueryObject *five = parsed(5000);
    QueryObject *ten = parsed(10000);
    double small = 0, large = 0;
    for (auto _ : state) {
        double start = cpuSeconds();
        benchmark::DoNotOptimize(walk(five));
        small += cpuSeconds() - start;
        start = cpuSeconds();
        benchmark::DoNotOptimize(walk(ten));
        large += cpuSeconds() - start;
    }
    queryObjectFree(&five);
    queryObjectFree(&ten);
    state.counters["walk10k_over_walk5k"] = small > 0 ? large / small : 0;
}
BENCHMARK(WalkScaling)->Iterations(10)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
