/* convert.cpp - convertCharset: which pairs are accepted and the route each pair takes,
 * through UCS-2 where no direct route exists, loading each table family on first use. */
#include "charsets/charsets.h"
#include "charsets/japanese_internal.h"
#include "charsets/routes_internal.h"
#include "charsets/tables_internal.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "support/strbuf.h"

using namespace charsets;

namespace
{

bool inGroup(int source, int target, std::initializer_list<int> group)
{
    bool s = false, t = false;
    for (int id : group) {
        s = s || id == source;
        t = t || id == target;
    }
    return s && t;
}

} // namespace

bool charsets::pairAccepted(int source, int target)
{
    if (source < 0 || source >= CHARSET_COUNT || target < 0 || target >= CHARSET_COUNT)
        return false;
    if (source == target) return true;
    if (source == CHARSET_UTF8 || source == CHARSET_UCS2 || target == CHARSET_UTF8 ||
        target == CHARSET_UCS2)
        return true;
    if (inGroup(source, target, {3, 4}) || inGroup(source, target, {5, 6}) ||
        inGroup(source, target, {7, 8, 33}) || inGroup(source, target, {9, 10, 11, 22}) ||
        inGroup(source, target, {13, 14}) || inGroup(source, target, {24, 25}) ||
        inGroup(source, target, {16, 17}) || inGroup(source, target, {19, 20, 21}))
        return true;
    return (source == 0 || source == 26) && (target == 0 || target == 20 || target == 26);
}

namespace
{

// A step's outcome: 0 with bytes (data null only with a code), or a convertCharset code.
struct Step {
    int code;
    Bytes bytes;
};

Step fail(int code)
{
    return Step{code, Bytes{nullptr, 0}};
}

Step done(Bytes bytes)
{
    return bytes.data ? Step{0, bytes} : fail(CONVERT_OUT_OF_MEMORY);
}

// convertJapanese into a buffer of its worst-case size for the target.
Step japaneseStep(int target, const unsigned char *in, size_t n, int hint)
{
    // the Japanese conversions read NUL-terminated text
    unsigned char *text = allocZeroed(n + 1);
    if (text == nullptr) return fail(CONVERT_OUT_OF_MEMORY);
    memcpy(text, in, n);
    size_t length = strlen(reinterpret_cast<char *>(text));
    size_t size = target == JAPANESE_TO_JIS ? 4 * length + 4 : 2 * length + 1;
    unsigned char *out = allocZeroed(size);
    if (out == nullptr) {
        free(text);
        return fail(CONVERT_OUT_OF_MEMORY);
    }
    int rc = convertJapanese(target, reinterpret_cast<char *>(text), reinterpret_cast<char *>(out),
                             hint);
    free(text);
    if (rc != 0) out[0] = 0;
    return Step{0, Bytes{out, strlen(reinterpret_cast<char *>(out))}};
}

Step toUcs2(int source, const unsigned char *in, size_t n, const char *directory)
{
    if (source == CHARSET_UCS2) {
        unsigned char *copy = allocZeroed(n + 2);
        if (copy) memcpy(copy, in, n);
        return done(Bytes{copy, n});
    }
    if (source == CHARSET_UTF8) return done(utf8ToUcs2(in, n));
    if (charsetFamilyReady(source, directory) != 0) return fail(CONVERT_TABLES_FAILED);
    if (isSingleByte(source)) return done(singleByteToUcs2(source, in, n));
    if (isDoubleByte(source)) return done(doubleByteToUcs2(source, in, n));
    // JIS and EUC-JP reach UCS-2 through Shift_JIS
    Step sjis = japaneseStep(JAPANESE_TO_SJIS, in, n, japaneseHint(source));
    if (sjis.code != 0) return sjis;
    Bytes ucs2 = doubleByteToUcs2(CHARSET_SHIFT_JIS, sjis.bytes.data, sjis.bytes.length);
    free(sjis.bytes.data);
    return done(ucs2);
}

Step fromUcs2(int target, const unsigned char *in, size_t n, const char *directory, int maximum)
{
    if (target == CHARSET_UCS2) return toUcs2(CHARSET_UCS2, in, n, directory);
    if (target == CHARSET_UTF8) return done(ucs2ToUtf8(in, n));
    if (charsetFamilyReady(target, directory) != 0) return fail(CONVERT_TABLES_FAILED);
    if (isSingleByte(target)) return done(ucs2ToSingleByte(target, in, n, maximum));
    if (isDoubleByte(target)) return done(ucs2ToDoubleByte(target, in, n));
    Bytes sjis = ucs2ToDoubleByte(CHARSET_SHIFT_JIS, in, n);
    if (sjis.data == nullptr) return fail(CONVERT_OUT_OF_MEMORY);
    Step result = japaneseStep(japaneseTarget(target), sjis.data, sjis.length, JAPANESE_SJIS);
    free(sjis.data);
    return result;
}

// UTF-8 into a single-byte set: an ASCII prefix is the same in both and is kept as it is,
// and the rest goes through in one pass into an output that grows as it is written, so a
// first conversion in a fresh process touches no page it does not fill.
Step utf8ToSingleByteStep(int target, const unsigned char *in, size_t n, const char *directory,
                          int maximum)
{
    size_t prefix = 0;
    while (prefix < n && in[prefix] < 0x80)
        prefix++;
    if (prefix == n) return toUcs2(CHARSET_UCS2, in, n, directory); // a plain copy
    if (charsetFamilyReady(target, directory) != 0) return fail(CONVERT_TABLES_FAILED);
    return done(utf8ToSingleByte(target, in, n, prefix, maximum));
}

// A double-byte set into UTF-8 in one pass: the answers of Asian servers take this road, and
// the UCS-2 block between the two steps cost as much as either step.
Step doubleByteToUtf8Step(int source, const unsigned char *in, size_t n, const char *directory)
{
    if (charsetFamilyReady(source, directory) != 0) return fail(CONVERT_TABLES_FAILED);
    size_t units = 0;
    Step result = done(doubleByteToUtf8(source, in, n, &units));
    if (result.code == 0 && units == 0) {
        // as through UCS-2: a first step that gives nothing gives no output at all
        free(result.bytes.data);
        result.bytes = Bytes{nullptr, 0};
    }
    return result;
}

int appendPiece(void *user, const char *bytes, int length)
{
    return stringBuilderAppendBytes(static_cast<StringBuilder *>(user), bytes, length);
}

// Source to UCS-2 to target without the UCS-2 block between the two steps: each unit goes to
// the target as it is decoded. JIS and EUC-JP keep their steps through Shift_JIS text.
Step throughUnits(int source, int target, const unsigned char *in, size_t n,
                  const ConversionContext *context, int maximum)
{
    StringBuilder *out = startOutput(n + 100, maximum);
    if (out == nullptr) return fail(CONVERT_OUT_OF_MEMORY);
    size_t units = 0;
    int code = streamCharset(source, target, reinterpret_cast<const char *>(in), n, appendPiece,
                             out, context, &units);
    if (code != 0 || units == 0) {
        // nothing to carry on with after the first step: no output at all
        stringBuilderFree(out);
        return fail(code == CONVERT_WRITE_FAILED ? CONVERT_OUT_OF_MEMORY : code);
    }
    return done(finishOutput(out, true));
}

Step route(int source, int target, const unsigned char *in, size_t n,
           const ConversionContext *context, int maximum)
{
    const char *directory = context->tableDirectory;
    if (source == CHARSET_UTF8 && isSingleByte(target))
        return utf8ToSingleByteStep(target, in, n, directory, maximum);
    if (source == CHARSET_UCS2) return fromUcs2(target, in, n, directory, maximum);
    if (target == CHARSET_UCS2) return toUcs2(source, in, n, directory);
    if (isJapanese(source) && isJapanese(target))
        return japaneseStep(japaneseTarget(target), in, n, japaneseHint(source));
    if (isDoubleByte(source) && target == CHARSET_UTF8)
        return doubleByteToUtf8Step(source, in, n, directory);
    if (source != CHARSET_JIS && source != CHARSET_EUC_JP && target != CHARSET_JIS &&
        target != CHARSET_EUC_JP)
        return throughUnits(source, target, in, n, context, maximum);

    Step first = toUcs2(source, in, n, directory);
    if (first.code != 0 || first.bytes.length == 0) {
        // nothing to carry on with: no output at all
        free(first.bytes.data);
        return Step{first.code, Bytes{nullptr, 0}};
    }
    Step second = fromUcs2(target, first.bytes.data, first.bytes.length, directory, maximum);
    free(first.bytes.data);
    return second;
}

} // namespace

int charsets::convertBounded(int source, int target, const char *input, int length, char **output,
                             int *outputLength, const ConversionContext *context, int maximum)
{
    if (outputLength == nullptr || context == nullptr) return CONVERT_BAD_ARGUMENT;
    *outputLength = 0;
    if (!pairAccepted(source, target)) return CONVERT_PAIR_REFUSED;
    if (length == 0) return 0;
    if (input == nullptr || length < 0 || output == nullptr || maximum < 1 ||
        maximum > kOutputMaximum)
        return CONVERT_BAD_ARGUMENT;

    const auto *in = reinterpret_cast<const unsigned char *>(input);
    Step result = route(source, target, in, static_cast<size_t>(length), context, maximum);
    if (result.code != 0) return result.code;
    if (result.bytes.data == nullptr) return 0;
    if (result.bytes.length > static_cast<size_t>(maximum)) {
        free(result.bytes.data);
        return CONVERT_OUT_OF_MEMORY;
    }
    *output = reinterpret_cast<char *>(result.bytes.data);
    *outputLength = static_cast<int>(result.bytes.length);
    return 0;
}

extern "C" int convertCharset(int source, int target, const char *input, int length, char **output,
                              int *outputLength, const ConversionContext *context)
{
    return convertBounded(source, target, input, length, output, outputLength, context,
                          kOutputMaximum);
}
