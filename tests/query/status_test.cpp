/* status_test.cpp - the success test, the status reader with its symbolic codes and warning
 * walk, and the client's own error answer, on real answer shapes. */
#include "query/query.h"
#include "query_test_util.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace querytest;

namespace
{

// Wraps a response word and responsedata content into a minimal answer with an XML declaration,
// action QUERY and no namespace declaration.
std::string answer(const std::string &response, const std::string &data)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\" ?><quilresponse><action>QUERY</action>"
           "<response>" +
           response + "</response><responsedata>" + data + "</responsedata></quilresponse>";
}

// Error record with the fixed id "ENGINE-7", one-letter texts and the given code. The status
// reader takes errorNumber from the digits of the id.
std::string errorRecord(const std::string &code)
{
    return "<error><errorid>ENGINE-7</errorid><errorstring>s</errorstring>"
           "<errordescription>d</errordescription><errorcode>" +
           code + "</errorcode></error>";
}

// Owner that releases the record's strings and warning list at scope end. The record is
// value-initialised, so releasing a record that was never filled is valid.
struct Status {
    QueryStatus record{};
    ~Status() { queryStatusRelease(&record); }
};

// Copies the warning array into strings, writing "<null>" for a null entry so an empty element can
// be told apart from blank text.
std::vector<std::string> warnings(const QueryStatus &status)
{
    std::vector<std::string> out;
    for (int i = 0; i < status.warningCount; ++i)
        out.push_back(status.warnings[i] ? status.warnings[i] : "<null>");
    return out;
}

} // namespace

TEST(ResponseStatus, SuccessTestIgnoresCaseStatusDoesNot)
{
    struct Case {
        std::string text;
        int32_t success;
        int32_t status;
        int32_t errorCode;
    } cases[] = {
        {answer("SUCCESS", ""), 1, 1, 0},
        {answer("Success", ""), 1, 0, 21},
        {answer("success", ""), 1, 0, 21},
        {answer("ERROR", ""), 0, 2, 21},
        {answer("error", ""), 0, 0, 21},
        {answer("SUCCESSFUL", ""), 0, 0, 21},
        {answer("", ""), 0, 0, 21},
        {answer(" \n SUCCESS\n", ""), 1, 1, 0},
        {"<quilresponse><action>QUERY</action></quilresponse>", 0, 0, 21},
    };
    for (const Case &c : cases) {
        Tree tree = parse(c.text);
        ASSERT_TRUE(tree) << c.text;
        EXPECT_EQ(queryIsSuccess(tree.get()), c.success) << c.text;
        Status s;
        // The status is preset to 9 to show the reader overwrites it in every case.
        s.record.status = 9;
        ASSERT_EQ(queryGetStatus(tree.get(), &s.record), QUERY_OK);
        EXPECT_EQ(s.record.status, c.status) << c.text;
        EXPECT_EQ(s.record.errorCode, c.errorCode) << c.text;
    }
    QueryObject *command = nullptr;
    ASSERT_EQ(queryObjectCreate(QUERY_COMMAND, &command), QUERY_OK);
    // A command object that is not an answer, and a null pointer, both give 0.
    EXPECT_EQ(queryIsSuccess(command), 0);
    EXPECT_EQ(queryIsSuccess(nullptr), 0);
    queryObjectFree(&command);
}

TEST(ResponseStatus, ErrorAnswerGivesItsRecord)
{
    Tree tree = parse(readFixture("answer_error.xml"));
    ASSERT_TRUE(tree);
    EXPECT_EQ(queryIsSuccess(tree.get()), 0);
    Status s;
    ASSERT_EQ(queryGetStatus(tree.get(), &s.record), QUERY_OK);
    // errorCode 15 is the value of ERRORPARAMMISSING in the symbolic table, and errorNumber 2147
    // comes from the fixture's error id.
    EXPECT_EQ(s.record.status, 2);
    EXPECT_EQ(s.record.errorCode, 15);
    EXPECT_EQ(s.record.errorNumber, 2147);
    EXPECT_STREQ(s.record.errorString, "MISSING PARAMETER");
    EXPECT_STREQ(s.record.errorDescription, "The required parameter Text was not given");
    EXPECT_EQ(s.record.warningCount, 0);

    // Reading again into the same record releases what it held (checked by the leak run).
    Tree other = parse(answer("ERROR", "<error><errorid>none</errorid></error>"));
    ASSERT_EQ(queryGetStatus(other.get(), &s.record), QUERY_OK);
    // The id "none" has no digits, so errorNumber is 0. With no errorcode element, the code is 21,
    // and the absent texts are null.
    EXPECT_EQ(s.record.status, 2);
    EXPECT_EQ(s.record.errorNumber, 0);
    EXPECT_EQ(s.record.errorCode, 21);
    EXPECT_EQ(s.record.errorString, nullptr);
    EXPECT_EQ(s.record.errorDescription, nullptr);
}

TEST(ResponseStatus, SymbolicCodesAreExact)
{
    struct Case {
        const char *code;
        int32_t number;
    } cases[] = {
        {"ERROROVERFLOW", 2},
        {"ERRORFILENOTFOUND", 4},
        {"ERRORINTERNAL", 5},
        {"ERRORNOTIMPLEMENTED", 6},
        {"ERRORDEPRECATED", 7},
        {"ERRORCONFIGURATION", 8},
        {"ERRORDISKSPACE", 9},
        {"ERRORMEMORY", 10},
        {"ERRORTIMEOUT", 11},
        {"ERRORPERMISSION", 12},
        {"ERRORDIVIDE", 13},
        {"ERRORPARAMBAD", 14},
        {"ERRORPARAMMISSING", 15},
        {"ERRORPARAMINVALID", 16},
        {"ERRORPARAMOUTOFRANGE", 17},
        {"ERRORNOTARGETMATCHED", 18},
        {"ERRORENCRYPTIONFAILED", 19},
        {"errorparammissing", 21},
        {"ERRORDECRYPTIONFAILED", 21},
        {"ERROR", 21},
        {"ERRORX", 21},
        {"XERRORMEMORY", 21},
        {"ERRORMEMORY ", 21},
        {"", 21},
    };
    for (const Case &c : cases)
        EXPECT_EQ(queryErrorCodeNumber(c.code), c.number) << c.code;
    EXPECT_EQ(queryErrorCodeNumber(nullptr), 21);

    // The lower-case code gives errorCode 21, while errorNumber is still read from the id
    // "ENGINE-7" as 7, independently of the code.
    Tree lower = parse(answer("ERROR", errorRecord("errorparammissing")));
    Status s;
    ASSERT_EQ(queryGetStatus(lower.get(), &s.record), QUERY_OK);
    EXPECT_EQ(s.record.errorCode, 21);
    EXPECT_EQ(s.record.errorNumber, 7);
}

TEST(ResponseStatus, WarningRunsEndAtTheFirstOtherSibling)
{
    struct Case {
        std::string data;
        std::vector<std::string> expected;
    } cases[] = {
        {"<quil:warning>a</quil:warning><quil:warning>b</quil:warning>"
         "<quil:warning>c</quil:warning>",
         {"a", "b", "c"}},
        {"<quil:warning>a</quil:warning><quil:warning>b</quil:warning><quil:numhits>0"
         "</quil:numhits><quil:warning>c</quil:warning>",
         {"a", "b"}},
        {"<quil:numhits>0</quil:numhits><quil:warning>a</quil:warning>"
         "<group><quil:warning>b</quil:warning></group><quil:warning>c</quil:warning>",
         {"a", "b"}},
        {"<quil:warning/><quil:warning> </quil:warning>", {"<null>", ""}},
        {"<quil:numhits>0</quil:numhits>", {}},
    };
    for (const Case &c : cases) {
        Tree tree = parse(answer("SUCCESS", c.data));
        ASSERT_TRUE(tree);
        Status s;
        ASSERT_EQ(queryGetStatus(tree.get(), &s.record), QUERY_OK);
        EXPECT_EQ(s.record.status, 1);
        EXPECT_EQ(s.record.errorCode, 0);
        EXPECT_EQ(warnings(s.record), c.expected) << c.data;
    }

    // The fixture holds three warnings, which are expected in document order.
    Tree fixture = parse(readFixture("answer_warnings.xml"));
    Status s;
    ASSERT_EQ(queryGetStatus(fixture.get(), &s.record), QUERY_OK);
    EXPECT_EQ(warnings(s.record),
              (std::vector<std::string>{"Text truncated to 4096 bytes",
                                        "DatabaseMatch Agents is unknown, using Agent",
                                        "MaxResults capped at 5000"}));
}

TEST(ResponseStatus, WarningListGrowsPastItsFirstRoom)
{
    std::string data;
    std::vector<std::string> expected;
    // Forty warnings exceed the list's first room, so the list must grow and keep every entry in
    // order.
    for (int i = 0; i < 40; ++i) {
        data += "<quil:warning>w" + std::to_string(i) + "</quil:warning>";
        expected.push_back("w" + std::to_string(i));
    }
    Tree tree = parse(answer("SUCCESS", data));
    Status s;
    ASSERT_EQ(queryGetStatus(tree.get(), &s.record), QUERY_OK);
    EXPECT_EQ(warnings(s.record), expected);
}

TEST(ResponseStatus, UnparsableAnswerHasNoStatus)
{
    int32_t result = 0;
    // A bare "<quilresponse/>" fails with QUERY_XML_ERROR, yet a tree is still returned, since the
    // status read on it succeeds.
    Tree tree = parse("<?xml version=\"1.0\"?><quilresponse/>", &result);
    ASSERT_EQ(result, QUERY_XML_ERROR);
    EXPECT_EQ(queryIsSuccess(tree.get()), 0);
    Status s;
    ASSERT_EQ(queryGetStatus(tree.get(), &s.record), QUERY_OK);
    // With nothing readable, status is 0, errorCode is 21 and no record strings are filled.
    EXPECT_EQ(s.record.status, 0);
    EXPECT_EQ(s.record.errorCode, 21);
    EXPECT_EQ(s.record.errorString, nullptr) << "the record of an unreadable answer is not read";
    // A null tree, a null record and a null release target are each refused with
    // QUERY_BAD_PARAMETER.
    EXPECT_EQ(queryGetStatus(nullptr, &s.record), QUERY_BAD_PARAMETER);
    EXPECT_EQ(queryGetStatus(tree.get(), nullptr), QUERY_BAD_PARAMETER);
    EXPECT_EQ(queryStatusRelease(nullptr), QUERY_BAD_PARAMETER);
}

TEST(ResponseStatus, BuiltInErrorAnswer)
{
    char *text = nullptr;
    // For client result -11, the built answer has the id NQICLIENT-11, the decryption texts and
    // the code ERRORDECRYPTIONFAILED under the library's namespace. The Text owner frees it.
    ASSERT_EQ(queryErrorAnswer(-11, &text), QUERY_OK);
    Text owned(text);
    EXPECT_EQ(std::string(text),
              "<?xml version=\"1.0\" encoding=\"UTF-8\" ?><quilresponse xmlns:quil=\"" +
                  std::string(QUERY_RESPONSE_NAMESPACE) +
                  "\"><action>UNKNOWN</action><response>ERROR</response><responsedata><error>"
                  "<errorid>NQICLIENT-11</errorid><errorstring>Decryption Failed</errorstring>"
                  "<errordescription>Failed to decrypt encrypted response. Check your "
                  "decryption keys are correct</errordescription>"
                  "<errorcode>ERRORDECRYPTIONFAILED</errorcode></error></responsedata>"
                  "</quilresponse>");
    EXPECT_EQ(queryErrorAnswer(-1, nullptr), QUERY_BAD_PARAMETER);

    struct Case {
        int32_t result;
        int32_t number;
    } cases[] = {{-11, 11}, {-1, 1}};
    for (const Case &c : cases) {
        char *built = nullptr;
        ASSERT_EQ(queryErrorAnswer(c.result, &built), QUERY_OK);
        int32_t parsed = -100;
        // parse takes its own copy of the text, so the built buffer can be freed straight after.
        Tree tree = parse(built, &parsed);
        std::free(built);
        ASSERT_EQ(parsed, QUERY_OK);
        EXPECT_EQ(queryIsSuccess(tree.get()), 0);
        Status s;
        ASSERT_EQ(queryGetStatus(tree.get(), &s.record), QUERY_OK);
        EXPECT_EQ(s.record.status, 2);
        EXPECT_EQ(s.record.errorNumber, c.number);
        EXPECT_EQ(s.record.errorCode, 21);
        EXPECT_STREQ(s.record.errorString, "Decryption Failed");
        EXPECT_STREQ(s.record.errorDescription,
                     "Failed to decrypt encrypted response. Check your decryption keys are "
                     "correct");
        // The action value is found by searching from the root, and it is UNKNOWN for these built
        // answers.
        EXPECT_EQ(valueOf(tree.get(), "action"), "UNKNOWN");
    }
}
