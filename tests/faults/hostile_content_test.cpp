// Hostile content from the document and from the search server's agent records: line breaks,
// NUL bytes, long lines, quotes and bytes that are no UTF-8 reach the mails without adding a
// header or an SMTP command; reference names never reach outside the working directory; and
// placeholders that arrive inside values are filled in the written order and no further.
#include "module_fixture.h"
#include "mail/smtp_engine.h"

#include <algorithm>
#include <dirent.h>
#include <stdio.h>
#include <sys/stat.h>

namespace
{
using searchtest::Agent;
using searchtest::successAnswer;

// Empty subclass that gives these tests their own name; the title, reference and content buffers,
// the host log, create() and process() all come from faults::ModuleFixture.
class HostileContent : public faults::ModuleFixture
{
};

// The header block of a message (up to the first empty line), one entry per line.
std::vector<std::string> headerLines(const std::string &message)
{
    // Reads CRLF-ended lines and stops at the first empty one, so "A: 1\r\nB: 2\r\n\r\nbody" gives
    // {"A: 1", "B: 2"}. A last line with no CRLF is dropped.
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < message.size()) {
        size_t end = message.find("\r\n", start);
        if (end == std::string::npos || end == start) break;
        lines.push_back(message.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

// Commands the client sent outside the message data.
std::vector<std::string> commands(const std::string &transcript)
{
    // Transcript lines start with "S: " or "C: ". After a server 354 reply, client lines are
    // message data until a line holding only ".", and they are not reported as commands.
    std::vector<std::string> out;
    bool inData = false;
    size_t start = 0;
    while (start < transcript.size()) {
        size_t end = transcript.find('\n', start);
        if (end == std::string::npos) end = transcript.size();
        std::string line = transcript.substr(start, end - start);
        start = end + 1;
        // The 354 check runs before the "C: " filter because the line that opens data mode is a
        // server line.
        if (line.rfind("S: 354", 0) == 0) inData = true;
        if (line.rfind("C: ", 0) != 0) continue;
        std::string text = line.substr(3);
        // Splitting on '\n' leaves the CR of each CRLF at the end, so it is stripped before
        // comparing with ".".
        while (!text.empty() && (text.back() == '\r'))
            text.pop_back();
        if (inData) {
            // The closing dot belongs to the data, so it is dropped too.
            if (text == ".") inData = false;
            continue;
        }
        out.push_back(text);
    }
    return out;
}

// Names are sorted so that two listings compare equal whatever order readdir returns them in. A
// directory that cannot be opened gives an empty list.
std::vector<std::string> listDirectory(const std::string &path)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(path.c_str())) {
        while (dirent *e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}
} // namespace

TEST_F(HostileContent, LineBreaksAndOddBytesAddNoHeaderAndNoCommand)
{
    // The title carries CRLF, a bare LF, quotes and bytes that are not valid UTF-8, any of which
    // could start a new header line.
    snprintf(title, sizeof title,
             "Oil\r\nBcc: evil@evil.org\r\nX-Evil: title\n\xff\xfe caf\xe9 \"q\"");
    snprintf(reference, sizeof reference,
             "http://docs.example.org/x\r\n.\r\nRCPT TO:<evil@evil.org>\r\n");
    // The content mixes bare LF, CRLF, a lone CR and lines holding only a dot, which could end the
    // DATA section early.
    snprintf(content, sizeof content,
             "line\n.\nMAIL FROM:<evil@evil.org>\r\n.\r\nQUIT\r\nlone\rcr\r.\rend");
    const std::string longLine(100 * 1024, 'L');
    searchtest::SearchServer search;
    // The agent records use XML character references (&#13;&#10; for CR LF, &#9; for tab). The
    // breaks only appear after the answer is decoded, so decoding must happen before any check.
    search.answer(
        successAnswer({{"ann&#13;&#10;Bcc: evil@evil.org&#13;&#10;X-Evil: user", "ann@example.org",
                        "&quot;A&quot; &lt;evil@evil.org&gt;&#13;&#10;.&#13;&#10;DATA",
                        longLine + "&#10;.&#10;RSET"},
                       {"eve", "eve@example.org&#13;&#10;RCPT TO:&lt;evil@evil.org&gt;", "E"},
                       {"lf", "lf@example.org&#10;X-Evil: address", "F"},
                       {"tab", "tab@example.org&#9;x", "T"},
                       {"quoted", "&quot;q u&quot;@example.org", "Q"},
                       {"long", std::string(10 * 1024, 'a') + "@example.org", "L"}}));
    peers::SmtpPeer smtp;
    ASSERT_EQ(create(search.port(), smtp.port()), 0);
    process();
    // The addresses of eve, lf and tab hold a line break or tab once decoded. Each must be refused
    // with exactly one warning.
    for (const char *user : {"eve", "lf", "tab"})
        EXPECT_EQ(host.countLogged(std::string("Warning, email address refused for user ") + user +
                                   ".\n"),
                  1)
            << user;
    // every message arrived whole, with its own envelope only
    for (int i = 0; i < smtp.connections(); i++) {
        // Every client command outside DATA must start with a known verb and carry no "evil" text.
        // A smuggled RCPT, RSET or MAIL would fail one of these two checks.
        for (const std::string &command : commands(smtp.transcript(i))) {
            EXPECT_EQ(command.find("evil"), std::string::npos) << command;
            bool known = false;
            for (const char *verb : {"HELO ", "EHLO ", "MAIL FROM:", "RCPT TO:", "DATA", "QUIT"})
                known = known || command.rfind(verb, 0) == 0;
            EXPECT_TRUE(known) << command.substr(0, 80);
        }
    }
    // Ann's address itself is clean, so she still gets exactly one mail even though every other
    // field of her record is hostile.
    EXPECT_EQ(messagesTo(smtp, "ann@example.org"), 1);
    // a blank, even quoted, and a local part past 64 characters are no plain mailbox
    for (const char *user : {"quoted", "long"})
        EXPECT_EQ(host.countLogged(std::string("Warning, email address refused for user ") + user +
                                   ": not a plain mail address.\n"),
                  1)
            << user;
    // The other five users are all refused, so ann's is the only message.
    EXPECT_EQ(smtp.messages().size(), 1u);
    for (const std::string &message : smtp.messages()) {
        for (const std::string &header : headerLines(message)) {
            EXPECT_NE(header.rfind("Bcc:", 0), 0u) << header;
            EXPECT_NE(header.rfind("X-Evil", 0), 0u) << header;
        }
        // no line of the data is a lone dot, and no bare CR or LF goes out
        for (size_t at = message.find('\n'); at != std::string::npos;
             at = message.find('\n', at + 1))
            EXPECT_EQ(message[at - 1], '\r');
        // Together with the LF loop above, this means every line break that goes out is a CRLF
        // pair.
        for (size_t at = message.find('\r'); at != std::string::npos;
             at = message.find('\r', at + 1))
            EXPECT_EQ(message[at + 1], '\n');
        // A lone-dot line would end DATA at that point, so a data line holding only a dot must
        // reach the peer changed.
        EXPECT_EQ(message.find("\r\n.\r\n"), std::string::npos);
    }
}

TEST_F(HostileContent, NulBytesInTheAnswerEndTheCallWithoutACrash)
{
    std::string answer = successAnswer({{"ann", "ann@example.org", "A"}});
    // The length 3 keeps the NUL byte inside the string; it lands before the first </NAME>.
    answer.insert(answer.find("</NAME>"), std::string("x\0y", 3));
    // A raw TcpPeer sends the bytes unaltered. The HTTP/1.0 answer has no length and ends when the
    // connection closes.
    peers::TcpPeer search([&](peers::PeerConnection &c) {
        c.readHttpRequest();
        c.send("HTTP/1.0 200 OK\r\n\r\n" + answer);
        c.close();
    });
    peers::SmtpPeer smtp;
    ASSERT_EQ(create(search.port(), smtp.port()), 0);
    process();
    // Either one mail or none is accepted. The test only asks that the call survives and the
    // document still has lines afterwards.
    EXPECT_LE(messagesTo(smtp, "ann@example.org"), 1);
    ASSERT_FALSE(documentLines().empty());
}

TEST_F(HostileContent, PlaceholdersInsideValuesAreFilledInTheWrittenOrderOnly)
{
    // The title is made only of placeholder names, to show that placeholders arriving inside a
    // value are not filled again.
    snprintf(title, sizeof title, "RESULTWEIGHT USERNAME AGENTNAME");
    snprintf(content, sizeof content, "body-ZNETITLE");
    std::string manyWords;
    for (int i = 0; i < 1000; i++)
        manyWords += "ZNECONTENT";
    searchtest::SearchServer search;
    // Ann's name and third field are themselves placeholders. Bob's name is 1000 copies of the
    // 10-byte word ZNECONTENT.
    search.answer(successAnswer(
        {{"ZNECONTENT", "ann@example.org", "ZNEREFERENCE"}, {manyWords, "bob@example.org", "B"}}));
    peers::SmtpPeer smtp;
    ASSERT_EQ(create(search.port(), smtp.port(), {{"SMTPSUBJECT", "S: USERNAME ZNETITLE"}}), 0);
    process();
    ASSERT_EQ(smtp.messages().size(), 2u);
    // recipients()[0][0] is the first recipient of the first connection, which tells which of the
    // two messages is ann's.
    std::string ann =
        messagesTo(smtp, "ann@example.org") && smtp.recipients()[0][0] == "<ann@example.org>"
            ? smtp.messages()[0]
            : smtp.messages()[1];
    // USERNAME first (brings ZNECONTENT), AGENTNAME (brings ZNEREFERENCE, filled next), then the
    // title, whose words of earlier placeholders stay, then ZNECONTENT and RESULTWEIGHT; the
    // body is wrapped, so compare with single blanks
    std::string flat;
    // Each run of blanks, CRs and LFs becomes a single blank and leading ones are dropped, so the
    // wrapping of the body does not affect the search below.
    for (char ch : ann) {
        bool blank = ch == ' ' || ch == '\r' || ch == '\n';
        if (!blank)
            flat += ch;
        else if (!flat.empty() && flat.back() != ' ')
            flat += ' ';
    }
    // ZNECONTENT from ann's name became the content, whose own ZNETITLE stays because the title's
    // turn had already passed. USERNAME and AGENTNAME brought in by the title stay as written.
    EXPECT_NE(flat.find("Dear body-ZNETITLE (http://docs.example.org/news/oil.html): 90 USERNAME "
                        "AGENTNAME at"),
              std::string::npos)
        << ann;
    std::string bob = ann == smtp.messages()[0] ? smtp.messages()[1] : smtp.messages()[0];
    EXPECT_EQ(smtp.messages().size(), 2u);
    // The name's 1000 words are filled once each. Filling the inserted text again and again would
    // push bob's message past this bound.
    EXPECT_LT(bob.size(), 40000u) << "each inserted word is filled once, not again and again";
    // In the subject, the ZNECONTENT brought in by the name and the title's words stay as they
    // came.
    EXPECT_NE(ann.find("Subject: S: ZNECONTENT RESULTWEIGHT USERNAME AGENTNAME"), std::string::npos)
        << ann;
}

TEST_F(HostileContent, ReferenceNamesStayInsideTheWorkingDirectory)
{
    peers::TcpPeer web([](peers::PeerConnection &c) {
        c.readHttpRequest();
        c.send("HTTP/1.0 200 OK\r\n\r\nhostile download");
        c.close();
    });
    // This directory lies outside the working directory. Its listing must stay {"victim.txt"}
    // throughout.
    const std::string outside = peers::makeTempDirectory("alert-outside");
    ASSERT_FALSE(outside.empty());
    fileWriteAll((outside + "/victim.txt").c_str(), "keep", 4);
    // link.pdf points at the victim, and dangling.pdf points at a file not yet there, so writing
    // through either link would change or create a file outside.
    ASSERT_EQ(symlink((outside + "/victim.txt").c_str(), "link.pdf"), 0);
    ASSERT_EQ(symlink((outside + "/created.txt").c_str(), "dangling.pdf"), 0);
    fileWriteAll("existing.pdf", "mine", 4);
    const std::string base = "http://127.0.0.1:" + std::to_string(web.port());
    // This is the last path part of the outside directory, used to build references that climb out
    // through "..".
    const std::string relative = outside.substr(outside.rfind('/') + 1);
    // fetched tells whether the reference should reach the web peer at all.
    struct Case {
        std::string reference;
        bool fetched;
    } cases[] = {
        {base + "/a/..%2f..%2f" + relative + "%2fvictim.txt", true}, // stays one literal name
        {base + "/a/..\\..\\" + relative + "\\victim.txt", false},
        {base + "/a/..", false},
        {base + "/a/.", false},
        {base + "/../../" + relative + "/", false},
        {base + "/link.pdf", true},
        {base + "/dangling.pdf", true},
        {base + "/existing.pdf", true},
        {base + "/x\r\n/evil.pdf", false},
        {base + "/" + std::string(5000, 'n') + ".pdf", true},
        {base + "/get?file=../../" + relative + "/created.txt", true},
    };
    searchtest::SearchServer search;
    search.answer(
        successAnswer({{"ann", "ann@example.org", "A", "t", "<attachment>on</attachment>"}}));
    peers::SmtpPeer smtp;
    ASSERT_EQ(create(search.port(), smtp.port(), {{"ATTACHFILEFROMREFERENCE", "on"}}), 0);
    const std::vector<std::string> before = listDirectory(".");
    int fetches = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reference.substr(0, 120));
        // The reference is cut to the fixture buffer, so the 5000-character name may arrive
        // shortened.
        snprintf(reference, sizeof reference, "%s",
                 c.reference.substr(0, sizeof reference - 1).c_str());
        process();
        // The bool adds 0 or 1, so fetches is the running count the web peer should have accepted.
        fetches += c.fetched;
        EXPECT_EQ(web.accepted(), fetches);
        // The call's download is removed afterwards, and the links and existing.pdf must be
        // neither replaced nor followed.
        EXPECT_EQ(listDirectory("."), before)
            << "only the call's own download may appear, and it goes";
        EXPECT_EQ(listDirectory(outside), std::vector<std::string>{"victim.txt"});
    }
    char *kept = nullptr;
    EXPECT_EQ(fileReadAll((outside + "/victim.txt").c_str(), &kept), 4);
    EXPECT_STREQ(kept, "keep");
    free(kept);
    EXPECT_EQ(fileReadAll("existing.pdf", &kept), 4);
    EXPECT_STREQ(kept, "mine");
    free(kept);
    // Every case, refused references included, still sends its one mail.
    EXPECT_EQ(smtp.messages().size(), sizeof cases / sizeof cases[0]) << "every mail still goes";
    peers::removeTree(outside);
}

TEST_F(HostileContent, ValuesHoldingTheirOwnPlaceholderAreFilledOnce)
{
    snprintf(title, sizeof title, "ZNETITLE and ZNETITLE");
    snprintf(content, sizeof content, "ZNECONTENTZNECONTENT");
    searchtest::SearchServer search;
    // The name holds its own placeholder twice, and the third field holds AGENTNAME.
    search.answer(successAnswer({{"USERNAME-USERNAME", "ann@example.org", "AGENTNAME"}}));
    peers::SmtpPeer smtp;
    ASSERT_EQ(create(search.port(), smtp.port(), {{"SMTPSUBJECT", "USERNAME ZNETITLE"}}), 0);
    process();
    ASSERT_EQ(smtp.messages().size(), 1u);
    const std::string message = smtp.messages()[0];
    // USERNAME and ZNETITLE are each filled once, so the copies inside the values stay literal.
    EXPECT_NE(message.find("Subject: USERNAME-USERNAME ZNETITLE and ZNETITLE\r\n"),
              std::string::npos)
        << message;
    EXPECT_NE(message.find("Dear USERNAME-USERNAME (AGENTNAME): ZNETITLE and ZNETITLE"),
              std::string::npos)
        << message;
    EXPECT_NE(message.find("\r\nZNECONTENTZNECONTENT\r\n"), std::string::npos) << message;
}

// The attachment is encoded through a work file of a fresh name of its own; files and links
// named after the download plus ".base64", there before the document came, are neither
// replaced nor written through.
TEST_F(HostileContent, EncodingWorkFileNeverReplacesAFileOrFollowsALink)
{
    peers::TcpPeer web([](peers::PeerConnection &c) {
        c.readHttpRequest();
        c.send("HTTP/1.0 200 OK\r\n\r\nhostile download");
        c.close();
    });
    const std::string outside = peers::makeTempDirectory("alert-outside");
    ASSERT_FALSE(outside.empty());
    fileWriteAll((outside + "/victim.txt").c_str(), "keep", 4);
    // These files and links carry the work-file names that the three downloads would suggest.
    fileWriteAll("kept.pdf.base64", "mine", 4);
    ASSERT_EQ(symlink((outside + "/victim.txt").c_str(), "link.pdf.base64"), 0);
    ASSERT_EQ(symlink((outside + "/created.txt").c_str(), "dangling.pdf.base64"), 0);
    searchtest::SearchServer search;
    search.answer(successAnswer({{"ann", "ann@example.org", "A", "t", "<attachment>on</attachment>"}}));
    peers::SmtpPeer smtp;
    ASSERT_EQ(create(search.port(), smtp.port(), {{"ATTACHFILEFROMREFERENCE", "on"}}), 0);
    for (const char *name : {"kept.pdf", "link.pdf", "dangling.pdf"}) {
        SCOPED_TRACE(name);
        snprintf(reference, sizeof reference, "http://127.0.0.1:%d/%s", web.port(), name);
        process();
        // fileExists gives -1 once the downloaded file is gone.
        EXPECT_EQ(fileExists(name), -1) << "the download is removed";
    }
    char *kept = nullptr;
    EXPECT_EQ(fileReadAll("kept.pdf.base64", &kept), 4);
    EXPECT_STREQ(kept, "mine");
    free(kept);
    EXPECT_EQ(fileReadAll((outside + "/victim.txt").c_str(), &kept), 4);
    EXPECT_STREQ(kept, "keep");
    free(kept);
    // Nothing was created through the dangling link, and the victim kept its content.
    EXPECT_EQ(listDirectory(outside), std::vector<std::string>{"victim.txt"});
    EXPECT_EQ(smtp.messages().size(), 3u) << "the mails still go";
    peers::removeTree(outside);
}
