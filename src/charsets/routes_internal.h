/* routes_internal.h - the one-step conversions that convertCharset chains: UTF-8 and
 * single-byte and double-byte sets to and from UCS-2 (16-bit units, low byte first). */
#ifndef ALERT_CHARSETS_ROUTES_INTERNAL_H
#define ALERT_CHARSETS_ROUTES_INTERNAL_H

#include <climits>
#include <cstddef>

#include "charsets/charsets.h"
#include "support/strbuf.h"

namespace charsets
{

/* A conversion result: a heap block (release with free) holding length bytes and at least
 * two zero bytes after them; data is null when memory ran out. */
struct Bytes {
    unsigned char *data;
    size_t length;
};

/* Zero-filled block of size bytes, or null when size is 0 or memory is exhausted. */
unsigned char *allocZeroed(size_t size);
/* Block of size bytes left as it comes, for a step's output that is written from the front
 * and then ended with endOutput; null when size is 0 or memory is exhausted. Zeroing the
 * worst-case size first cost about as much as a table step itself on megabyte inputs. */
unsigned char *allocOutput(size_t size);
/* Writes the two zero bytes after out's length (the block must have room for them). */
void endOutput(struct Bytes &out);

Bytes utf8ToUcs2(const unsigned char *in, size_t n);
Bytes ucs2ToUtf8(const unsigned char *in, size_t n);
/* The tables of the id's family must be loaded. */
Bytes singleByteToUcs2(int id, const unsigned char *in, size_t n);
/* Output past maximum bytes fails the step (data null). */
Bytes ucs2ToSingleByte(int id, const unsigned char *in, size_t n, int maximum);
Bytes doubleByteToUcs2(int id, const unsigned char *in, size_t n);
/* The same units as doubleByteToUcs2 followed by ucs2ToUtf8, in one pass without the UCS-2
 * block; *units is the number of units decoded (0: the first step would have given nothing). */
Bytes doubleByteToUtf8(int id, const unsigned char *in, size_t n, size_t *units);
Bytes ucs2ToDoubleByte(int id, const unsigned char *in, size_t n);
/* The first prefix bytes of in unchanged, then the rest decoded as utf8ToUcs2 decodes it and
 * each unit written as ucs2ToSingleByte writes it, in one pass without the UCS-2 block; the
 * output grows as it is written, and past maximum bytes fails the step (data null). The
 * tables of the id's family must be loaded. */
Bytes utf8ToSingleByte(int id, const unsigned char *in, size_t n, size_t prefix, int maximum);

/* The most bytes a conversion hands out: its length is an int, and its builder keeps a few
 * bytes of headroom beyond the text. */
constexpr int kOutputMaximum = INT_MAX - 16;

/* convertCharset with an output of at most maximum bytes (1 to kOutputMaximum; others give
 * CONVERT_BAD_ARGUMENT): a conversion whose output would be longer fails with
 * CONVERT_OUT_OF_MEMORY, *output untouched and *outputLength 0. convertCharset is this with
 * kOutputMaximum. */
int convertBounded(int source, int target, const char *input, int length, char **output,
                   int *outputLength, const ConversionContext *context, int maximum);

/* 1 when convertCharset accepts the pair (ids in 0-33, the groups of related sets). */
bool pairAccepted(int source, int target);

/* convertCharsetStream for an accepted pair and a non-empty input, with the units decoded
 * counted in *units (0: a route through UCS-2 gives no output at all; always 0 between two
 * Japanese sets, which take no such route). */
int streamCharset(int source, int target, const char *input, size_t length, ConvertWriter write,
                  void *user, const ConversionContext *context, size_t *units);
/* Streamed conversions hand out pieces of at most bytes (at least 18) and read and pass on
 * Japanese text in pieces of bytes, so that a test's short text meets every seam; 0 restores
 * the usual 64 KiB. */
void setStreamPieceForTesting(size_t bytes);

/* A builder for a step's output: size bytes reserved (never zeroed), at most maximum + 1
 * held; null when memory is exhausted. */
StringBuilder *startOutput(size_t size, int maximum);
/* The builder's text as a step's output with its two closing zeros; data null when the
 * builder failed on the way (whole false fails it) or passed its maximum. Frees the builder. */
Bytes finishOutput(StringBuilder *out, bool whole);

/* Writes the UTF-8 form of a 16-bit unit at o (one to three bytes); the byte after them. */
inline unsigned char *putUtf8(unsigned char *o, unsigned u)
{
    if (u < 0x80) {
        *o++ = static_cast<unsigned char>(u);
    } else if (u < 0x800) {
        *o++ = static_cast<unsigned char>(0xC0 | (u >> 6));
        *o++ = static_cast<unsigned char>(0x80 | (u & 0x3F));
    } else {
        *o++ = static_cast<unsigned char>(0xE0 | (u >> 12));
        *o++ = static_cast<unsigned char>(0x80 | ((u >> 6) & 0x3F));
        *o++ = static_cast<unsigned char>(0x80 | (u & 0x3F));
    }
    return o;
}

/* The UCS-2 unit at unit index i of n bytes; a missing high byte reads as 0. */
inline unsigned ucs2Unit(const unsigned char *in, size_t n, size_t i)
{
    size_t at = 2 * i;
    unsigned low = in[at];
    unsigned high = at + 1 < n ? in[at + 1] : 0;
    return low | (high << 8);
}

} // namespace charsets

#endif
