/* reads_test.cpp - the typed reads over the lookup (strings with unquoting, integers with the
 * range rule, booleans, comma lists) and the boolean word rule on its own. */
#include "config_fixture.h"

#include <climits>

#include "support/strops.h"

namespace
{

// A value is unquoted only when it starts and ends with a double quote: inside, \" and \t become a
// quote and a tab, and a lone opening quote is kept as text.
TEST(ConfigString, UnquotesValuesAndDefaults)
{
    ParsedConfig parsed("[S]\nquoted=\"a, \\\"b\\\"\\tc\"\nplain=a \"b\"\nhalf=\"open\n"
                        "spaced= x y \n");
    EXPECT_EQ(readString(parsed, "S", "quoted"), "a, \"b\"\tc");
    EXPECT_EQ(readString(parsed, "S", "plain"), "a \"b\"");
    // half has an opening quote and no closing one, so its quote stays as written.
    EXPECT_EQ(readString(parsed, "S", "half"), "\"open");
    EXPECT_EQ(readString(parsed, "S", "spaced"), "x y"); // the line was trimmed
    // A default goes through the same unquoting as a stored value, and one without quotes comes
    // back as given.
    EXPECT_EQ(readString(parsed, "S", "missing", "\"text/plain\""), "text/plain");
    EXPECT_EQ(readString(parsed, "S", "missing", "127.0.0.1"), "127.0.0.1");
    EXPECT_EQ(readString(parsed, "S", "missing"), "<none>");
}

// With a null configuration every read returns 0 and writes none of its outputs, not even the
// defaults.
TEST(ConfigReads, NullConfigurationLeavesResultsUntouched)
{
    char marker[] = "kept";
    char *text = marker;
    int number = 17, flag = 5, count = 3;
    // array only holds a marker address that is compared afterwards and never dereferenced.
    char **array = reinterpret_cast<char **>(&text);
    EXPECT_EQ(configString(nullptr, "S", "k", &text, "dflt"), 0);
    EXPECT_EQ(configLong(nullptr, "S", "k", &number, 1), 0);
    EXPECT_EQ(configBool(nullptr, "S", "k", &flag, 1), 0);
    EXPECT_EQ(configList(nullptr, "S", "k", &count, &array), 0);
    EXPECT_EQ(text, marker);
    EXPECT_EQ(number, 17);
    EXPECT_EQ(flag, 5);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(array, reinterpret_cast<char **>(&text));
}

// configLong clamps to INT_MAX with a warning when an unsigned value exceeds the int range or has
// more than ten digits; a value with a sign is clamped without a warning.
TEST(ConfigLong, NumbersAndTheRangeRule)
{
    struct Case {
        const char *value;
        int expected;
        bool warns;
    };
    const Case cases[] = {
        {"25", 25, false},
        {"-17", -17, false},
        {"+8080", 8080, false},
        {"42abc", 42, false},
        {"abc", 0, false},
        {"", 0, false},
        {"2147483647", INT_MAX, false},
        {"2147483646x", 2147483646, false},
        {"0000000001", 1, false},
        {"2147483648", INT_MAX, true},
        {"99999999999", INT_MAX, true},
        {"2147483647x", INT_MAX, true},
        {"4000000000", INT_MAX, true},
        {"00000000001", INT_MAX, true}, // eleven digits, whatever they say
        // Signed values are never tested against the range; they are held to it.
        {"-2147483648", INT_MIN, false},
        {"-99999999999", INT_MIN, false},
        {"+2147483648", INT_MAX, false},
        {"-", 0, false},
    };
    for (const auto &c : cases) {
        // Port is written in the file and asked for as port, so the lookup ignores case and the
        // warning names the key as it was asked for.
        ParsedConfig parsed(std::string("[Task]\nPort=") + c.value + "\n");
        LogCapture log;
        int port = -1;
        // configLong returns 1 whenever the key is found, even for text without digits, which
        // reads as 0.
        EXPECT_EQ(configLong(parsed, "Task", "port", &port, 99), 1) << c.value;
        EXPECT_EQ(port, c.expected) << c.value;
        std::vector<std::string> warning;
        if (c.warns)
            warning.push_back(std::string("WARNING: Exceeded INT_MAX=2147483647 at ") + c.value +
                              " for key port in section/default Task, using INT_MAX\n");
        EXPECT_EQ(log.lines, warning) << c.value;
    }

    // The section named in the warning is the one asked for, also when Default answered.
    ParsedConfig parsed("[Default]\nLimit=3000000000\n[Task]\n");
    LogCapture log;
    int limit = 0;
    configLong(parsed, "Task", "Limit", &limit, 1);
    EXPECT_EQ(limit, INT_MAX);
    EXPECT_EQ(log.lines, std::vector<std::string>{"WARNING: Exceeded INT_MAX=2147483647 at "
                                                  "3000000000 for key Limit in section/default "
                                                  "Task, using INT_MAX\n"});
    // A missing key returns 0 and stores the given default of -5.
    EXPECT_EQ(configLong(parsed, "Task", "Missing", &limit, -5), 0);
    EXPECT_EQ(limit, -5);
}

// Words match in any case, and numbers are true unless zero ("1x", " 1" and "-1" are true); eleven
// digits ending in 1 are false because only ten characters are read. A null word is false.
TEST(ConfigBool, WordRule)
{
    struct Case {
        const char *text;
        int expected;
    };
    const Case cases[] = {
        {"yes", 1},   {"YES", 1}, {"no", 0},          {"No", 0},   {"on", 1},    {"ON", 1},
        {"off", 0},   {"OFF", 0}, {"true", 1},        {"TRUE", 1}, {"false", 0}, {"False", 0},
        {"t", 0},     {"of", 0},  {"2", 1},           {"-1", 1},   {"0", 0},     {"1x", 1},
        {" 1", 1},    {"", 0},    {"y", 1},           {"nope", 0}, {"only", 1},  {"offline", 0},
        {"truth", 0}, {"abc", 0}, {"00000000001", 0}, // only the first ten characters count
    };
    for (const auto &c : cases)
        EXPECT_EQ(configBoolWord(c.text), c.expected) << '"' << c.text << '"';
    EXPECT_EQ(configBoolWord(nullptr), 0);
}

TEST(ConfigBool, ReadsWithDefaultsAndFallback)
{
    // Task's SendToList= is present and empty in place but absent in the copy, which decides
    // whether Default's yes is reached.
    const char *text = "[Default]\nSendToList=yes\nAlways=true\n[Task]\nSendToList=\n"
                       "Query=OFF\nRetrained=1\n";
    ParsedConfig inPlace(text);
    ParsedConfig copied(text, CONFIG_LOAD_COPY);
    struct Case {
        ConfigFile *config;
        const char *key;
        int defaultValue;
        int expected;
    };
    const Case cases[] = {
        {inPlace, "SendToList", 1, 0}, // present and empty: the word rule says false
        {copied, "SendToList", 0, 1},  // absent: Default answers
        {inPlace, "query", 1, 0},      {inPlace, "Retrained", 0, 1}, {inPlace, "always", 0, 1},
        {inPlace, "missing", 1, 1},    {inPlace, "missing", 0, 0},
    };
    for (const auto &c : cases) {
        int flag = -1;
        // flag starts at -1, so every case must write it; for a missing key that is the given
        // default.
        configBool(c.config, "Task", c.key, &flag, c.defaultValue);
        EXPECT_EQ(flag, c.expected) << c.key << (c.config == copied.config ? " copied" : "");
    }
}

// configList splits at each comma without trimming, keeps an empty item between two adjacent
// commas and keeps the commas inside a quoted item.
TEST(ConfigList, SplitsAtCommasWithoutTrimming)
{
    ParsedConfig parsed("[Task]\nFields=title, summary,\"a,b\",,last\nEmpty=\nOne=only\n");
    int count = 0;
    char **array = nullptr;
    ASSERT_EQ(configList(parsed, "task", "FIELDS", &count, &array), 1);
    std::vector<std::string> items(array, array + count);
    EXPECT_EQ(items, (std::vector<std::string>{"title", " summary", "a,b", "", "last"}));
    // strArrayFree receives count and array by address, which lets the same variables serve the
    // next read.
    strArrayFree(&count, &array);

    ASSERT_EQ(configList(parsed, "Task", "One", &count, &array), 1);
    ASSERT_EQ(count, 1);
    EXPECT_STREQ(array[0], "only");
    strArrayFree(&count, &array);

    // An empty or missing value leaves the list as it was.
    for (const char *key : {"Empty", "Missing"}) {
        // Neither marker may change, and configList returns 0; in place Empty= is a present but
        // empty value and is treated like a missing key.
        int kept = 4;
        char **keptArray = reinterpret_cast<char **>(&kept);
        EXPECT_EQ(configList(parsed, "Task", key, &kept, &keptArray), 0) << key;
        EXPECT_EQ(kept, 4) << key;
        EXPECT_EQ(keptArray, reinterpret_cast<char **>(&kept)) << key;
    }
}

} // namespace
