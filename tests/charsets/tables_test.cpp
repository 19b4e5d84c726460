// The embedded table archive, its unpacking, the archive operations and the table loaders
// (file formats, messages, failures retried, the once-only guard under concurrent first use).
#include "charset_support.h"
#include "charsets/tables_internal.h"
#include "support/liblog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace charset_test;

namespace
{

// The table files the archive unpacks; the unpack test sorts a copy before comparing it with the
// directory listing, so only the names and their count of 28 matter, not their order here.
const char *const kTableFiles[] = {
    "TB_arabic_ucs2.txt",
    "TB_ascii_ibm_ucs2.txt",
    "TB_ascii_ucs2.txt",
    "TB_chsimplified_ucs2.txt",
    "TB_chtraditional_chsimplified.txt",
    "TB_chtraditional_ucs2.txt",
    "TB_cyrillic_ucs2.txt",
    "TB_cyrillicdos_ucs2.txt",
    "TB_cyrillickoi8_ucs2.txt",
    "TB_easterneuropean_ucs2.txt",
    "TB_greek_ucs2.txt",
    "TB_hebrew_ucs2.txt",
    "TB_iso8859.txt",
    "TB_korean_ucs2.txt",
    "TB_latin3_ucs2.txt",
    "TB_latin5_ucs2.txt",
    "TB_latin6_ucs2.txt",
    "TB_latin7_ucs2.txt",
    "TB_latin9_ucs2.txt",
    "TB_northerneuropean_ucs2.txt",
    "TB_shiftjis_ucs2.txt",
    "TB_thai_ucs2.txt",
    "TB_turkish_ucs2.txt",
    "TB_ucs2chsimp_ucs2chtrad.txt",
    "TB_ucs2chtrad_ucs2chsimp.txt",
    "TB_unicode_entities.txt",
    "TB_vietnamese_ucs2.txt",
    "TB_westerneuropean_ucs2.txt",
};

std::string archivePath()
{
    // ALERT_SOURCE_DIR comes from the build, so this points at the archive as committed in the
    // source tree rather than at any unpacked copy.
    return std::string(ALERT_SOURCE_DIR) + "/data/langfiles.zip";
}

// Collects the library's diagnostic lines while it lives.
struct LogCapture {
    // Registers this object as the callback's context; the destructor clears the callback so no
    // line can reach a capture that no longer exists.
    LogCapture() { libLogSetCallback(&LogCapture::take, this); }
    ~LogCapture() { libLogSetCallback(nullptr, nullptr); }
    static void take(const char *line, void *self)
    {
        // take is static because the library holds a plain function pointer; self is the pointer
        // given at registration.
        static_cast<LogCapture *>(self)->lines.push_back(line);
    }
    std::vector<std::string> lines;
};

// Tables loaded from a test directory must not stay behind for the other tests.
struct FreshTables {
    // Resetting on entry means tables loaded by an earlier test cannot satisfy this test's loads;
    // resetting on exit keeps tables read from this test's temporary directory from reaching later
    // tests.
    FreshTables() { charsets::resetCharsetTablesForTesting(); }
    ~FreshTables() { charsets::resetCharsetTablesForTesting(); }
};

// Builds text in the single-byte table format, one "0x<byte>-0x<point>" line per pair in lowercase
// hex; for example {0xC1, 0x391} becomes "0xc1-0x391\n".
std::string singleByteLines(const std::vector<std::pair<int, int>> &pairs)
{
    std::string text;
    for (auto [byte, point] : pairs) {
        char line[40];
        snprintf(line, sizeof line, "0x%x-0x%x\n", byte, point);
        text += line;
    }
    return text;
}

} // namespace

// Any change to the committed archive must be embedded again, or this byte-for-byte comparison
// fails.
TEST(TableArchive, EmbeddedArchiveIsTheCommittedFile)
{
    int size = 0;
    const unsigned char *data = charsetArchiveData(&size);
    std::string committed = readFile(archivePath());
    ASSERT_GT(size, 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(data), size), committed);
}

TEST(TableArchive, UnpackIntoEmptyDirectoryLeavesExactlyTheTables)
{
    TempDir dir;
    {
        ChangeDir here(dir.path());
        // Unpacking goes into the current working directory, so the ChangeDir scope ends before
        // the listing is checked.
        ensureCharsetTables();
    }
    std::vector<std::string> expected(std::begin(kTableFiles), std::end(kTableFiles));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(dir.files(), expected); // no "langfiles.zip" either

    // what was unpacked is what the archive holds
    char *data = nullptr;
    int size = 0;
    ArchiveEntryInfo *info = nullptr;
    // The last argument 1 is the exact-case flag; info is allocated by the call and released with
    // free below, like data.
    ASSERT_EQ(archiveReadEntry(archivePath().c_str(), "TB_greek_ucs2.txt", &data, &size, &info, 1),
              0);
    EXPECT_EQ(std::string(data, size), readFile(dir.file("TB_greek_ucs2.txt")));
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->compressionMethod, 8u); // deflate
    EXPECT_STREQ(info->name, "TB_greek_ucs2.txt");
    free(data);
    free(info);
}

// TB_chsimplified_ucs2.txt acts as the marker: while it exists nothing is unpacked, even though
// the other 27 tables are missing.
TEST(TableArchive, PresentMarkerMeansNothingIsWritten)
{
    TempDir dir;
    writeFile(dir.file("TB_chsimplified_ucs2.txt"), "0x0-0x0\n");
    {
        ChangeDir here(dir.path());
        ensureCharsetTables();
    }
    EXPECT_EQ(dir.files(), std::vector<std::string>{"TB_chsimplified_ucs2.txt"});
}

// Unlike the marker, an existing greek table does not stop the unpack; the other 27 are written
// beside it, which gives 28 files, and its own content is kept.
TEST(TableArchive, ExistingTableFilesAreNeverOverwritten)
{
    TempDir dir;
    writeFile(dir.file("TB_greek_ucs2.txt"), "changed by the user\n");
    {
        ChangeDir here(dir.path());
        ensureCharsetTables();
    }
    EXPECT_EQ(readFile(dir.file("TB_greek_ucs2.txt")), "changed by the user\n");
    EXPECT_EQ(dir.files().size(), 28u);
}

TEST(TableArchive, ListingAndReadingCodes)
{
    const std::string zip = archivePath();
    char **names = nullptr;
    int count = 0;
    // On success the array ends with a null pointer after the count entries, which the check below
    // relies on.
    ASSERT_EQ(archiveListEntries(zip.c_str(), &names, &count, 0), 0);
    ASSERT_EQ(count, 28);
    for (int i = 0; i < count; i++)
        EXPECT_NE(strstr(names[i], "TB_"), nullptr) << names[i];
    EXPECT_EQ(names[count], nullptr);
    // the array must be empty on entry
    EXPECT_EQ(archiveListEntries(zip.c_str(), &names, &count, 0), ARCHIVE_BAD_PARAMETER);
    for (int i = 0; i < count; i++)
        free(names[i]);
    free(names);

    names = nullptr;
    // Listing returns -2 both for a missing archive and, below, for a truncated one.
    EXPECT_EQ(archiveListEntries("/nonexistent/langfiles.zip", &names, &count, 1), -2);

    TempDir dir;
    // a zip written only in part cannot be listed
    std::string whole = readFile(zip);
    writeFile(dir.file("partial.zip"), whole.substr(0, whole.size() / 2));
    EXPECT_EQ(archiveListEntries(dir.file("partial.zip").c_str(), &names, &count, 1), -2);
    // A failed listing leaves the array pointer null, so nothing needs freeing.
    EXPECT_EQ(names, nullptr);

    char *data = nullptr;
    int size = 0;
    // These cases pin the exact codes from reading: a missing archive gives ARCHIVE_UNREADABLE, an
    // absent entry gives ARCHIVE_BAD_PARAMETER, and a truncated archive gives ARCHIVE_NOT_FOUND.
    EXPECT_EQ(archiveReadEntry("/nonexistent.zip", "TB_iso8859.txt", &data, &size, nullptr, 1),
              ARCHIVE_UNREADABLE);
    EXPECT_EQ(archiveReadEntry(zip.c_str(), "TB_missing.txt", &data, &size, nullptr, 1),
              ARCHIVE_BAD_PARAMETER);
    EXPECT_EQ(archiveReadEntry(dir.file("partial.zip").c_str(), "TB_iso8859.txt", &data, &size,
                               nullptr, 1),
              ARCHIVE_NOT_FOUND);
    // case flag 1 is exact; 0 and 2 ignore ASCII case
    EXPECT_EQ(archiveReadEntry(zip.c_str(), "tb_ISO8859.TXT", &data, &size, nullptr, 1),
              ARCHIVE_BAD_PARAMETER);
    // With flags 0 and 2, "tb_ISO8859.TXT" finds TB_iso8859.txt; the ISO file is expected to
    // contain its GREEK section header.
    for (int flag : {0, 2}) {
        ASSERT_EQ(archiveReadEntry(zip.c_str(), "tb_ISO8859.TXT", &data, &size, nullptr, flag), 0);
        EXPECT_NE(strstr(data, "GREEK"), nullptr);
        // a buffer already held is refused, not overwritten
        char *held = data;
        EXPECT_EQ(archiveReadEntry(zip.c_str(), "TB_iso8859.txt", &data, &size, nullptr, 1),
                  ARCHIVE_BAD_PARAMETER);
        // Because the refused call leaves the pointer as it was, the free below releases the
        // buffer exactly once.
        EXPECT_EQ(data, held);
        free(data);
        data = nullptr;
    }
}

TEST(TableArchive, ExtractCreatesDirectoriesAndRespectsOverwrite)
{
    TempDir dir;
    const std::string zip = archivePath();
    std::string out = dir.file("a/b/TB_thai_ucs2.txt");
    // The final two arguments are the exact-case flag and the overwrite flag; the missing a/b
    // directories are created for the output.
    ASSERT_EQ(archiveExtractEntry(zip.c_str(), "TB_thai_ucs2.txt", out.c_str(), nullptr, 1, 0), 0);
    std::string thai = readFile(out);
    EXPECT_EQ(thai.substr(0, 8), "0x0-0x0\n");
    writeFile(out, "mine");
    // With overwrite 0 an existing output file is left untouched and ARCHIVE_OUTPUT_EXISTS is
    // returned.
    EXPECT_EQ(archiveExtractEntry(zip.c_str(), "TB_thai_ucs2.txt", out.c_str(), nullptr, 1, 0),
              ARCHIVE_OUTPUT_EXISTS);
    EXPECT_EQ(readFile(out), "mine");
    EXPECT_EQ(archiveExtractEntry(zip.c_str(), "TB_thai_ucs2.txt", out.c_str(), nullptr, 1, 1), 0);
    EXPECT_EQ(readFile(out), thai);
    // An unknown entry fails as a bad parameter even when overwriting is allowed.
    EXPECT_EQ(archiveExtractEntry(zip.c_str(), "TB_none.txt", out.c_str(), nullptr, 1, 1),
              ARCHIVE_BAD_PARAMETER);
}

TEST(TableArchive, ErrorTexts)
{
    EXPECT_STREQ(archiveErrorText(0), "No error.");
    EXPECT_STREQ(archiveErrorText(-2), "Illegal parameter.");
    EXPECT_STREQ(archiveErrorText(-23),
                 "Error reading data from file - this zip file may be password protected.");
    EXPECT_STREQ(archiveErrorText(-25), "This version is currently unsupported.");
    // Codes with no text, including the positive 1 and the negative -4, -11, -26 and -99, all fall
    // back to "Unknown Error.".
    for (int unknown : {-4, -99, 1, -11, -26})
        EXPECT_STREQ(archiveErrorText(unknown), "Unknown Error.");
}

TEST(TableFiles, BuiltInAsciiTableMatchesTheArchive)
{
    char text[4096];
    // Writes the built-in table into the buffer and returns its length, or -1 when the buffer is
    // too small, as the 100-byte call below shows.
    int length = charsets::asciiTableText(text, sizeof text);
    std::string archived = readFile(tablesDir() + "/TB_ascii_ucs2.txt");
    ASSERT_GT(length, 0);
    // The archived file ends in a line feed that the built-in text lacks.
    EXPECT_EQ(std::string(text, length) + "\n", archived);
    EXPECT_EQ(std::string(text, 8), "0x0-0x0\n");
    // Building a string from a bare pointer reads up to a NUL, so this check also requires the
    // text to be NUL-terminated right after its length.
    EXPECT_EQ(std::string(text + length - 9), "0xff-0xff");
    EXPECT_EQ(charsets::asciiTableText(text, 100), -1);
}

TEST(TableFiles, MissingAsciiTableIsWrittenFromTheBuiltInText)
{
    FreshTables fresh;
    TempDir dir;
    std::string nested = dir.path() + "/not/yet";
    // The directory does not exist yet; the load creates both levels and writes the ASCII table
    // there from the built-in text, without the trailing line feed of the archived copy.
    EXPECT_EQ(loadCharsetTables(CHARSET_ISO_8859_1, nested.c_str()), 0);
    char text[4096];
    int length = charsets::asciiTableText(text, sizeof text);
    EXPECT_EQ(readFile(nested + "/TB_ascii_ucs2.txt"), std::string(text, length));
}

TEST(TableFiles, SingleByteFormatAndIsoSections)
{
    FreshTables fresh;
    TempDir dir;
    // "0x-0x0" reads as 0 to 0; lines without a hyphen are skipped; octal and decimal
    // notations are read as written; values out of range are ignored
    writeFile(dir.file("TB_greek_ucs2.txt"), "0x-0x0\nnot a line\n" +
                                                 singleByteLines({{0x41, 0x41}, {0xC1, 0x391}}) +
                                                 "0302-946\n0x1ff-0x41\n0x42-0x1ffff\n");
    // Lines before the first family word are skipped, only the GREEK section is taken, and reading
    // stops at the empty line after it, so the XX:C3 entry is never used.
    writeFile(dir.file("TB_iso8859.txt"), "// no family words up here\n"
                                          "HEBREW(ISO8859-8), Windows 1255\n"
                                          "XX:C1 = U+05D0 : HEBREW LETTER ALEF\n"
                                          "\n"
                                          "GREEK(ISO8859-7), Windows 1253\n"
                                          "XX:B5 = U+0385 : GREEK DIALYTIKA TONOS\n"
                                          "C1:C2 = U+0391 : GREEK CAPITAL LETTER ALPHA\n"
                                          "\n"
                                          "XX:C3 = U+0393 : after the empty line, not read\n");
    Context context(dir.path());
    EXPECT_EQ(loadCharsetTables(CHARSET_WINDOWS_1253, dir.path().c_str()), 0);

    // 0xC2 comes from the octal/decimal line; its result 0x3B2 is what confirms both notations
    // were read.
    EXPECT_EQ(convert(3, 2, "A\xc1\xc2", context.get()).bytes, ucs2({0x41, 0x391, 0x3B2}));
    EXPECT_EQ(convert(3, 2, "B", context.get()).bytes, ucs2({0})); // unmapped byte: unit 0
    // the ISO id starts from the Windows table, then takes its section
    EXPECT_EQ(convert(4, 2, "A\xb5\xc2\xc3", context.get()).bytes, ucs2({0x41, 0x385, 0x391, 0}));
    EXPECT_EQ(convert(2, 4, ucs2({0x391, 0x385}), context.get()).bytes, "\xc2\xb5");
    // For the Windows id U+0391 encodes as 0xC1, while U+0385 has no byte in that table and so
    // adds nothing to the output.
    EXPECT_EQ(convert(2, 3, ucs2({0x391, 0x385}), context.get()).bytes, "\xc1");
}

// Neither TB_arabic_mac_ucs2.txt nor the Shift JIS table exists in the directory, so both
// conversions fail.
TEST(TableFiles, MissingFilesFailEveryTimeAndAreRetried)
{
    FreshTables fresh;
    TempDir dir;
    LogCapture log;
    Context context(dir.path());
    for (int attempt = 0; attempt < 2; attempt++) {
        Result r = convert(CHARSET_UTF8, CHARSET_MAC_ARABIC, "\xd8\xa7", context.get());
        EXPECT_EQ(r.code, CONVERT_TABLES_FAILED);
        EXPECT_FALSE(r.produced);
        EXPECT_EQ(convert(CHARSET_SHIFT_JIS, CHARSET_UTF8, "a", context.get()).code,
                  CONVERT_TABLES_FAILED);
    }
    std::string joined = dir.file("TB_arabic_mac_ucs2.txt");
    // The Arabic line carries a doubled "ERROR: " prefix and the full path, while the Shift JIS
    // line names only the bare file; the test pins both forms.
    EXPECT_EQ(log.lines.at(0), "ERROR: ERROR: Could not load file " + joined + "\n");
    EXPECT_EQ(log.lines.at(1), "ERROR: Could not load file TB_shiftjis_ucs2.txt\n");
    // Four lines means both loads were tried again and logged again on the second attempt, so a
    // failed load is not remembered.
    EXPECT_EQ(log.lines.size(), 4u);

    // supplying the file later makes the next conversion succeed
    writeFile(joined, readFile(std::string(ALERT_SOURCE_DIR) + "/data/TB_arabic_mac_ucs2.txt"));
    Result r = convert(CHARSET_UTF8, CHARSET_MAC_ARABIC, "\xd8\xa7", context.get());
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.bytes, "\xc7"); // ALEF in x-mac-arabic
}

// A double-byte value is written with its first byte low: "0xa082" is the byte pair 0x82 0xA0, and
// "0x4581" is 0x81 0x45.
TEST(TableFiles, DoubleByteLinesAndShiftJisDot)
{
    FreshTables fresh;
    TempDir dir;
    writeFile(dir.file("TB_shiftjis_ucs2.txt"),
              "0x41-0x41\n0xa082-0x3042\n0x4581-0x30fb\n0x4681-0x30fb\n0xffff-0x0\n");
    Context context(dir.path());
    EXPECT_EQ(convert(19, 2,
                      "\x82\xa0"
                      "A",
                      context.get())
                  .bytes,
              ucs2({0x3042, 0x41}));
    EXPECT_EQ(convert(2, 19, ucs2({0x3042, 0x41}), context.get()).bytes, "\x82\xa0"
                                                                         "A");
    // the middle dot always encodes as 0x81 0x45, whatever the file's last line says
    EXPECT_EQ(convert(2, 19, ucs2({0x30FB}), context.get()).bytes, "\x81\x45");
    // unmapped codes do not become the encoding of U+0000
    EXPECT_EQ(convert(2, 19, ucs2({0}), context.get()).bytes, "");
}

TEST(TableFiles, Big5OverridesAndTheirFailures)
{
    FreshTables fresh;
    TempDir dir;
    LogCapture log;
    writeFile(dir.file("TB_chtraditional_ucs2.txt"),
              "0x40a4-0x4e00\n0x41a4-0x4e59\n0xa1-0x1234\n0x30a5-0x5678\n");
    Context context(dir.path());
    // Encoding to this id also needs the override file, so loading fails while that file is
    // absent.
    EXPECT_EQ(convert(2, 17, ucs2({0x4E00}), context.get()).code, CONVERT_TABLES_FAILED);
    EXPECT_EQ(log.lines.back(), "ERROR: Could not load file TB_ucs2chsimp_ucs2chtrad.txt\n");

    // A line with a single field is rejected as corrupt, and the whole load fails.
    writeFile(dir.file("TB_ucs2chsimp_ucs2chtrad.txt"), "4e00\n");
    EXPECT_EQ(convert(2, 17, ucs2({0x4E00}), context.get()).code, CONVERT_TABLES_FAILED);
    EXPECT_EQ(log.lines.back(), "ERROR: Corrupt file TB_ucs2chsimp_ucs2chtrad.txt\n");

    // Each override line holds two hex fields: the code point to encode, then the code point whose
    // Big5 code it borrows.
    writeFile(dir.file("TB_ucs2chsimp_ucs2chtrad.txt"), "9999 4e59\n");
    // U+9999 borrows the code of U+4E59; codes that are not Big5 pairs encode to nothing
    EXPECT_EQ(convert(2, 17, ucs2({0x4E00, 0x9999, 0x1234, 0x5678}), context.get()).bytes,
              "\xa4\x40\xa4\x41");
}

// Four threads convert at the same time on first use; each writes only its own result slot, so the
// threads share no writable state.
TEST(TableFiles, ConcurrentFirstUseLoadsOnce)
{
    FreshTables fresh;
    Context context;
    const std::string gbk = "\xc4\xe3\xba\xc3 GBK"; // "ni hao"
    std::vector<std::string> results(4);
    std::vector<std::thread> threads;
    for (auto &slot : results) {
        threads.emplace_back([&slot, &gbk, &context] {
            char *out = nullptr;
            int length = 0;
            // A slot is filled only when the call succeeds and returns a buffer; otherwise it
            // stays empty and the check below fails.
            if (convertCharset(16, 1, gbk.data(), static_cast<int>(gbk.size()), &out, &length,
                               context.get()) == 0 &&
                out) {
                slot.assign(out, length);
                free(out);
            }
        });
    }
    for (auto &t : threads)
        t.join();
    for (const auto &r : results)
        EXPECT_EQ(r, "\xe4\xbd\xa0\xe5\xa5\xbd GBK");
}
