// What the machine charges for fresh memory: the first touch of each 4 KiB page of a new
// 64 MiB anonymous mapping, against a second touch of the same pages. On a virtual machine
// the first can cost tens of times the second, and every whole-input or whole-output copy a
// program makes pays it per page; the report names the figure beside the machine.
#include <benchmark/benchmark.h>

#include <sys/mman.h>

namespace
{

constexpr size_t kBytes = 64u * 1024 * 1024;
constexpr size_t kPage = 4096;

void touchPages(volatile char *memory)
{
    for (size_t at = 0; at < kBytes; at += kPage)
        memory[at] = 1;
}

// One mapping per iteration, touched once and unmapped: the cost is the faults'.
void FirstTouch(benchmark::State &state)
{
    for (auto _ : state) {
        void *memory = mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                            -1, 0);
        if (memory == MAP_FAILED) {
            state.SkipWithError("mmap failed");
            break;
        }
        touchPages(static_cast<volatile char *>(memory));
        munmap(memory, kBytes);
    }
    state.counters["pages"] = static_cast<double>(kBytes / kPage);
}

// The same pages touched again: what the first touch is measured against.
void SecondTouch(benchmark::State &state)
{
    void *memory =
        mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        state.SkipWithError("mmap failed");
        return;
    }
    touchPages(static_cast<volatile char *>(memory));
    for (auto _ : state)
        touchPages(static_cast<volatile char *>(memory));
    munmap(memory, kBytes);
    state.counters["pages"] = static_cast<double>(kBytes / kPage);
}

BENCHMARK(FirstTouch)->Unit(benchmark::kMillisecond);
BENCHMARK(SecondTouch)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
