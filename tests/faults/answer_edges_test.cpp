// Answers and documents at their edges, through the module with a scripted search server and
// SMTP peer: match counts a server made up, agent records without a name or an address, and
// documents that give the query nothing to ask.
#include "module_fixture.h"

#include <climits>

namespace
{
using searchtest::Agent;
using searchtest::successAnswer;

class AnswerEdges : public faults::ModuleFixture
{
};
} // namespace

// The counter follows the server's figure, yet a negative or huge one never turns it
// negative; the line shows the figure as the server sent it, and a figure above the records
// the answer holds (none here) says that MaxResults held the rest back.
TEST_F(AnswerEdges, MatchCountsBeyondReasonNeverWrapTheCounter)
{
    struct Case {
        std::vector<std::string> numhits; // one document each
        std::string lastLine;
        int32_t counter;
    } cases[] = {
        {{"2", "1"}, "5|Document matched 1 agent.\n", 3},
        {{"3", "-5"}, "5|Document matched -5 agents.\n", 3},
        {{"4294967295"}, "5|Document matched 4294967295 agents.\n", INT32_MAX},
        {{"2147483000", "1000"}, "5|Document matched 1000 agents.\n", INT32_MAX},
        {{"99999999999999999999"}, "5|Document matched 9223372036854775807 agents.\n", INT32_MAX},
    };
    searchtest::SearchServer search;
    peers::SmtpPeer smtp;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.lastLine);
        ASSERT_EQ(create(search.port(), smtp.port()), 0);
        for (const std::string &n : c.numhits) {
            std::string answer = successAnswer({});
            size_t at = answer.find("<quil:numhits>0<");
            ASSERT_NE(at, std::string::npos);
            answer.replace(at + 14, 1, n);
            search.answer(answer);
            host.clearLines();
            process();
        }
        std::vector<std::string> expected{c.lastLine};
        std::string figure = c.lastLine.substr(c.lastLine.find("matched ") + 8);
        figure = figure.substr(0, figure.find(' '));
        if (figure[0] != '-')
            expected.push_back("4|Warning, only 0 of " + figure +
                               " matching agents returned; MaxResults in Queryparameters "
                               "raises the limit.\n");
        EXPECT_EQ(documentLines(), expected);
        EXPECT_EQ(alertTask()->matches, c.counter);
        EXPECT_EQ(alertTask()->queryFailures, 0);
    }
}

// A record without a user name says so in words; thousands without an address give ten
// named lines and one count, and the agents that have an address are mailed all the same.
TEST_F(AnswerEdges, RecordsWithoutNameOrAddressAreSummarised)
{
    std::vector<Agent> agents = {{"", "", "Nameless"}};
    for (int i = 1; i <= 25; i++)
        agents.push_back({"user" + std::to_string(i), "", "N"});
    agents.push_back({"ann", "ann@example.org", "Ann"});
    searchtest::SearchServer search;
    search.answer(successAnswer(agents));
    peers::SmtpPeer smtp;
    ASSERT_EQ(create(search.port(), smtp.port()), 0);
    process();

    std::vector<std::string> expected = {
        "5|Document matched 27 agents.\n",
        "5|Warning, no email address set for user (no user name).\n",
    };
    for (int i = 1; i <= 9; i++)
        expected.push_back("5|Warning, no email address set for user user" + std::to_string(i) +
                           ".\n");
    expected.push_back("5|Creating Alert Mail for ann@example.org.\n");
    expected.push_back("5|Warning, no email address set for 16 more users.\n");
    expected.push_back("5|Sending emails.\n");
    EXPECT_EQ(documentLines(), expected);
    EXPECT_EQ(messagesTo(smtp, "ann@example.org"), 1);
}

// No field gives a value: nothing is asked, downloaded, counted or mailed, and the one line
// says why. The same holds for every other way a document can be empty: no content, content
// of blanks only, field values that are empty or blank.
TEST_F(AnswerEdges, DocumentWithoutAnyValueIsNotQueried)
{
    searchtest::SearchServer search;
    search.answer(successAnswer({{"ann", "ann@example.org", "Ann"}}));
    peers::SmtpPeer smtp;
    peers::TcpPeer web([](peers::PeerConnection &c) {
        c.readHttpRequest();
        c.send("HTTP/1.0 200 OK\r\n\r\nbody");
        c.close();
    });
    snprintf(reference, sizeof reference, "http://127.0.0.1:%d/doc.txt", web.port());
    host.recorder().fields.clear();
    ASSERT_EQ(create(search.port(), smtp.port(), {{"ATTACHFILEFROMREFERENCE", "on"}}), 0);
    process();
    EXPECT_EQ(documentLines(), std::vector<std::string>{"5|Error, No input for KOVAServer.\n"});
    EXPECT_TRUE(search.requests().empty());
    EXPECT_EQ(web.accepted(), 0);
    EXPECT_EQ(smtp.connections(), 0);
    EXPECT_EQ(alertTask()->queryFailures, 0);
    EXPECT_EQ(alertTask()->matches, 0);
    EXPECT_EQ(alertTask()->documentInputs, 1);

    const struct Case {
        const char *name;
        const char *content;
        std::vector<std::string> title; // the TITLE field's values; empty: none
    } cases[] = {
        {"no content", "", {}},
        {"blank content", " \t\r\n ", {}},
        {"empty field value", "", {""}},
        {"blank field value", "", {"  \n"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        snprintf(content, sizeof content, "%s", c.content);
        host.recorder().fields.clear();
        if (!c.title.empty()) host.recorder().fields["TITLE"] = c.title;
        ASSERT_EQ(create(search.port(), smtp.port(), {{"FIELDS", "TITLE,ZNECONTENT"}}), 0);
        host.clearLines();
        process();
        EXPECT_EQ(documentLines(), std::vector<std::string>{"5|Error, No input for KOVAServer.\n"});
        EXPECT_TRUE(search.requests().empty());
        EXPECT_EQ(smtp.connections(), 0);
        EXPECT_EQ(alertTask()->queryFailures, 0);
    }

    // one field with a value is enough to ask
    host.recorder().fields["TITLE"] = {"oil"};
    content[0] = '\0';
    ASSERT_EQ(create(search.port(), smtp.port(), {{"FIELDS", "TITLE,ZNECONTENT"}}), 0);
    process();
    ASSERT_EQ(search.requests().size(), 1u);
    EXPECT_EQ(messagesTo(smtp, "ann@example.org"), 1);
}
