/* crypt.cpp - the framed form of the encrypted exchange: zlib stream behind the "QUIL:"
 * marker, zero padding to whole words, Block TEA, the "N|" length prefix and base64; and the
 * way back, which checks every length the framed text claims before trusting it. */
#include "query/crypt.h"
#include "query/crypt_internal.h"

#include <zlib.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "support/encode.h"
#include "support/strops.h"

namespace
{

using Bytes = std::unique_ptr<unsigned char, decltype(&free)>;
using Words = std::unique_ptr<uint32_t, decltype(&free)>;

// The length of the "QUIL:" marker.
constexpr size_t markerLength = 5;
// Extra bytes added to the work buffer on top of one and a half times the text length.
constexpr size_t headroom = 30 + 16;

unsigned char *allocBytes(size_t n)
{
    return static_cast<unsigned char *>(zeroAlloc(n));
}

// Runs the cipher over the first count / 4 words of block, read and written little-endian
// whatever the host's byte order. Bytes past the last whole word stay as they are.
int32_t cipherBlock(unsigned char *block, size_t count, const QueryKey *key, bool encrypt)
{
    // Block TEA needs at least two words, so any block under 8 bytes fails. The count must also
    // fit the cipher's int32_t argument.
    const size_t n = count / 4;
    if (n < 2 || n > INT32_MAX) return -1;
    Words words(static_cast<uint32_t *>(zeroAllocArray(n, sizeof(uint32_t))), &free);
    if (!words) return -2;
    // Each word is read little-endian, so the bytes 'Q','U','I','L' become 0x4C495551 on any host.
    for (size_t i = 0; i < n; ++i) {
        const unsigned char *b = block + 4 * i;
        words.get()[i] = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                         static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
    }
    const int32_t result = encrypt ? blockTeaEncrypt(words.get(), static_cast<int32_t>(n), key->k)
                                   : blockTeaDecrypt(words.get(), static_cast<int32_t>(n), key->k);
    // The cipher's failures map to -1. -2 is kept for no memory, which queryDecryptCapped reports
    // separately.
    if (result != 0) return -1;
    for (size_t i = 0; i < n; ++i) {
        const uint32_t w = words.get()[i];
        unsigned char *b = block + 4 * i;
        b[0] = static_cast<unsigned char>(w);
        b[1] = static_cast<unsigned char>(w >> 8);
        b[2] = static_cast<unsigned char>(w >> 16);
        b[3] = static_cast<unsigned char>(w >> 24);
    }
    return 0;
}

// Inflates source into a new NUL-terminated text, starting at 1.5 x blockSize bytes and
// doubling while zlib asks for more room, up to maxPlain bytes.
int32_t inflateText(const unsigned char *source, size_t sourceLength, size_t blockSize,
                    size_t maxPlain, char **out)
{
    // For example, a 40-byte block tries 60, then 120, then 240 bytes, and so on. Each try
    // allocates one byte more for the NUL. The loop ends once the next size would exceed maxPlain.
    size_t capacity = blockSize + blockSize / 2;
    if (capacity < 16) capacity = 16;
    for (;;) {
        if (capacity > maxPlain) return CRYPT_DECOMPRESS_FAILED;
        Bytes buffer(allocBytes(capacity + 1), &free);
        if (!buffer) return CRYPT_OUT_OF_MEMORY;
        uLongf produced = static_cast<uLongf>(capacity);
        // zlib stops at the end of the stream, so the zero padding after it in source is ignored.
        const int z = uncompress(buffer.get(), &produced, source, static_cast<uLong>(sourceLength));
        if (z == Z_OK) {
            buffer.get()[produced] = '\0';
            *out = reinterpret_cast<char *>(buffer.release());
            return CRYPT_OK;
        }
        if (z != Z_BUF_ERROR)
            return z == Z_MEM_ERROR ? CRYPT_OUT_OF_MEMORY : CRYPT_DECOMPRESS_FAILED;
        capacity *= 2;
    }
}

} // namespace

extern "C" {

const char *cryptErrorText(int32_t code)
{
    switch (code) {
    case CRYPT_BAD_PARAMETER:
        return "Bad Parameter";
    case CRYPT_DECRYPTION_FAILED:
        return "Decryption Failed";
    case CRYPT_COMPRESSION_FAILED:
        return "Compression Failed";
    case CRYPT_BASE64_ENCODING_FAILED:
        return "Base64 Encoding Failed";
    case CRYPT_ENCRYPTION_FAILED:
        return "Encryption Failed";
    case CRYPT_OUT_OF_MEMORY:
        return "Memory Allocation failed";
    case CRYPT_BASE64_DECODING_FAILED:
        return "Base64 Decoding Failed";
    case CRYPT_DECOMPRESS_FAILED:
        return "Failed to decompress";
    case CRYPT_LENGTH_MISMATCH:
        return "Length Mismatch";
    default:
        // Covers CRYPT_OK as well, which gets "".
        return "";
    }
}

int32_t queryEncrypt(const QueryKey *key, const char *text, char **out)
{
    if (!key || !text || !out) return CRYPT_BAD_PARAMETER;
    const size_t length = strlen(text);
    // These bounds keep capacity, and the compressed size, well inside int range.
    if (length > (INT_MAX - headroom) / 2 || compressBound(length) > INT_MAX / 2)
        return CRYPT_COMPRESSION_FAILED;
    // For a 100-byte text: 46 + 100 + 50 = 196 bytes, of which compress may use 187.
    const size_t capacity = headroom + length + length / 2;
    Bytes work(allocBytes(capacity), &free);
    if (!work) return CRYPT_OUT_OF_MEMORY;
    // The marker and up to four padding bytes must still fit around the stream.
    uLongf compressed = static_cast<uLongf>(capacity - markerLength - 4);
    if (compress(work.get() + markerLength, &compressed, reinterpret_cast<const Bytef *>(text),
                 static_cast<uLong>(length)) != Z_OK ||
        compressed == 0)
        return CRYPT_COMPRESSION_FAILED;
    memcpy(work.get(), CRYPT_MARKER, markerLength);
    const size_t plain = markerLength + compressed;
    // For example, plain 21 gives block 24 with three zero bytes, and plain 24 gives block 28 with
    // four. The padding lies inside the space kept back at the compress call. Since compressed is
    // at least 1, plain is at least 6, so block is at least 8, the cipher's minimum.
    const size_t block = plain + 4 - plain % 4; // 1 to 4 zero bytes, never none
    if (cipherBlock(work.get(), block, key, true) != 0) return CRYPT_ENCRYPTION_FAILED;

    char prefix[32];
    // For a 24-byte block the prefix is "24|" (3 bytes), and 27 bytes are base64-encoded.
    const int prefixLength = snprintf(prefix, sizeof prefix, "%ld|", static_cast<long>(block));
    Bytes framed(allocBytes(prefixLength + block), &free);
    if (!framed) return CRYPT_OUT_OF_MEMORY;
    memcpy(framed.get(), prefix, prefixLength);
    memcpy(framed.get() + prefixLength, work.get(), block);
    char *encoded = base64Encode(framed.get(), static_cast<int>(prefixLength + block));
    if (!encoded || !*encoded) {
        free(encoded);
        return CRYPT_BASE64_ENCODING_FAILED;
    }
    *out = encoded;
    return CRYPT_OK;
}

int32_t queryDecrypt(const QueryKey *key, const char *text, char **out)
{
    // Uses the default cap on the decompressed size.
    return queryDecryptCapped(key, text, out, CRYPT_MAX_PLAIN_BYTES);
}

int32_t queryDecryptCapped(const QueryKey *key, const char *text, char **out, size_t maxPlain)
{
    if (!key || !text || !out) return CRYPT_BAD_PARAMETER;
    char *decodedText = nullptr;
    const int decodedLength = base64Decode(text, &decodedText);
    Bytes decoded(reinterpret_cast<unsigned char *>(decodedText), &free);
    // Null output on a non-empty text is taken as no memory; an empty text is a decoding failure.
    if (!decoded) return *text ? CRYPT_OUT_OF_MEMORY : CRYPT_BASE64_DECODING_FAILED;
    if (decodedLength <= 0) return CRYPT_BASE64_DECODING_FAILED;
    const size_t count = static_cast<size_t>(decodedLength);

    const auto *bar = static_cast<const unsigned char *>(memchr(decoded.get(), '|', count));
    if (!bar) return CRYPT_BASE64_DECODING_FAILED;
    // The claimed length saturates: a number larger than the text can never match it.
    size_t claimed = 0;
    // Only the leading digits count, up to the first other byte. A text that starts with a
    // non-digit gives 0, which is refused below.
    for (const unsigned char *p = decoded.get(); p < bar && *p >= '0' && *p <= '9'; ++p) {
        claimed = claimed * 10 + static_cast<size_t>(*p - '0');
        // Saturating stops the size_t from overflowing. For a 27-byte decode whose digits exceed
        // 27, claimed becomes 28, which the bytes after "|" (at most 26) can never equal.
        if (claimed > count) {
            claimed = count + 1;
            break;
        }
    }
    if (claimed == 0) return CRYPT_BASE64_DECODING_FAILED;
    // For example, "24|" followed by 24 bytes: count 27, bar at offset 2, so following is 27 - 3 =
    // 24.
    const size_t following = count - static_cast<size_t>(bar + 1 - decoded.get());
    if (following != claimed) return CRYPT_LENGTH_MISMATCH;

    Bytes block(allocBytes(claimed), &free);
    if (!block) return CRYPT_OUT_OF_MEMORY;
    memcpy(block.get(), bar + 1, claimed);
    const int32_t cipher = cipherBlock(block.get(), claimed, key, false);
    if (cipher == -2) return CRYPT_OUT_OF_MEMORY;
    if (cipher != 0) return CRYPT_DECRYPTION_FAILED;
    // A wrong key leaves a garbled start, so the marker check is what catches it.
    if (claimed < 6 || memcmp(block.get(), CRYPT_MARKER, markerLength) != 0)
        return CRYPT_DECRYPTION_FAILED;
    // The claimed size seeds the first buffer guess, and the padding bytes go along with the
    // stream.
    return inflateText(block.get() + markerLength, claimed - markerLength, claimed, maxPlain, out);
}

} // extern "C"
