/* base64.cpp - base64 of a buffer (one line), of a file (76-character lines through a
 * work file in the temporary folder) and the lenient decoder of the encrypted exchange. */
#include "support/encode.h"
#include "support/files.h"
#include "support/strbuf.h"
#include "support/strops.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

/* Encodes 1 to 3 bytes into 4 characters, padding with "=". */
inline void encodeGroup(const unsigned char *in, int n, char *out)
{
    uint32_t bits = (uint32_t)in[0] << 16;
    if (n > 1) bits |= (uint32_t)in[1] << 8;
    if (n > 2) bits |= in[2];
    out[0] = kAlphabet[(bits >> 18) & 63];
    out[1] = kAlphabet[(bits >> 12) & 63];
    out[2] = n > 1 ? kAlphabet[(bits >> 6) & 63] : '=';
    out[3] = n > 2 ? kAlphabet[bits & 63] : '=';
}

/* Six-bit value of a base64 character, 64 for "=", -1 for anything to skip. */
struct DecodeTable {
    signed char value[256];
    constexpr DecodeTable() : value()
    {
        for (int i = 0; i < 256; i++) value[i] = -1;
        for (int i = 0; i < 64; i++) value[(unsigned char)kAlphabet[i]] = (signed char)i;
        value[(unsigned char)'='] = 64;
    }
};
constexpr DecodeTable kDecode;

/* Writes the characters of a file's encoding with a line feed before every 77th. */
struct LineWriter {
    FILE *out;
    int column;
    void put(const char *chars, int n)
    {
        for (int i = 0; i < n; i++) {
            if (column == 76) {
                fputc('\n', out);
                column = 0;
            }
            fputc(chars[i], out);
            column++;
        }
    }
};
} // namespace

extern "C" {

char *base64Encode(const void *bytes, int length)
{
    if (bytes == nullptr || length <= 0) return strDup("");
    size_t groups = ((size_t)length + 2) / 3;
    char *out = static_cast<char *>(malloc(groups * 4 + 1));
    if (out == nullptr) return nullptr;
    const unsigned char *in = static_cast<const unsigned char *>(bytes);
    char *w = out;
    int whole = length - length % 3;
    for (int i = 0; i < whole; i += 3, w += 4) {
        uint32_t bits = (uint32_t)in[i] << 16 | (uint32_t)in[i + 1] << 8 | in[i + 2];
        w[0] = kAlphabet[bits >> 18];
        w[1] = kAlphabet[(bits >> 12) & 63];
        w[2] = kAlphabet[(bits >> 6) & 63];
        w[3] = kAlphabet[bits & 63];
    }
    if (whole < length) {
        encodeGroup(in + whole, length - whole, w);
        w += 4;
    }
    *w = '\0';
    return out;
}

/* A fresh name per call, created exclusively: a file or link already there is neither
 * replaced nor written through, and one a crash left behind blocks no later encoding. */
static FILE *createWorkFile(char *nameTemplate)
{
    int fd = mkostemp(nameTemplate, O_CLOEXEC);
    if (fd < 0) return nullptr;
    FILE *stream = fdopen(fd, "wb");
    if (stream == nullptr) close(fd);
    return stream;
}

/* Encodes the open input into the open work file; false when the work file took less than
 * every byte (a full disk would otherwise attach a cut document). */
static bool encodeInto(FILE *in, FILE *work)
{
    LineWriter writer = {work, 0};
    unsigned char block[256 + 2];
    int carried = 0;
    size_t got;
    /* a read error ends the input: what was read so far is encoded */
    while ((got = fread(block + carried, 1, 256, in)) > 0) {
        int have = carried + (int)got;
        int whole = have - have % 3;
        char chars[4];
        for (int i = 0; i < whole; i += 3) {
            encodeGroup(block + i, 3, chars);
            writer.put(chars, 4);
        }
        carried = have - whole;
        memmove(block, block + whole, (size_t)carried);
    }
    if (carried > 0) {
        char chars[4];
        encodeGroup(block, carried, chars);
        writer.put(chars, 4);
    }
    fputc('\n', work);
    return fflush(work) == 0 && ferror(work) == 0;
}

/* "work file NAME could not be STEP: REASON" into *problem when it is wanted (null on no
 * memory). */
static void describe(char **problem, const char *name, const char *step, int error)
{
    if (problem != nullptr)
        *problem = formatString("work file %s could not be %s: %s", name, step, strerror(error));
}

const char *base64WorkFolder(void)
{
    const char *folder = getenv("TMPDIR");
    return folder != nullptr && *folder != '\0' ? folder : "/tmp";
}

int base64EncodeFile(const char *path, char **out)
{
    return base64EncodeFileWhy(path, out, nullptr);
}

int base64EncodeFileWhy(const char *path, char **out, char **problem)
{
    if (problem != nullptr) *problem = nullptr;
    if (path == nullptr || out == nullptr) return 0;
    FILE *in = fileOpen(path, "rb");
    if (in == nullptr) return 0;
    char *workPath = formatString("%s/" BASE64_WORK_PREFIX "XXXXXX", base64WorkFolder());
    char *shown = workPath != nullptr ? strDup(workPath) : nullptr; /* mkostemp may change it */
    FILE *work = shown != nullptr ? createWorkFile(workPath) : nullptr;
    if (work == nullptr) {
        if (shown != nullptr) describe(problem, shown, "made", errno);
        free(shown);
        free(workPath);
        fileClose(in);
        return 0;
    }
    free(shown);
    errno = 0;
    bool written = encodeInto(in, work);
    int writeError = written ? 0 : errno;
    if (fileClose(work) != 0 && written) {
        written = false;
        writeError = errno;
    }
    fileClose(in);
    char *text = nullptr;
    if (written) fileReadAll(workPath, &text);
    fileRemove(workPath);
    if (!written) describe(problem, workPath, "written", writeError);
    free(workPath);
    if (text == nullptr) return 0;
    *out = text;
    return 1;
}

int base64Decode(const char *text, char **out)
{
    if (out == nullptr) return 0;
    size_t length = text ? strlen(text) : 0;
    unsigned char *buffer = static_cast<unsigned char *>(zeroAlloc(length / 4 * 3 + length % 4 + 100));
    *out = reinterpret_cast<char *>(buffer);
    if (buffer == nullptr || length == 0) return 0;
    int n = 0;
    int group[4];
    int filled = 0;
    for (const unsigned char *p = (const unsigned char *)text; *p != '\0'; p++) {
        int value = kDecode.value[*p];
        if (value < 0) continue;
        group[filled++] = value;
        if (filled < 4) continue;
        filled = 0;
        /* "=" in the first two places decodes as zero bits, as the lenient reader always did */
        int a = group[0] & 63, b = group[1] & 63;
        buffer[n++] = (unsigned char)(a << 2 | b >> 4);
        if (group[2] == 64) break;
        buffer[n++] = (unsigned char)((b & 15) << 4 | group[2] >> 2);
        if (group[3] == 64) break;
        buffer[n++] = (unsigned char)((group[2] & 3) << 6 | group[3]);
    }
    return n;
}

} // extern "C"
