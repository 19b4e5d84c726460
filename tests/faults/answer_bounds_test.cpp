// What one answer can make the module send, whatever a lying or faulty search server puts in
// it: hits past the MaxResults asked, an agent repeated, more mails than a document may build,
// and addresses or a sender that would add recipients, headers or ESMTP parameters. Each case
// counts the messages and recipients at a real SMTP peer and the lines that say why.
#include "module_fixture.h"

namespace
{
using searchtest::Agent;
using searchtest::successAnswer;

// An empty subclass: every test below reaches create, process, destroy, documentLines and
// alertTask through ModuleFixture.
class AnswerBounds : public faults::ModuleFixture
{
};

std::vector<Agent> numbered(int count, const std::string &prefix = "user")
{
    std::vector<Agent> agents;
    for (int i = 0; i < count; i++)
        agents.push_back(
            {prefix + std::to_string(i), prefix + std::to_string(i) + "@example.org", "A"});
    return agents;
}

// Identical copies of one agent; repeated(ann, 10) is the answer whose nine extra hits the first
// case expects to be dropped.
std::vector<Agent> repeated(const Agent &agent, int count)
{
    return std::vector<Agent>(count, agent);
}

// Takes a by value and appends b to that copy, so the caller's vector is left as it was and the
// order is a then b.
std::vector<Agent> joined(std::vector<Agent> a, const std::vector<Agent> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct BoundCase {
    const char *name;
    std::vector<Agent> hits;
    // Task keys passed to create beside the two ports; an empty map leaves every key at its
    // default.
    std::map<std::string, std::string> keys;
    int messages;     // at the peer
    int recipients;   // RCPT TO accepted over all messages
    const char *line; // a line of the processing slot that must be there; null: none needed
};

// Sums the RCPT TO lists of all messages: in list mode one message to four agents counts 4,
// otherwise each message adds 1.
int recipientCount(const peers::SmtpPeer &smtp)
{
    int n = 0;
    for (const std::vector<std::string> &r : smtp.recipients())
        n += (int)r.size();
    return n;
}

// The text as an XML element's content.
std::string escaped(const std::string &text)
{
    std::string out;
    for (char c : text)
        out += c == '<' ? "&lt;" : c == '>' ? "&gt;" : c == '&' ? "&amp;" : std::string(1, c);
    return out;
}

// Substring match, so an expected line may be a fragment such as "1 hits repeated" or a whole
// "5|...\n" line.
bool hasLine(const std::vector<std::string> &lines, const std::string &text)
{
    for (const std::string &line : lines)
        if (line.find(text) != std::string::npos) return true;
    return false;
}
} // namespace

TEST_F(AnswerBounds, AnAnswerNeverMailsMoreThanTheQueryAskedForOnce)
{
    const Agent ann{"ann", "ann@example.org", "A"};
    // Repeats are judged by user name, so two users sharing an address get two mails; with no name
    // the address is the agent. With MaxResults=5, 12 hits give 5 mails and 7 ignored; with a cap
    // of 3, 8 agents give 3 mails and 5 unmailed.
    const BoundCase cases[] = {
        {"the same hit ten times",
         repeated(ann, 10),
         {},
         1,
         1,
         "5|Warning, 9 hits repeated an agent of the same answer; each agent is mailed once.\n"},
        {"one user under two addresses",
         {ann, {"ann", "ann.other@example.org", "A"}},
         {},
         1,
         1,
         "1 hits repeated"},
        {"two users sharing an address", {ann, {"bob", "ann@example.org", "B"}}, {}, 2, 2, nullptr},
        {"no user name: the address is the agent",
         {{"", "x@example.org", "X"}, {"", "x@example.org", "X"}, {"", "y@example.org", "Y"}},
         {},
         2,
         2,
         "1 hits repeated"},
        {"12 hits to MaxResults=5",
         numbered(12),
         {{"Queryparameters", "MaxResults=5"}},
         5,
         5,
         "5|Warning, KOVAServer returned 7 hits past MaxResults=5; they are ignored.\n"},
        {"MaxResults in another letter case",
         numbered(4),
         {{"Queryparameters", "maxresults=3&x=1"}},
         3,
         3,
         "returned 1 hits past MaxResults=3"},
        {"8 agents to MAXIMUMMAILSPERDOCUMENT=3",
         numbered(8),
         {{"MAXIMUMMAILSPERDOCUMENT", "3"}},
         3,
         3,
         "5|Error, document reached MAXIMUMMAILSPERDOCUMENT=3; 5 more agents get no mail.\n"},
        {"list mode: repeats join the list once",
         joined(repeated(ann, 10), numbered(3)),
         {{"SENDTOLIST", "on"}},
         1,
         4,
         "9 hits repeated"},
        {"list mode is not held by the mail cap",
         numbered(6),
         {{"SENDTOLIST", "on"}, {"MAXIMUMMAILSPERDOCUMENT", "1"}},
         1,
         6,
         nullptr},
    };
    for (const BoundCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh search server, SMTP peer and module for each case, and destroy at the end, so no
        // answer, count or session carries into the next case.
        searchtest::SearchServer search;
        search.answer(successAnswer(c.hits));
        peers::SmtpPeer smtp;
        ASSERT_EQ(create(search.port(), smtp.port(), c.keys), 0);
        process();
        EXPECT_EQ((int)smtp.messages().size(), c.messages);
        EXPECT_EQ(recipientCount(smtp), c.recipients);
        // A null line means no particular line is required; on failure every document line is
        // printed.
        if (c.line != nullptr) {
            EXPECT_TRUE(hasLine(documentLines(), c.line))
                << ::testing::PrintToString(documentLines());
        }
        // The accepted-mail counter must match the messages the peer got, so list mode expects 1
        // even with 4 or 6 recipients.
        EXPECT_EQ(alertTask()->mailsAccepted, c.messages);
        destroy();
    }
}

// An address from the answer, or the sender, that is not one plain mailbox is never split into
// recipients or parameters: the agent is skipped with a line naming it, the others are mailed.
TEST_F(AnswerBounds, AddressesThatAreNotPlainMailboxesAreSkipped)
{
    const Agent good{"good", "good@example.org", "G"};
    const std::string addresses[] = {
        "<a7@example.org> SIZE=1 NOTIFY=SUCCESS,FAILURE ORCPT=rfc822;evil7@evil.org",
        "a8@example.org, evil8@evil.org",
        "a9@example.org evil9@evil.org",
        "<a10@example.org>",
        "\"quoted name\"@example.org",
        "Ann <a11@example.org>",
        "a12@",
        "@example.org",
        "a13@@example.org",
        "a14..dots@example.org",
        "a15@example..org",
        "a16@-example.org",
        std::string(65, 'l') + "@example.org",
        "a17@" + std::string(250, 'd') + ".org",
    };
    for (const std::string &bad : addresses) {
        // Each bad address is tried in both modes, since list mode puts every agent into one
        // message and the other mode sends one message per agent.
        for (const char *list : {"off", "on"}) {
            SCOPED_TRACE(bad + " list " + list);
            searchtest::SearchServer search;
            // Escaped so the bad text reaches the module as the address element's content instead
            // of breaking the answer's XML.
            search.answer(successAnswer({{"bad", escaped(bad), "B"}, good}));
            peers::SmtpPeer smtp;
            ASSERT_EQ(create(search.port(), smtp.port(), {{"SENDTOLIST", list}}), 0);
            process();
            // Only good is mailed, once, in angle brackets; the bad agent adds no recipient in
            // either mode.
            EXPECT_EQ(smtp.recipients(),
                      std::vector<std::vector<std::string>>{{"<good@example.org>"}});
            EXPECT_EQ(countStartingWith(
                          "Warning, email address refused for user bad: not a plain mail address."),
                      1);
            // No connection's transcript may hold "evil", so no part of a bad address reached the
            // peer as a recipient or an ESMTP parameter.
            for (int i = 0; i < smtp.connections(); i++)
                EXPECT_EQ(smtp.transcript(i).find("evil"), std::string::npos) << smtp.transcript(i);
            destroy();
        }
    }
}

TEST_F(AnswerBounds, PlainMailboxesOfEveryShapeAreMailed)
{
    // Valid shapes: apostrophe and plus, dots, hyphen and underscore with a subdomain, an address
    // literal, a dotless domain, and non-ASCII UTF-8 bytes in the local part.
    const std::string addresses[] = {
        "o'brien+tag@example.org", "a.b-c_d@sub.example.org",          "x@[127.0.0.1]",
        "root@localhost",          "J\xc3\xa9r\xc3\xb4me@example.org",
    };
    for (const std::string &address : addresses) {
        SCOPED_TRACE(address);
        searchtest::SearchServer search;
        search.answer(successAnswer({{"who", address, "W"}}));
        peers::SmtpPeer smtp;
        ASSERT_EQ(create(search.port(), smtp.port()), 0);
        process();
        // Each address must reach the peer unchanged inside angle brackets.
        EXPECT_EQ(smtp.recipients(), std::vector<std::vector<std::string>>{{"<" + address + ">"}});
        destroy();
    }
}

TEST_F(AnswerBounds, ASenderThatIsNotAPlainMailboxSendsNothing)
{
    searchtest::SearchServer search;
    search.answer(successAnswer({{"ann", "ann@example.org", "A"}}));
    peers::SmtpPeer smtp;
    // The sender carries a trailing NOTIFY parameter, so no mail is created and no SMTP connection
    // is opened at all.
    ASSERT_EQ(
        create(search.port(), smtp.port(), {{"SMTPSENDFROM", "alerts@example.org NOTIFY=NEVER"}}),
        0);
    process();
    EXPECT_EQ(smtp.connections(), 0);
    EXPECT_EQ(countStartingWith("Error, alert mail for user ann not created: SMTPSENDFROM is not "
                                "a plain mail address."),
              1);
}

// A subject that could not fit the 998 characters of a header line is cut with a line; what is
// left is folded at its blanks so that no header line passes 78 characters.
TEST_F(AnswerBounds, LongSubjectsAreFoldedAndCut)
{
    std::string words;
    // Appends "wordN " pieces with N the length so far modulo 97, past 5050 characters: far beyond
    // 998, with blanks to fold at.
    while (words.size() < 5050)
        words += "word" + std::to_string(words.size() % 97) + " ";
    searchtest::SearchServer search;
    search.answer(successAnswer({{words, "ann@example.org", "A"}}));
    peers::SmtpPeer smtp;
    // SMTPSUBJECT=USERNAME makes the long user name the subject.
    ASSERT_EQ(create(search.port(), smtp.port(), {{"SMTPSUBJECT", "USERNAME"}}), 0);
    process();
    ASSERT_EQ(smtp.messages().size(), 1u);
    const std::string message = smtp.messages()[0];
    // Header block only: everything before the first blank line.
    std::string head = message.substr(0, message.find("\r\n\r\n"));
    std::string subject;
    bool inSubject = false;
    // Walks each CRLF-ended line; the <= also checks a last line with no CRLF, and every header
    // line must stay within 78.
    for (size_t start = 0; start <= head.size();) {
        size_t end = head.find("\r\n", start);
        if (end == std::string::npos) end = head.size();
        std::string line = head.substr(start, end - start);
        EXPECT_LE(line.size(), 78u) << line;
        // Unfolds the subject: text after the 9 characters of "Subject: " plus each following line
        // starting with a blank, kept with that blank, since folding only inserts CRLF before a
        // blank.
        if (line.rfind("Subject: ", 0) == 0) {
            inSubject = true;
            subject = line.substr(9);
        } else if (inSubject && !line.empty() && line[0] == ' ') {
            subject += line;
        } else {
            inSubject = false;
        }
        start = end + 2;
    }
    // 989 is 998 minus the 9 characters of "Subject: "; trailing blanks are trimmed on both sides
    // because the cut may fall on a blank.
    std::string expected = words.substr(0, 989);
    while (!expected.empty() && expected.back() == ' ')
        expected.pop_back();
    while (!subject.empty() && subject.back() == ' ')
        subject.pop_back();
    EXPECT_EQ(subject, expected);
    // Exactly one warning names the cut subject.
    EXPECT_EQ(countStartingWith("Warning, subject of the alert mail for user "), 1);
}
