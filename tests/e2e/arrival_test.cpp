/* arrival_test.cpp - mail as the large mailbox providers receive it: every mail of a small road
 * DKIM-signed (RSA and Ed25519, straight and through the spool) and verified by an independent
 * verifier with a stubbed key lookup; HTML alternatives beside the text with hostile values
 * escaped and only web references linked; the headers of automatic and list mail; attachment
 * types read from the content. */
#include "road.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

using nlohmann::json;

namespace
{

const std::string kChecker = ALERT_SOURCE_DIR "/tests/e2e/check_arrival.py";
const char *const kHostileName = "<script>alert(\"x\")</script> & 'q'";
const char *const kHostileEscaped =
    "&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt; &amp; &apos;q&apos;";

// bob wants no attachment; mallory, whose name is hostile markup, wants every document.
json agents()
{
    return json::array({{{"username", "bob"},
                         {"email", "bob@example.org"},
                         {"name", "Bob Brandt"},
                         {"training", "alert ~[retrained]"},
                         {"fields", {{"TOPIC", "world"}}}},
                        {{"username", "mallory"},
                         {"email", "mallory@example.org"},
                         {"name", kHostileName},
                         {"training", "alert ~[retrained]"},
                         {"attachment", true},
                         {"fields", {{"TOPIC", "world"}}}}});
}

struct Document {
    std::string file; // served by searchsim; "" for a reference that is not a web link
    std::string title;
    std::string bytes; // the file's content
};

std::vector<Document> documents()
{
    std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x02\0\0\0", 29);
    std::string unknown;
    for (int i = 0; i < 512; i++)
        unknown += static_cast<char>((i * 151 + 7) % 256);
    std::string longTitle;
    while (longTitle.size() < 240)
        longTitle += "Gr\xc3\xbc\xc3\x9f"
                     "e aus K\xc3\xb6ln und ein langer Titel ";
    return {{"report.txt", "Quarterly <b>report</b> & \"more\"", "the report, plain text\n"},
            {"image.png", "A picture", png},
            {"data.bin", "Some data", unknown},
            {"", "Script reference", ""},
            {"long.txt", longTitle, "long\n"}};
}

struct Served {
    Road road;
    std::string documentsFile;
    std::string base; // the references' start
};

// searchsim with the agents and files above, the sink, and the documents file.
void serve(Served &s)
{
    Road &road = s.road;
    writeFile(road.dir.file("agents.json"), agents().dump());
    std::string docs = road.dir.file("docs");
    ASSERT_EQ(system(("mkdir -p '" + docs + "'").c_str()), 0);
    for (const Document &d : documents())
        if (!d.file.empty()) writeFile(docs + "/" + d.file, d.bytes);
    std::string why;
    ASSERT_TRUE(road.startSearch({"--agents", road.dir.file("agents.json"), "--docs", docs}, &why))
        << why;
    ASSERT_TRUE(road.startSink({}, &why)) << why;
    s.base = "http://127.0.0.1:" + std::to_string(road.search.port) + "/";
    std::string lines;
    for (const Document &d : documents())
        lines += json({{"reference", d.file.empty() ? "javascript:alert(1)" : s.base + d.file},
                       {"title", d.title},
                       {"content", "alert " + d.title},
                       {"fields", {{"CATEGORY", "world"}}}})
                     .dump() +
                 "\n";
    s.documentsFile = road.dir.file("documents.jsonl");
    writeFile(s.documentsFile, lines);
}

json readParts(const Road &road)
{
    std::string out;
    EXPECT_EQ(runTool("/usr/bin/python3", {kChecker, "parts", road.mailDirectory}, &out), 0) << out;
    return json::parse(out, nullptr, false);
}

bool isList(const json &mail)
{
    return mail["rcpt"].size() > 1;
}

} // namespace

// Without any of the new keys a mail is as before apart from Auto-Submitted: one text part,
// the written attachment type, no List-Id.
TEST(MailThatArrives, AutoSubmittedOnEveryMailAndNothingElseByDefault)
{
    Served s;
    ASSERT_NO_FATAL_FAILURE(serve(s));
    HostRun run = s.road.runHost(s.road.writeConfig(), {s.documentsFile});
    ASSERT_EQ(run.exitCode, 0) << run.output << run.log;
    json mails = readParts(s.road);
    ASSERT_TRUE(mails.is_array() && !mails.empty());
    for (const json &mail : mails) {
        SCOPED_TRACE(mail.dump());
        EXPECT_TRUE(mail["defects"].empty());
        EXPECT_EQ(mail["auto_submitted"], "auto-generated");
        EXPECT_TRUE(mail["list_id"].is_null());
        EXPECT_TRUE(mail["html"].is_null());
        if (!mail["attachment_type"].is_null()) {
            EXPECT_EQ(mail["attachment_type"], "application/octet-stream");
        }
    }
}

TEST(MailThatArrives, HtmlAlternativesEscapeEveryValueAndLinkOnlyWebReferences)
{
    Served s;
    ASSERT_NO_FATAL_FAILURE(serve(s));
    Road &road = s.road;
    writeFile(road.dir.file("alert.html"),
              "<html><body><p>Hello AGENTNAME (USERNAME)</p><p>ZNETITLE</p>"
              "<p>ZNEREFERENCE</p></body></html>\n");
    writeFile(road.dir.file("attached.html"),
              "<p>Attached for AGENTNAME: ZNETITLE, ZNEREFERENCE</p>\n");
    writeFile(road.dir.file("list.html"), "<p>AGENTCOUNT readers: ZNETITLE ZNEREFERENCE</p>\n");
    std::string config =
        road.writeConfig("HTMLTemplate=" + road.dir.file("alert.html") +
                         "\nATTACHMENTHTMLTemplate=" + road.dir.file("attached.html") +
                         "\nLISTHTMLTemplate=" + road.dir.file("list.html") +
                         "\nATTACHMENTTYPE=detect\nLISTIDDOMAIN=lists.example.org\n");
    HostRun run = road.runHost(config, {s.documentsFile});
    ASSERT_EQ(run.exitCode, 0) << run.output << run.log;
    json mails = readParts(road);
    ASSERT_TRUE(mails.is_array());
    // per document: bob's, mallory's (attached where the file came) and one list mail
    ASSERT_EQ(mails.size(), 3 * documents().size()) << mails.dump(1);

    std::map<std::string, std::string> attachmentTypes;
    int linked = 0, unlinked = 0;
    for (const json &mail : mails) {
        SCOPED_TRACE(mail.dump(1));
        EXPECT_TRUE(mail["defects"].empty());
        EXPECT_EQ(mail["auto_submitted"], "auto-generated");
        if (isList(mail))
            EXPECT_EQ(mail["list_id"], "<digest.lists.example.org>");
        else
            EXPECT_TRUE(mail["list_id"].is_null());
        ASSERT_TRUE(mail["plain"].is_string() && mail["html"].is_string());
        std::string html = mail["html"], plain = mail["plain"];
        bool attached = !mail["attachment_type"].is_null();
        std::vector<std::string> alternative = {"multipart/alternative", "text/plain", "text/html"};
        if (attached) alternative.insert(alternative.begin(), "multipart/mixed");
        std::vector<std::string> types(mail["types"].begin(),
                                       mail["types"].begin() + alternative.size());
        EXPECT_EQ(types, alternative);
        // hostile markup reaches the reader as text, never as markup or a script link
        EXPECT_EQ(html.find("<script"), std::string::npos);
        EXPECT_EQ(html.find("href=\"javascript"), std::string::npos);
        EXPECT_EQ(html.find("<b>"), std::string::npos);
        if (mail["rcpt"][0] == "mallory@example.org") {
            EXPECT_NE(html.find(kHostileEscaped), std::string::npos);
            EXPECT_NE(plain.find(kHostileName), std::string::npos);
        }
        if (plain.find("Quarterly") != std::string::npos) {
            EXPECT_NE(html.find("Quarterly &lt;b&gt;report&lt;/b&gt; &amp; &quot;more&quot;"),
                      std::string::npos);
        }
        if (plain.find("javascript:alert(1)") != std::string::npos) {
            EXPECT_NE(html.find("javascript:alert(1)"), std::string::npos);
            unlinked++;
        } else {
            EXPECT_NE(html.find("<a href=\"" + s.base), std::string::npos);
            linked++;
        }
        if (attached)
            attachmentTypes[html.substr(html.find(s.base) + s.base.size(), 8)] =
                mail["attachment_type"];
    }
    EXPECT_EQ(unlinked, 3);
    EXPECT_EQ(linked, 12);
    // the type comes from the content: text with its charset, a known binary, and bytes
    // nothing recognises
    EXPECT_EQ(attachmentTypes["report.t"], "text/plain; charset=us-ascii");
    EXPECT_EQ(attachmentTypes["image.pn"], "image/png");
    EXPECT_EQ(attachmentTypes["data.bin"], "application/octet-stream");
}

// Every mail signed with RSA and with Ed25519 verifies, a changed body does not; the Ed25519
// road goes through the spool first (no relay), so a flush sends the bytes signed before.
TEST(MailThatArrives, SignedMailsVerifyWithAnIndependentVerifier)
{
    struct Case {
        const char *name;
        std::vector<std::string> keyOptions;
        bool throughSpool;
    } cases[] = {
        {"rsa", {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"}, false},
        {"ed25519", {"-algorithm", "ed25519"}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Served s;
        ASSERT_NO_FATAL_FAILURE(serve(s));
        Road &road = s.road;
        std::string key = road.dir.file("dkim.pem"), pub = road.dir.file("dkim.der"), out;
        std::vector<std::string> generate = {"genpkey", "-out", key};
        generate.insert(generate.end(), c.keyOptions.begin(), c.keyOptions.end());
        ASSERT_EQ(runTool("/usr/bin/openssl", generate, &out), 0) << out;
        ASSERT_EQ(runTool("/usr/bin/openssl",
                          {"pkey", "-in", key, "-pubout", "-outform", "DER", "-out", pub}, &out),
                  0)
            << out;
        std::string keys = "DKIMDOMAIN=example.org\nDKIMSELECTOR=alerts2026\nDKIMKEYFILE=" + key +
                           "\nLISTIDDOMAIN=lists.example.org\n";
        if (c.throughSpool) {
            HostRun down =
                road.runHost(road.writeConfig(keys, {{"SMTPPORT", std::to_string(closedPort())}}),
                             {s.documentsFile});
            ASSERT_EQ(down.exitCode, 0) << down.output << down.log;
            ASSERT_TRUE(road.mails().empty());
            std::string spooled;
            for (const std::string &name : listFiles(road.dir.file("spool")))
                spooled += readFile(road.dir.file("spool") + "/" + name);
            EXPECT_GE(countOf(spooled, "DKIM-Signature: v=1; a=ed25519-sha256"), 10u);
            HostRun flush =
                road.runHost(road.writeConfig(keys), {}, {"--flush-spool", road.dir.file("spool")});
            ASSERT_EQ(flush.exitCode, 0) << flush.output << flush.log;
        } else {
            HostRun run = road.runHost(road.writeConfig(keys), {s.documentsFile});
            ASSERT_EQ(run.exitCode, 0) << run.output << run.log;
        }
        EXPECT_EQ(road.mails().size(), 3 * documents().size());
        std::vector<StoredMail> mails = road.mails();
        EXPECT_EQ(runTool("/usr/bin/python3", {kChecker, "dkim", road.mailDirectory, pub}, &out), 0)
            << out << (mails.empty() ? "" : mails[0].raw.substr(0, 2000));
    }
}
