// Base64 of 64 MB of random bytes into one line, side by side with OpenSSL's EVP_EncodeBlock
// on the same input in the same run; both allocate their output per call. Compare the
// bytes_per_second of Ours_Base64Encode with OpenSSL_EncodeBlock.
#include "support/encode.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

namespace
{

// 64 MB is a multiple of 8, so the word-by-word fill below leaves no byte at zero.
constexpr size_t kSize = size_t{64} << 20;

const std::string &input()
{
    // The function-local static builds the input once, on first use, so generating it falls
    // outside every timed loop; the fixed seed gives both benchmarks the same bytes in every run.
    static const std::string bytes = [] {
        std::string made(kSize, '\0');
        std::mt19937_64 random(11);
        for (size_t at = 0; at + 8 <= made.size(); at += 8) {
            uint64_t word = random();
            memcpy(&made[at], &word, 8);
        }
        return made;
    }();
    return bytes;
}

void Ours_Base64Encode(benchmark::State &state)
{
    const std::string &in = input();
    for (auto _ : state) {
        char *out = base64Encode(in.data(), static_cast<int>(in.size()));
        if (out == nullptr) {
            state.SkipWithError("no output");
            break;
        }
        benchmark::DoNotOptimize(out);
        free(out);
    }
    // Counts input bytes, not output bytes, so both benchmarks report bytes_per_second over the
    // same quantity.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(in.size()));
}
BENCHMARK(Ours_Base64Encode)->Unit(benchmark::kMillisecond);

void OpenSSL_EncodeBlock(benchmark::State &state)
{
    const std::string &in = input();
    for (auto _ : state) {
        // Four characters for each three input bytes, rounded up, plus one for the terminating
        // NUL: (67,108,864 + 2) / 3 * 4 + 1 = 89,478,489 bytes.
        auto *out = static_cast<unsigned char *>(malloc((in.size() + 2) / 3 * 4 + 1));
        int written = EVP_EncodeBlock(out, reinterpret_cast<const unsigned char *>(in.data()),
                                      static_cast<int>(in.size()));
        if (written <= 0) {
            free(out);
            state.SkipWithError("EVP_EncodeBlock failed");
            break;
        }
        // Keeps the output pointer observed so the encoding is not optimised away.
        benchmark::DoNotOptimize(out);
        free(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(in.size()));
}
BENCHMARK(OpenSSL_EncodeBlock)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
