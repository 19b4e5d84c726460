// The bound on a conversion's output: an output up to it comes whole and equal to the unbounded
// conversion's, an output past it fails with the no-memory code and hands nothing out, whether
// it grows as it is written (references) or is sized from the input.
#include "charset_support.h"
#include "charsets/routes_internal.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

using namespace charset_test;

namespace
{

// Concatenates piece the given number of times; zero or a negative count gives an empty string.
std::string repeat(const std::string &piece, int times)
{
    std::string all;
    for (int i = 0; i < times; i++)
        all += piece;
    return all;
}

} // namespace

TEST(ConversionLimit, OutputPastTheLimitFailsCleanly)
{
    // Each three-byte euro sign becomes seven bytes, so 10000 of them make exactly 70000 output
    // bytes: a maximum of 70000 passes and 69999 fails by one byte.
    const std::string euros = repeat("\xe2\x82\xac", 10000); // each becomes "&#8364;" in latin-1
    // 20000 input bytes of UCS-2 that convert to the same 70000 reference bytes as the UTF-8
    // euros, so a maximum of 35000 is half the output.
    const std::string euroUnits = repeat(ucs2({0x20AC}), 10000);
    // 10000 input bytes give 5000 output bytes, so 5000 passes and 4999 fails.
    const std::string accents = repeat("\xc3\xa9", 5000); // each becomes one byte
    const struct Case {
        const char *name;
        int source, target;
        std::string input;
        int maximum;
        int code;
    } cases[] = {
        {"references grown up to the limit", CHARSET_UTF8, CHARSET_ISO_8859_1, euros, 70000, 0},
        {"references one byte past it", CHARSET_UTF8, CHARSET_ISO_8859_1, euros, 69999,
         CONVERT_OUT_OF_MEMORY},
        {"references far past it", CHARSET_UTF8, CHARSET_ISO_8859_1, euros, 100,
         CONVERT_OUT_OF_MEMORY},
        {"UCS-2 references up to it", CHARSET_UCS2, CHARSET_ISO_8859_1, euroUnits, 70000, 0},
        {"UCS-2 references past it", CHARSET_UCS2, CHARSET_ISO_8859_1, euroUnits, 35000,
         CONVERT_OUT_OF_MEMORY},
        {"a single-byte set up to it", CHARSET_UTF8, CHARSET_WINDOWS_1252, accents, 5000, 0},
        {"a single-byte set past it", CHARSET_UTF8, CHARSET_WINDOWS_1252, accents, 4999,
         CONVERT_OUT_OF_MEMORY},
        {"a sized output up to it", CHARSET_UTF8, CHARSET_UCS2, "abc", 6, 0},
        {"a sized output past it", CHARSET_UTF8, CHARSET_UCS2, "abc", 5, CONVERT_OUT_OF_MEMORY},
        {"a double-byte set into UTF-8 past it", CHARSET_GBK, CHARSET_UTF8, "\xd6\xd0", 2,
         CONVERT_OUT_OF_MEMORY},
        {"a limit of nothing", CHARSET_UTF8, CHARSET_UCS2, "abc", 0, CONVERT_BAD_ARGUMENT},
    };
    // One context serves every case, both the bounded call and the unbounded one it is compared
    // with.
    Context context;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Both outputs start at values the call must overwrite, so a failure that leaves them
        // untouched is caught.
        char *output = nullptr;
        int length = -1;
        int code = charsets::convertBounded(c.source, c.target, c.input.data(),
                                            static_cast<int>(c.input.size()), &output, &length,
                                            context.get(), c.maximum);
        EXPECT_EQ(code, c.code);
        if (c.code != 0) {
            EXPECT_EQ(output, nullptr) << "nothing is handed out";
            EXPECT_EQ(length, 0);
            continue;
        }
        // The unbounded conversion of the same input is the reference that a result within the
        // limit must equal byte for byte.
        Result unbounded = convert(c.source, c.target, c.input, context.get());
        ASSERT_NE(output, nullptr);
        EXPECT_LE(length, c.maximum);
        EXPECT_TRUE(std::string(output, static_cast<size_t>(length)) == unbounded.bytes);
        // The output is NUL-terminated one past the reported length.
        EXPECT_EQ(output[length], '\0');
        // The bounded output belongs to the caller and is released with free.
        free(output);
    }
}
