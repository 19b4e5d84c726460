// Conversion throughput on 10 MB of text, side by side with glibc iconv on the same input in
// the same run: UTF-8 to windows-1252, GBK to UTF-8, Shift_JIS to UTF-8, UTF-8 to Big5, and
// streamed as the module converts answers: EUC-JP to UTF-8, UTF-8 to ISO-2022-JP.
// Compare the bytes_per_second of each Ours/Iconv pair.
#include "charsets/charsets.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <ftw.h>
#include <vector>
#include <iconv.h>
#include <string>
#include <unistd.h>

namespace
{

constexpr size_t kSize = 10u * 1024 * 1024;

// The whole of in converted by iconv, or "" when iconv refuses it.
std::string iconvAll(const char *to, const char *from, const std::string &in)
{
    iconv_t cd = iconv_open(to, from);
    if (cd == (iconv_t)-1) return "";
    std::string out(in.size() * 4 + 16, '\0');
    char *src = const_cast<char *>(in.data());
    size_t srcLeft = in.size();
    char *dst = out.data();
    size_t dstLeft = out.size();
    size_t rc = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
    iconv_close(cd);
    if (rc == (size_t)-1) return "";
    out.resize(out.size() - dstLeft);
    return out;
}

std::string utf8(unsigned cp)
{
    std::string s;
    if (cp < 0x80) {
        s += static_cast<char>(cp);
    } else if (cp < 0x800) {
        s += static_cast<char>(0xC0 | (cp >> 6));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        s += static_cast<char>(0xE0 | (cp >> 12));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return s;
}

// About 10 MB of UTF-8 text: words of the given characters separated by blanks and
// punctuation, keeping only characters that the target set holds.
std::string makeText(unsigned first, unsigned last, const char *charset, int wordLength)
{
    std::string alphabet;
    for (unsigned cp = first; cp <= last; cp++) {
        std::string one = utf8(cp);
        if (!iconvAll(charset, "UTF-8", one).empty()) alphabet += one + '\n';
    }
    std::vector<std::string> letters;
    for (size_t at = 0, next; (next = alphabet.find('\n', at)) != std::string::npos; at = next + 1)
        letters.push_back(alphabet.substr(at, next - at));
    std::string text;
    unsigned seed = 12345;
    while (text.size() < kSize) {
        for (int i = 0; i < wordLength; i++) {
            seed = seed * 1103515245 + 12345;
            text += letters[(seed >> 8) % letters.size()];
        }
        text += (seed >> 20) % 7 ? " " : ", ";
    }
    return text;
}

struct Inputs {
    std::string latin;    // UTF-8, French-like: mostly ASCII with accented letters
    std::string gbk;      // GBK
    std::string shiftJis; // Shift_JIS
    std::string chinese;  // UTF-8 Chinese that Big5 holds
    std::string eucJp;    // EUC-JP
    std::string japanese; // UTF-8 Japanese that ISO-2022-JP holds
    ConversionContext *context = nullptr;
};

const Inputs &inputs()
{
    static Inputs in = [] {
        Inputs made;
        // mostly ASCII letters, an accented one now and then, as in Western text
        std::string latin;
        unsigned seed = 7;
        const char *accented[] = {"\xc3\xa9", "\xc3\xa8", "\xc3\xa0",     "\xc3\xbc",
                                  "\xc3\xb6", "\xc3\xa7", "\xe2\x82\xac", "\xe2\x80\x99"};
        while (latin.size() < kSize) {
            seed = seed * 1103515245 + 12345;
            unsigned r = (seed >> 8) % 100;
            if (r < 8)
                latin += accented[r];
            else if (r < 22)
                latin += ' ';
            else
                latin += static_cast<char>('a' + r % 26);
        }
        made.latin = latin;
        made.gbk = iconvAll("GBK", "UTF-8", makeText(0x4E00, 0x9FA5, "GBK", 3));
        made.shiftJis = iconvAll("SHIFT_JIS", "UTF-8",
                                 makeText(0x3041, 0x3093, "SHIFT_JIS", 4) +
                                     makeText(0x4E00, 0x7000, "SHIFT_JIS", 2));
        made.chinese = makeText(0x4E00, 0x9FA5, "BIG5", 3);
        // JIS X 0208, as both sides read EUC-JP: its JIS X 0212 characters are not converted here
        made.japanese =
            makeText(0x3041, 0x3093, "ISO-2022-JP", 4) + makeText(0x4E00, 0x7000, "ISO-2022-JP", 2);
        made.eucJp = iconvAll("EUC-JP", "UTF-8", made.japanese);

        // tables unpacked into a directory of our own, loaded before any timing
        static char dir[] = "/tmp/charsets-bench-XXXXXX";
        if (mkdtemp(dir) != nullptr && chdir(dir) == 0) ensureCharsetTables();
        atexit([] {
            nftw(
                dir,
                [](const char *p, const struct stat *, int, struct FTW *) { return remove(p); }, 16,
                FTW_DEPTH | FTW_PHYS);
        });
        made.context = conversionContextCreate(dir);
        for (int id : {CHARSET_WINDOWS_1252, CHARSET_GBK, CHARSET_SHIFT_JIS, CHARSET_BIG5})
            if (loadCharsetTables(id, dir) != 0)
                fprintf(stderr, "tables for %d did not load\n", id);
        return made;
    }();
    return in;
}

// One convertCharset: its output (release with free), or null when it fails.
char *convertOnce(int source, int target, const std::string &input)
{
    char *out = nullptr;
    int length = 0;
    if (convertCharset(source, target, input.data(), static_cast<int>(input.size()), &out, &length,
                       inputs().context) != 0)
        return nullptr;
    return out;
}

// Where the pieces of a streamed conversion go: one block, as iconv's output.
struct Filled {
    char *at;
    char *end;
};

int fill(void *user, const char *bytes, int length)
{
    auto *filled = static_cast<Filled *>(user);
    if (length > filled->end - filled->at) return 1;
    memcpy(filled->at, bytes, static_cast<size_t>(length));
    filled->at += length;
    return 0;
}

// The module's call: the output in pieces as it is made, into a block of iconv's sizing
// allocated per call as iconv's is; null when it fails.
char *streamOnce(int source, int target, const std::string &input)
{
    size_t size = input.size() * 3 + 100;
    char *out = static_cast<char *>(malloc(size));
    Filled filled{out, out + size};
    if (out != nullptr && convertCharsetStream(source, target, input.data(), input.size(), fill,
                                               &filled, inputs().context) == 0)
        return out;
    free(out);
    return nullptr;
}

void runOurs(benchmark::State &state, int source, int target, const std::string &input,
             bool streamed)
{
    for (auto _ : state) {
        char *out =
            streamed ? streamOnce(source, target, input) : convertOnce(source, target, input);
        if (out == nullptr) {
            state.SkipWithError("conversion failed");
            break;
        }
        benchmark::DoNotOptimize(out);
        free(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(input.size()));
}

void runIconv(benchmark::State &state, const char *to, const char *from, const std::string &input)
{
    iconv_t cd = iconv_open(to, from);
    for (auto _ : state) {
        // the same output sizing as ours, allocated per call as ours is
        size_t size = input.size() * 3 + 100;
        char *out = static_cast<char *>(malloc(size));
        char *src = const_cast<char *>(input.data());
        size_t srcLeft = input.size();
        char *dst = out;
        size_t dstLeft = size;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        if (iconv(cd, &src, &srcLeft, &dst, &dstLeft) == (size_t)-1) {
            free(out);
            state.SkipWithError("iconv failed");
            break;
        }
        benchmark::DoNotOptimize(out);
        free(out);
    }
    iconv_close(cd);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(input.size()));
}

// Each pair runs as Ours_NAME then Iconv_NAME on the same input.
struct Pair {
    const char *name;
    int source;
    int target;
    const char *iconvTo;
    const char *iconvFrom;
    std::string Inputs::*input;
    bool streamed; // as the module converts answers, else convertCharset
};

const Pair kPairs[] = {
    {"Utf8ToWindows1252", CHARSET_UTF8, CHARSET_WINDOWS_1252, "WINDOWS-1252", "UTF-8",
     &Inputs::latin, false},
    {"GbkToUtf8", CHARSET_GBK, CHARSET_UTF8, "UTF-8", "GBK", &Inputs::gbk, false},
    {"ShiftJisToUtf8", CHARSET_SHIFT_JIS, CHARSET_UTF8, "UTF-8", "SHIFT_JIS", &Inputs::shiftJis,
     false},
    {"Utf8ToBig5", CHARSET_UTF8, CHARSET_BIG5, "BIG5", "UTF-8", &Inputs::chinese, false},
    {"EucJpToUtf8", CHARSET_EUC_JP, CHARSET_UTF8, "UTF-8", "EUC-JP", &Inputs::eucJp, true},
    {"Utf8ToJis", CHARSET_UTF8, CHARSET_JIS, "ISO-2022-JP", "UTF-8", &Inputs::japanese, true},
};

} // namespace

int main(int argc, char **argv)
{
    for (const Pair &pair : kPairs) {
        benchmark::RegisterBenchmark((std::string("Ours_") + pair.name).c_str(),
                                     [&pair](benchmark::State &s) {
                                         runOurs(s, pair.source, pair.target, inputs().*pair.input,
                                                 pair.streamed);
                                     })
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((std::string("Iconv_") + pair.name).c_str(),
                                     [&pair](benchmark::State &s) {
                                         runIconv(s, pair.iconvTo, pair.iconvFrom,
                                                  inputs().*pair.input);
                                     })
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
