// Transfer encodings: exact outputs on the documented cases, and random inputs checked
// against Python's independent base64 and quopri decoders.
#include "support/encode.h"
#include "support/files.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <dirent.h>
#include <random>
#include <string.h>
#include <stdio.h>
#include <string>
#include <unistd.h>

namespace {
// Wraps base64Encode and copies its buffer into a std::string before freeing it. A null result
// becomes the visible text "<null>", so a failed encode shows up as a mismatch in the expectation
// message.
std::string encode64(const std::string &bytes)
{
    char *out = base64Encode(bytes.data(), (int)bytes.size());
    std::string s = out ? out : "<null>";
    free(out);
    return s;
}

// The string is built from the pointer and the returned count rather than up to a terminator. This
// keeps zero bytes inside random binary inputs. The optional n passes the raw count back to tests
// that check it.
std::string decode64(const std::string &text, int *n = nullptr)
{
    char *out = nullptr;
    int count = base64Decode(text.c_str(), &out);
    std::string s(out ? out : "", (size_t)count);
    free(out);
    if (n) *n = count;
    return s;
}

// The length comes from qpEncode's return value, and the buffer is freed after the copy.
std::string qp(const std::string &text)
{
    char *out = nullptr;
    int n = qpEncode(text.c_str(), &out);
    std::string s(out ? out : "", (size_t)n);
    free(out);
    return s;
}

// mkdtemp rewrites the XXXXXX of the local pattern in place. dir copies that result before the
// array goes out of scope. The destructor removes the folder with everything left in it.
class TempDir {
public:
    TempDir()
    {
        char pattern[] = "/tmp/alert-enc-XXXXXX";
        dir = mkdtemp(pattern);
    }
    ~TempDir() { system(("rm -rf '" + dir + "'").c_str()); }
    std::string path(const std::string &name) const { return dir + "/" + name; }
    std::string dir;
};

// Work files of the file encoder in a folder.
int workFilesIn(const std::string &folder)
{
    // Counts the directory entries whose names begin with BASE64_WORK_PREFIX.
    int n = 0;
    DIR *here = opendir(folder.c_str());
    // A folder that cannot be opened starts the loop at null, so the count stays 0.
    for (dirent *entry = here ? readdir(here) : nullptr; entry != nullptr; entry = readdir(here))
        n += strncmp(entry->d_name, BASE64_WORK_PREFIX, strlen(BASE64_WORK_PREFIX)) == 0;
    if (here != nullptr) closedir(here);
    return n;
}

// Writes the bytes to in.bin and points TMPDIR at the test's folder so the encoder's work file
// lands where workFilesIn can see it. It then encodes, restores TMPDIR, and returns the
// line-broken text.
std::string fileBase64(const TempDir &tmp, const std::string &bytes)
{
    std::string p = tmp.path("in.bin");
    fileWriteAll(p.c_str(), bytes.data(), (int)bytes.size());
    // the work file goes to the temporary folder, here the test's own
    const char *was = getenv("TMPDIR");
    // The value is copied because a later setenv may overwrite the storage that getenv returned.
    const std::string old = was != nullptr ? was : "";
    setenv("TMPDIR", tmp.dir.c_str(), 1);
    EXPECT_EQ(base64WorkFolder(), tmp.dir);
    char *out = nullptr;
    EXPECT_EQ(base64EncodeFile(p.c_str(), &out), 1);
    // An originally unset TMPDIR is unset again rather than being set to the empty copy.
    if (was != nullptr)
        setenv("TMPDIR", old.c_str(), 1);
    else
        unsetenv("TMPDIR");
    std::string s = out ? out : "";
    free(out);
    // Checked after the encoder has returned: a successful encode must have removed its work file.
    EXPECT_EQ(workFilesIn(tmp.dir), 0) << "work file left behind";
    return s;
}

/* Runs a Python decoder over a file and returns what it printed (hex of the bytes). */
std::string python(const std::string &script, const std::string &path)
{
    // The script is placed inside single quotes, so the scripts passed in use only double quotes.
    // The file path follows as sys.argv[1].
    std::string command = "python3 -c '" + script + "' " + path;
    FILE *pipe = popen(command.c_str(), "r");
    // "<no python>" never matches a hex string, so a failed popen fails the comparison instead of
    // passing silently.
    if (!pipe) return "<no python>";
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    pclose(pipe);
    return out;
}

// Lowercase, two digits per byte, the same form as Python's bytes.hex(). Example: byte 0xe9 gives
// c >> 4 = 14, which is 'e', and c & 15 = 9, which is '9'.
std::string hex(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}
} // namespace

TEST(Base64, PadsShortGroups)
{
    // One input byte yields two characters and two '=', two bytes yield three characters and one
    // '=', and three bytes fill a whole group.
    EXPECT_EQ(encode64("M"), "TQ==");
    EXPECT_EQ(encode64("Ma"), "TWE=");
    EXPECT_EQ(encode64("Man"), "TWFu");
    EXPECT_EQ(encode64(""), "");
    // A negative length gives an empty string, not a null pointer.
    char *none = base64Encode("x", -1);
    EXPECT_STREQ(none, "");
    free(none);
}

TEST(Base64, DecodeSkipsNoiseAndStopsAtPadding)
{
    // CR, LF, spaces and tabs between characters are skipped. Decoding stops at the first padding
    // group, so text after "=" is ignored even when it is valid base64.
    EXPECT_EQ(decode64("TWFu\r\nTWE=ignored"), "ManMa");
    EXPECT_EQ(decode64("T W\tF u"), "Man");
    EXPECT_EQ(decode64("TQ==TWFu"), "M");
    EXPECT_EQ(decode64("TWFuT"), "Man"); // a short group at the end is ignored
    int n = -1;
    EXPECT_EQ(decode64("", &n), "");
    EXPECT_EQ(n, 0);
    char *out = nullptr;
    // The count excludes the terminator, but the buffer still has a zero byte after the last
    // decoded byte.
    EXPECT_EQ(base64Decode("TWFu", &out), 3);
    EXPECT_EQ(out[3], '\0');
    free(out);
}

TEST(Base64, FileLinesHold76Characters)
{
    TempDir tmp;
    // 57 bytes are 19 groups, which make 76 characters, plus a newline, for 77 in all.
    std::string line57 = fileBase64(tmp, std::string(57, 'a'));
    EXPECT_EQ(line57.size(), 77u);
    EXPECT_EQ(line57.back(), '\n');
    // 58 bytes fill the first line and leave one byte, which becomes "YQ==" on a second line of
    // its own.
    std::string two = fileBase64(tmp, std::string(58, 'a'));
    EXPECT_EQ(two.substr(76, 1), "\n");
    EXPECT_EQ(two.size(), 76u + 1 + 4 + 1);
    // Empty input still produces one line ending.
    EXPECT_EQ(fileBase64(tmp, ""), "\n");
    // A sentinel that is never dereferenced. Comparing it afterwards shows that a failed call
    // leaves *out untouched.
    char *out = reinterpret_cast<char *>(0x1);
    EXPECT_EQ(base64EncodeFile(tmp.path("missing").c_str(), &out), 0);
    EXPECT_EQ(out, reinterpret_cast<char *>(0x1));
}

// A work file that takes less than every byte (a full disk; here a file size limit) gives no
// text, never a cut one, says why, and leaves no work file behind.
TEST(Base64, WorkFileCutShortGivesNoTextAndSaysWhy)
{
    TempDir tmp;
    const std::string input = tmp.path("in.bin");
    // 3000 bytes encode to 4000 characters plus 53 newlines. That is far over the 1000-byte file
    // size limit set below, so the work file is cut short.
    const std::string bytes(3000, 'a');
    fileWriteAll(input.c_str(), bytes.data(), (int)bytes.size());
    const char *was = getenv("TMPDIR");
    const std::string old = was != nullptr ? was : "";
    setenv("TMPDIR", tmp.dir.c_str(), 1);
    struct rlimit limit {
    };
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &limit), 0);
    struct rlimit small = limit;
    small.rlim_cur = 1000;
    // SIGXFSZ is ignored so the over-limit write fails with EFBIG ("File too large") instead of
    // ending the process.
    void (*previous)(int) = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    char *out = reinterpret_cast<char *>(0x1);
    char *problem = nullptr;
    int result = base64EncodeFileWhy(input.c_str(), &out, &problem);
    // The limit and the signal disposition are restored before any expectation runs, so gtest's
    // own output and later tests are not capped.
    setrlimit(RLIMIT_FSIZE, &limit);
    signal(SIGXFSZ, previous);
    if (was != nullptr)
        setenv("TMPDIR", old.c_str(), 1);
    else
        unsetenv("TMPDIR");
    EXPECT_EQ(result, 0);
    EXPECT_EQ(out, reinterpret_cast<char *>(0x1));
    ASSERT_NE(problem, nullptr);
    const std::string text = problem;
    free(problem);
    // rfind(..., 0) == 0 is a starts-with test. The message must name the full path of the work
    // file under the test's folder.
    EXPECT_EQ(text.rfind("work file " + tmp.dir + "/" BASE64_WORK_PREFIX, 0), 0u) << text;
    EXPECT_NE(text.find(" could not be written: File too large"), std::string::npos) << text;
    EXPECT_EQ(workFilesIn(tmp.dir), 0) << "work file left behind";
}

// The temporary folder is TMPDIR when it is set and not empty, else /tmp.
TEST(Base64, WorkFolderIsTmpdirElseTmp)
{
    const char *was = getenv("TMPDIR");
    const std::string old = was != nullptr ? was : "";
    // The cases run in order. The last one unsets TMPDIR, which is why only a TMPDIR that was set
    // at the start needs restoring afterwards.
    const struct {
        const char *tmpdir; // null: unset
        const char *folder;
    } cases[] = {{"/var/tmp", "/var/tmp"}, {"", "/tmp"}, {nullptr, "/tmp"}};
    for (const auto &c : cases) {
        if (c.tmpdir != nullptr)
            setenv("TMPDIR", c.tmpdir, 1);
        else
            unsetenv("TMPDIR");
        EXPECT_STREQ(base64WorkFolder(), c.folder) << (c.tmpdir ? c.tmpdir : "unset");
    }
    if (was != nullptr) setenv("TMPDIR", old.c_str(), 1);
}

TEST(Base64, RandomInputsAgreeWithAnIndependentDecoder)
{
    TempDir tmp;
    // A fixed seed makes each run produce the same inputs, so a failing length can be reproduced.
    std::mt19937 rng(7);
    // The lengths sit around the 3-byte group boundary (0 to 4) and the 57-byte line boundary (56,
    // 57, 58), plus a few larger sizes.
    const int lengths[] = {0, 1, 2, 3, 4, 56, 57, 58, 255, 256, 257, 1000, 4099};
    for (int length : lengths) {
        std::string bytes(length, '\0');
        for (char &c : bytes) c = (char)(rng() & 0xff);
        std::string oneLine = encode64(bytes), lines = fileBase64(tmp, bytes);
        EXPECT_EQ(decode64(oneLine), bytes);
        EXPECT_EQ(decode64(lines), bytes);
        std::string p = tmp.path("b64.txt");
        fileWriteAll(p.c_str(), lines.data(), (int)lines.size());
        std::string decoded = python(
            "import base64,sys; print(base64.b64decode(open(sys.argv[1],\"rb\").read()).hex())", p);
        // Python's print adds a newline after the hex.
        EXPECT_EQ(decoded, hex(bytes) + "\n") << "length " << length;
        // Each full line is 76 characters plus '\n', so the checks step by 77. For the last line
        // the index is capped at the final newline. Example: 58 bytes give 82 characters, so at =
        // 0 checks index 76 and at = 77 checks 77 + min(76, 4) = 81.
        for (size_t at = 0; at + 1 < lines.size(); at += 77)
            EXPECT_EQ(lines[at + std::min<size_t>(76, lines.size() - 1 - at)], '\n');
    }
}

TEST(QuotedPrintable, DocumentedCases)
{
    struct Case {
        const char *in, *out;
    } cases[] = {
        {"a=b", "a=3Db\n"},
        {"end \n", "end=20\n"},
        {"x\r\ny", "x\ny\n"},
        {"plain", "plain\n"},
        {"tab\there!", "tab=09here=21\n"},
        {"two\n\nlines\n", "two\n\nlines\n"},
        {"\xe9t\xe9", "=E9t=E9\n"},
    };
    // As these cases show, '=' and '!' are escaped and a blank before a line end becomes =20. CRLF
    // becomes LF, bytes above 127 take uppercase hex, and non-empty output always ends with a
    // newline.
    for (const Case &c : cases) EXPECT_EQ(qp(c.in), c.out) << c.in;
    EXPECT_EQ(qp(""), "");
    char *out = reinterpret_cast<char *>(0x1);
    // A null input returns a length of 0.
    EXPECT_EQ(qpEncode(nullptr, &out), 0);
}

TEST(QuotedPrintable, SoftBreaksNeverSplitAnEscape)
{
    // The soft-break '=' counts toward the 76 characters, so a line holds 75 data characters: 75 +
    // "=" is 76.
    EXPECT_EQ(qp(std::string(100, 'a')), std::string(75, 'a') + "=\n" + std::string(25, 'a') + "\n");
    // a blank at or before position 74 takes the break
    std::string words = std::string(60, 'b') + " " + std::string(30, 'c');
    EXPECT_EQ(qp(words), std::string(60, 'b') + " =\n" + std::string(30, 'c') + "\n");
    // an escape starting at 73 or 74 moves whole to the next line
    std::string at73 = std::string(73, 'd') + "=" + std::string(10, 'e');
    // "=3D" starting at 73 would end at 76 and leave no room for the soft-break '='. The encoder
    // breaks before the escape instead of splitting it.
    EXPECT_EQ(qp(at73), std::string(73, 'd') + "=\n=3D" + std::string(10, 'e') + "\n");
    std::string at74 = std::string(74, 'd') + "=" + std::string(10, 'e');
    EXPECT_EQ(qp(at74), std::string(74, 'd') + "=\n=3D" + std::string(10, 'e') + "\n");
}

TEST(QuotedPrintable, RandomTextsAgreeWithAnIndependentDecoder)
{
    TempDir tmp;
    // Fixed seed 11. There are 40 rounds of random text between 1 and 400 characters long.
    std::mt19937 rng(11);
    for (int round = 0; round < 40; round++) {
        std::string text(1 + rng() % 400, 'x');
        for (char &c : text) {
            int r = (int)(rng() % 10);
            // About half lowercase letters, a fifth blanks, a tenth newlines, and a fifth any byte
            // from 1 to 255. The zero byte is excluded because qpEncode takes a C string.
            c = r < 5 ? (char)('a' + rng() % 26) : r < 7 ? ' ' : r < 8 ? '\n' : (char)(1 + rng() % 255);
            // A CR would be folded into the line ending (as in the "x\r\ny" case) and break the
            // byte-for-byte comparison below.
            if (c == '\r') c = 'r';
        }
        std::string encoded = qp(text);
        // The encoded text always ends with '\n', so each find lands on a newline. The loop checks
        // every line's length without the newline.
        for (size_t start = 0, end; start < encoded.size(); start = end + 1) {
            end = encoded.find('\n', start);
            ASSERT_LE(end - start, 76u) << encoded;
        }
        std::string p = tmp.path("qp.txt");
        fileWriteAll(p.c_str(), encoded.data(), (int)encoded.size());
        std::string decoded = python(
            "import quopri,sys; print(quopri.decodestring(open(sys.argv[1],\"rb\").read()).hex())", p);
        // The encoder ends its output with a newline, so the expected text gains one when the
        // input lacked it.
        std::string expected = text.back() == '\n' ? text : text + "\n";
        // a blank that a soft break left at a line end is not significant to decoders
        EXPECT_EQ(decoded, hex(expected) + "\n") << text;
    }
}
