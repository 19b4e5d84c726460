// render_test.cpp - the exact text a mail message renders into: header order, undisclosed
// recipients, wrapping per content type, attachments and their encodings, sending headers,
// header lines of a message's own, the HTML alternative beside the text, DKIM keys refused.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "mail/mail.h"
#include "mail/mail_internal.h"

namespace
{

const std::string kBoundary = "\n--QUILLON_BOUNDARY_MARKER_NUMBER\r\n";
const std::string kLastBoundary = "\n--QUILLON_BOUNDARY_MARKER_NUMBER--\r\n";
const std::string kSenders =
    "From: alerts@x.org\r\nSender: alerts@x.org\r\nReply-to: alerts@x.org\r\n";

struct Message {
    MailMessage *m = nullptr;
    Message(const char *to, const char *cc)
    {
        EXPECT_EQ(0, mailCreate(&m, 1, "alerts@x.org", to, cc, "smtp.x.org", 25, "host.x.org"));
    }
    ~Message() { mailFree(&m); }
    void subject(const char *text)
    {
        std::string copy = text;
        ASSERT_EQ(0, mailSetSubject(m, copy.data()));
    }
    std::string render()
    {
        char *out = nullptr;
        EXPECT_EQ(mailRender(m, &out), MAIL_OK);
        std::string s = out != nullptr ? out : "";
        free(out);
        return s;
    }
};

// A file in the test's working directory, removed again at the end.
struct TempFile {
    std::string path;
    TempFile(const std::string &name, const std::string &bytes) : path(name)
    {
        FILE *f = fopen(path.c_str(), "wb");
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
    }
    ~TempFile() { remove(path.c_str()); }
};

TEST(MailRender, PlainMailWithToAndCc)
{
    Message msg("ann@x.org, bob@x.org", "cat@x.org");
    msg.subject("New match");
    ASSERT_EQ(0, mailSetBody(msg.m, "Hello"));
    EXPECT_EQ("Subject: New match\r\n" + kSenders +
                  "To: ann@x.org, bob@x.org\r\nCc: cat@x.org\r\nContent-Type: text/plain\r\n"
                  "\r\nHello\r\n",
              msg.render());
    EXPECT_STREQ("text/plain", msg.m->contentType);
}

TEST(MailRender, HeaderVariants)
{
    struct Case {
        const char *to, *cc, *subject, *body, *encoding;
        std::string expected;
    } cases[] = {
        // Recipients only through the envelope: undisclosed, no Cc line.
        {nullptr, nullptr, "S", "B", nullptr,
         "Subject: S\r\n" + kSenders +
             "To: undisclosed-recipients:;\r\nContent-Type: text/plain\r\n\r\nB\r\n"},
        // Only cc: no To line at all.
        {nullptr, "cat@x.org", "S", "B", nullptr,
         "Subject: S\r\n" + kSenders + "Cc: cat@x.org\r\nContent-Type: text/plain\r\n\r\nB\r\n"},
        // Empty subject: no Subject line; empty body: nothing after the blank line.
        {"a@x.org", nullptr, "", "", "7BIT",
         kSenders + "To: a@x.org\r\nContent-Type: text/plain\r\n"
                    "Content-Transfer-Encoding: 7BIT\r\n\r\n"},
        // No subject at all: only the body, no header and no blank line.
        {"a@x.org", nullptr, nullptr, "just the body", nullptr, "just the body"},
        {"a@x.org", nullptr, nullptr, nullptr, nullptr, ""},
    };
    for (const Case &c : cases) {
        Message msg(c.to, c.cc);
        if (c.subject != nullptr) msg.subject(c.subject);
        if (c.body != nullptr) {
            ASSERT_EQ(0, mailSetBody(msg.m, c.body));
        }
        if (c.encoding != nullptr) {
            ASSERT_EQ(0, mailSetTransferEncoding(msg.m, c.encoding));
        }
        EXPECT_EQ(c.expected, msg.render());
    }
}

// 16 words of 4 letters and a blank: 80 bytes, so the window of 75 ends inside word 16.
const std::string kLongLine = [] {
    std::string s;
    for (int i = 0; i < 16; i++)
        s += "word ";
    s.pop_back();
    return s;
}();
const std::string kWrapped = kLongLine.substr(0, 74) + "\n" + kLongLine.substr(75);

TEST(MailRender, WrapsEveryTypeButHtmlWithoutParts)
{
    struct Case {
        const char *type;
        std::string body, expectedBody;
    } cases[] = {
        {nullptr, kLongLine, kWrapped},
        {"application/xml", kLongLine, kWrapped},
        {"text/html", kLongLine, kLongLine},
        {"TEXT/HTML", kLongLine, kLongLine},
        {nullptr, std::string(200, 'a'), std::string(200, 'a')},
    };
    for (const Case &c : cases) {
        Message msg("a@x.org", nullptr);
        msg.subject("S");
        ASSERT_EQ(0, mailSetBody(msg.m, c.body.c_str()));
        if (c.type != nullptr) {
            ASSERT_EQ(0, mailSetContentType(msg.m, c.type));
        }
        std::string text = msg.render();
        EXPECT_EQ("\r\n\r\n" + c.expectedBody + "\r\n", text.substr(text.find("\r\n\r\n")))
            << (c.type ? c.type : "default");
        EXPECT_EQ(text, msg.render()); // a second run gives the same text
    }
}

// A wrapped body can wrap differently a second time (the windows do not restart at the line
// feeds the wrap wrote), so only the first rendering after the body was set may wrap it.
TEST(MailRender, LaterRunsKeepTheFirstWrap)
{
    const std::string body = "xampleon and on beyond the seventy-five column wrap limit of the pong "
                             "line that goes on and on beyond the seventy-fiv] column wrap limit "
                             "of the plain text body.";
    Message msg("a@x.org", nullptr);
    msg.subject("S");
    ASSERT_EQ(0, mailSetBody(msg.m, body.c_str()));
    std::string first = msg.render();
    EXPECT_NE(std::string::npos, first.find("limit of the plain\ntext body."));
    EXPECT_EQ(first, msg.render());
    EXPECT_EQ(first, msg.render());
    // A new body is wrapped again.
    ASSERT_EQ(0, mailSetBody(msg.m, body.c_str()));
    EXPECT_EQ(first, msg.render());
}

TEST(MailRender, WithPartsWrapsOnlyPlainText)
{
    TempFile file("render_wrap.txt", "x");
    for (const char *type : {"text/plain", "text/html", "application/xml"}) {
        Message msg("a@x.org", nullptr);
        msg.subject("S");
        ASSERT_EQ(0, mailSetBody(msg.m, kLongLine.c_str()));
        ASSERT_EQ(0, mailSetContentType(msg.m, type));
        ASSERT_EQ(0, mailAddAttachment(msg.m, file.path.c_str(), "a.txt", nullptr, nullptr));
        std::string expected = std::string(type) == "text/plain" ? kWrapped : kLongLine;
        EXPECT_NE(std::string::npos, msg.render().find(kBoundary + "Content-Type: " + type +
                                                       "\r\n\r\n" + expected + "\r\n" + kBoundary))
            << type;
    }
}

TEST(MailRender, TypicalAlertWithABase64Document)
{
    std::string bytes;
    for (int i = 0; i < 60; i++)
        bytes += static_cast<char>(i * 7);
    TempFile file("render_doc.bin", bytes);
    Message msg("ann@x.org", nullptr);
    msg.subject("Alert");
    ASSERT_EQ(0, mailSetBody(msg.m, "Body"));
    ASSERT_EQ(0, mailSetContentType(msg.m, "text/plain"));
    ASSERT_EQ(0, mailAddAttachment(msg.m, file.path.c_str(), file.path.c_str(),
                                   "application/octet-stream", "BASE64"));
    // 60 bytes: one line of 76 characters and one of 4, each ended by a bare line feed.
    std::string base64 =
        "AAcOFRwjKjE4P0ZNVFtiaXB3foWMk5qhqK+2vcTL0tng5+71/AMKERgfJi00O0JJUFdeZWxzeoGI\n"
        "j5ad\n";
    EXPECT_EQ("Subject: Alert\r\n" + kSenders +
                  "To: ann@x.org\r\n"
                  "Content-Type: multipart/mixed; boundary=\"QUILLON_BOUNDARY_MARKER_NUMBER\"\r\n" +
                  kBoundary + "Content-Type: text/plain\r\n\r\nBody\r\n" + kBoundary +
                  "Content-Disposition: attachment; filename=\"render_doc.bin\"\r\n"
                  "Subject: render_doc.bin\r\nTo: undisclosed-recipients:;\r\n"
                  "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: BASE64\r\n"
                  "\r\n" +
                  base64 + "\r\n\r\n" + kLastBoundary,
              msg.render());
}

TEST(MailRender, TwoAttachmentsUnnamedAndQuotedPrintable)
{
    TempFile first("render_one.txt", "a=b\n");
    TempFile second("render_two.txt", "plain\0hidden");
    Message msg(nullptr, nullptr);
    msg.subject("S");
    ASSERT_EQ(0, mailAddAttachment(msg.m, first.path.c_str(), nullptr, "", "quoted-printable"));
    ASSERT_EQ(0, mailAddAttachment(msg.m, second.path.c_str(), "", nullptr, nullptr));
    EXPECT_EQ("Subject: S\r\n" + kSenders +
                  "To: undisclosed-recipients:;\r\n"
                  "Content-Type: multipart/mixed; boundary=\"QUILLON_BOUNDARY_MARKER_NUMBER\"\r\n" +
                  kBoundary + "Content-Type: text/plain\r\n\r\n\r\n" + kBoundary +
                  "Content-Disposition: attachment; filename=\"render_one.txt\"\r\n"
                  "Subject: render_one.txt\r\nTo: undisclosed-recipients:;\r\n"
                  "Content-Type: text/plain\r\nContent-Transfer-Encoding: quoted-printable\r\n"
                  "\r\na=3Db\n\r\n\r\n" +
                  kBoundary +
                  "Content-Disposition: attachment; filename=\"render_two.txt\"\r\n"
                  "Subject: render_two.txt\r\nTo: undisclosed-recipients:;\r\n"
                  "Content-Type: text/plain\r\n\r\nplain\r\n\r\n" +
                  kLastBoundary,
              msg.render());
}

TEST(MailAttachment, UnreadableFileGivesAPartWithoutBody)
{
    Message msg("a@x.org", nullptr);
    ASSERT_EQ(0, mailAddAttachment(msg.m, "no/such/file.bin", "f.bin", nullptr, "BASE64"));
    ASSERT_EQ(1, msg.m->partCount);
    EXPECT_EQ(nullptr, msg.m->parts[0].message->body);
    EXPECT_STREQ("f.bin", msg.m->parts[0].name);
}

// Sets an environment variable for one scope and puts the old value back.
struct ScopedEnv {
    std::string name, old;
    bool had;
    ScopedEnv(const char *n, const std::string &value) : name(n)
    {
        const char *was = getenv(n);
        had = was != nullptr;
        if (had) old = was;
        setenv(n, value.c_str(), 1);
    }
    ~ScopedEnv()
    {
        if (had)
            setenv(name.c_str(), old.c_str(), 1);
        else
            unsetenv(name.c_str());
    }
};

// The base64 work file lives in the temporary folder: a working folder that is gone does not
// matter, and a temporary folder that is gone gives no part and the true cause (the work file
// and the system's reason), not "out of memory".
TEST(MailAttachment, Base64WorkFileIsMadeInTheTemporaryFolderAndItsFailureSaysWhy)
{
    char pattern[] = "/tmp/render-work-XXXXXX";
    const std::string folder = mkdtemp(pattern);
    const std::string file = folder + "/doc.bin";
    FILE *f = fopen(file.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fputs("abc", f);
    fclose(f);
    char *previous = getcwd(nullptr, 0);
    const std::string gone = folder + "/gone";
    ASSERT_EQ(0, mkdir(gone.c_str(), 0700));
    ASSERT_EQ(0, chdir(gone.c_str()));
    ASSERT_EQ(0, rmdir(gone.c_str()));
    {
        ScopedEnv tmp("TMPDIR", folder);
        Message msg("a@x.org", nullptr);
        char *problem = reinterpret_cast<char *>(1);
        EXPECT_EQ(0,
                  mailAddAttachmentWhy(msg.m, file.c_str(), "d.bin", nullptr, "BASE64", &problem));
        EXPECT_EQ(nullptr, problem);
        ASSERT_EQ(1, msg.m->partCount);
        EXPECT_STREQ("YWJj\n", msg.m->parts[0].message->body);
    }
    {
        ScopedEnv tmp("TMPDIR", gone);
        Message msg("a@x.org", nullptr);
        char *problem = nullptr;
        EXPECT_EQ(MAIL_EFILE,
                  mailAddAttachmentWhy(msg.m, file.c_str(), "d.bin", nullptr, "BASE64", &problem));
        ASSERT_NE(nullptr, problem);
        EXPECT_EQ("work file " + gone +
                      "/alert-base64-XXXXXX could not be made: No such file "
                      "or directory",
                  std::string(problem));
        free(problem);
        EXPECT_EQ(MAIL_EFILE, mailAddAttachment(msg.m, file.c_str(), "d.bin", nullptr, "BASE64"));
        EXPECT_EQ(0, msg.m->partCount) << "no attachment without its file's text";
    }
    ASSERT_EQ(0, chdir(previous));
    free(previous);
    remove(file.c_str());
    rmdir(folder.c_str());
}

TEST(MailAttachment, RefusesUnsafeNamesAndMissingArguments)
{
    TempFile file("render_name.txt", "x");
    Message msg("a@x.org", nullptr);
    EXPECT_EQ(-2, mailAddAttachment(msg.m, file.path.c_str(), "a\"b.txt", nullptr, nullptr));
    EXPECT_EQ(-2, mailAddAttachment(msg.m, file.path.c_str(), "a.txt\r\nBcc: x", nullptr, nullptr));
    EXPECT_EQ(-2, mailAddAttachment(msg.m, "evil\".txt", nullptr, nullptr, nullptr));
    EXPECT_EQ(-2, mailAddAttachment(msg.m, "", "a.txt", nullptr, nullptr));
    EXPECT_EQ(-2, mailAddAttachment(msg.m, nullptr, "a.txt", nullptr, nullptr));
    EXPECT_EQ(-2, mailAddAttachment(nullptr, file.path.c_str(), "a.txt", nullptr, nullptr));
    EXPECT_EQ(0, msg.m->partCount);
}

TEST(MailRender, SendingHeadersFollowReplyToAndStayOutOfParts)
{
    TempFile file("render_stamp.txt", "doc");
    Message msg("ann@x.org", nullptr);
    msg.subject("S");
    ASSERT_EQ(0, mailSetBody(msg.m, "B"));
    ASSERT_EQ(0, mailAddAttachment(msg.m, file.path.c_str(), "d.txt", nullptr, nullptr));
    MailStamp stamp{};
    stamp.when = 1796618297; // Mon, 07 Dec 2026 04:38:17 UTC
    snprintf(stamp.id, sizeof stamp.id, "fixed.1@host.x.org");
    char *out = nullptr;
    ASSERT_EQ(mailRenderStamped(msg.m, &out, &stamp), MAIL_OK);
    std::string text = out;
    free(out);
    EXPECT_EQ("Subject: S\r\n" + kSenders +
                  "Date: Mon, 07 Dec 2026 04:38:17 +0000\r\nMessage-ID: <fixed.1@host.x.org>\r\n"
                  "MIME-Version: 1.0\r\nTo: ann@x.org\r\n",
              text.substr(0, text.find("Content-Type")));
    EXPECT_EQ(text.find("Date: "), text.rfind("Date: "));
    EXPECT_EQ(text.find("MIME-Version"), text.rfind("MIME-Version"));
}

TEST(MailStamp, DefaultIdIsUniqueAndUsesTheGreetingHost)
{
    Message msg("a@x.org", nullptr);
    MailStamp a{}, b{};
    mailMakeStamp(msg.m, &a);
    mailMakeStamp(msg.m, &b);
    EXPECT_STRNE(a.id, b.id);
    EXPECT_NE(nullptr, strstr(a.id, "@host.x.org"));
    EXPECT_GT(a.when, 1700000000);
}

} // namespace

const std::string kOilHead = "Subject: Oil\r\nFrom: alerts@x.org\r\nSender: alerts@x.org\r\n"
                          "Reply-to: alerts@x.org\r\nTo: ann@x.org\r\n";
const std::string kAlternative =
    "Content-Type: multipart/alternative; boundary=\"QUILLON_ALTERNATIVE_PARTS\"\r\n"
    "\n--QUILLON_ALTERNATIVE_PARTS\r\n"
    "Content-Type: text/plain\r\n\r\nOil prices rose.\r\n"
    "\n--QUILLON_ALTERNATIVE_PARTS\r\n"
    "Content-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n"
    "\r\n<p>Oil prices rose =E2=80=93 a lot.</p>\n"
    "\n--QUILLON_ALTERNATIVE_PARTS--\r\n";

// A one-line mail to ann with the subject "Oil", for the renderings beyond the written fields.
static void oilMail(Message &msg)
{
    msg.subject("Oil");
    ASSERT_EQ(0, mailSetBody(msg.m, "Oil prices rose."));
}

TEST(MailAlternative, HeadersOfItsOwnFollowToAndUnsafeOnesAreRefused)
{
    Message msg("ann@x.org", nullptr);
    oilMail(msg);
    ASSERT_EQ(0, mailAddHeader(msg.m, "Auto-Submitted", "auto-generated"));
    ASSERT_EQ(0, mailAddHeader(msg.m, "List-Id", "<news.lists.x.org>"));
    struct Case {
        const char *name, *value;
    } refused[] = {{"Bcc", "eve@x.org\r\nX-Injected: 1"},
                   {"Bad Name", "v"},
                   {"Colon:", "v"},
                   {"", "v"},
                   {nullptr, "v"},
                   {"X", nullptr}};
    for (const Case &c : refused)
        EXPECT_EQ(MAIL_EPARAM, mailAddHeader(msg.m, c.name, c.value)) << (c.name ? c.name : "");
    EXPECT_EQ(msg.render(), kOilHead +
                                "Auto-Submitted: auto-generated\r\nList-Id: <news.lists.x.org>\r\n"
                                "Content-Type: text/plain\r\n\r\nOil prices rose.\r\n");
}

TEST(MailAlternative, HtmlBesideTheTextAloneAndWithAnAttachment)
{
    Message alone("ann@x.org", nullptr);
    oilMail(alone);
    ASSERT_EQ(0, mailSetHtmlBody(alone.m, "<p>Oil prices rose \xe2\x80\x93 a lot.</p>"));
    EXPECT_EQ(alone.render(), kOilHead + kAlternative);

    Message attached("ann@x.org", nullptr);
    oilMail(attached);
    ASSERT_EQ(0, mailSetHtmlBody(attached.m, "<p>Oil prices rose \xe2\x80\x93 a lot.</p>"));
    TempFile file("alternative-test.txt", "the file");
    ASSERT_EQ(0, mailAddAttachment(attached.m, file.path.c_str(), nullptr, "text/plain", nullptr));
    // the alternative is the first part of the mixed message, the file the second
    EXPECT_EQ(attached.render(),
              kOilHead +
                  "Content-Type: multipart/mixed; boundary=\"QUILLON_BOUNDARY_MARKER_NUMBER\"\r\n"
                  "\n--QUILLON_BOUNDARY_MARKER_NUMBER\r\n" +
                  kAlternative +
                  "\n--QUILLON_BOUNDARY_MARKER_NUMBER\r\n"
                  "Content-Disposition: attachment; filename=\"alternative-test.txt\"\r\n"
                  "Subject: alternative-test.txt\r\nTo: undisclosed-recipients:;\r\n"
                  "Content-Type: text/plain\r\n\r\nthe file\r\n\r\n"
                  "\n--QUILLON_BOUNDARY_MARKER_NUMBER--\r\n");

    // an HTML text that holds the alternative boundary moves it on
    Message forged("ann@x.org", nullptr);
    oilMail(forged);
    ASSERT_EQ(0, mailSetHtmlBody(forged.m, "--QUILLON_ALTERNATIVE_PARTS--"));
    std::string text = forged.render();
    EXPECT_NE(text.find("boundary=\"QUILLON_ALTERNATIVE_PARTS_"), std::string::npos) << text;
}

TEST(MailDkim, KeysThatCannotSignAreRefusedNamingTheFile)
{
    char *problem = nullptr;
    MailDkim *signer = nullptr;
    EXPECT_EQ(MAIL_EFILE, mailDkimLoad(&signer, "x.org", "s1", "/nonexistent/key.pem", &problem));
    ASSERT_NE(problem, nullptr);
    EXPECT_EQ(std::string(problem), "/nonexistent/key.pem cannot be read");
    free(problem);
    TempFile junk("not-a-key.pem",
                  "-----BEGIN PRIVATE KEY-----\nbm90IGEga2V5\n-----END PRIVATE KEY-----\n");
    EXPECT_EQ(MAIL_EFILE, mailDkimLoad(&signer, "x.org", "s1", junk.path.c_str(), &problem));
    ASSERT_NE(problem, nullptr);
    EXPECT_EQ(std::string(problem), "not-a-key.pem holds no unencrypted PEM private key");
    free(problem);
    EXPECT_EQ(MAIL_EPARAM, mailDkimLoad(&signer, "x.org;evil", "s1", "k.pem", nullptr));
    EXPECT_EQ(MAIL_EPARAM, mailDkimLoad(&signer, "x.org", "", "k.pem", nullptr));
    EXPECT_EQ(signer, nullptr);
    mailDkimFree(nullptr);
}
