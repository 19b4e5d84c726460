/* searchsim_test.cpp - the search-server simulator seen from a client: the answer shape,
 * the documented matching, GET, POST and multipart requests, error answers, character sets,
 * reference documents, injected faults, concurrent clients and stopping on a signal. */
#include "tool_process.h"
#include "query/exchange.h"
#include "query/query.h"

#include <csignal>
#include <expat.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef SEARCHSIM_PATH

namespace
{

// Four agent records shared by every test. ann carries two CATEGORY values and an attachment flag,
// cy has a TITLE field, and dee has only a user name and training. The expected hit lists below
// are worked out from exactly these trainings and fields.
constexpr const char *kAgents = R"([
  {"username": "ann", "email": "ann@example.org", "name": "Ann Café",
   "training": "~[ann] rivers floods weather", "attachment": true,
   "fields": {"CATEGORY": ["climate", "weather"]}},
  {"username": "bob", "email": "bob@example.org", "name": "Bob 日本",
   "training": "football weather", "attachment": false},
  {"username": "cy", "email": "cy@example.org", "name": "Cy & <Co>",
   "training": "cooking recipes", "fields": {"TITLE": "kitchen news"}},
  {"username": "dee", "training": "cooking football"}
])";

// An answer without a blank line after its head stays at these defaults: status 0 and empty head
// and body, which is also what a failed connection gives.
struct HttpAnswer {
    int status = 0;
    std::string head;
    std::string body;
};

HttpAnswer split(const std::string &raw)
{
    HttpAnswer answer;
    size_t end = raw.find("\r\n\r\n");
    if (end == std::string::npos) return answer;
    answer.head = raw.substr(0, end);
    answer.body = raw.substr(end + 4);
    if (raw.compare(0, 5, "HTTP/") == 0) answer.status = atoi(raw.c_str() + 9);
    return answer;
}

// Leaf elements of an answer in document order as "name=value", and the hits' user names.
struct Leaves {
    // Entries such as "NAME=Ann Café", in the order their elements close.
    std::vector<std::string> items;
    // Text of every USERNAME element, in order, kept even when empty, so it lists the hits as the
    // server ranked them.
    std::vector<std::string> users;
    // Names of the open elements, pushed at each start tag and popped at each end tag.
    std::vector<std::string> stack;
    // Character data gathered since the last start or end tag. An element that holds children
    // therefore sees only the text after its last child.
    std::string text;
    bool parsed = false;

    // Returns the first entry whose name matches in full, because the comparison includes the "=".
    // "NAME" therefore never picks up "USERNAME=ann", and ann's two CATEGORY values yield
    // "climate". "(absent)" is the marker the tests compare against.
    std::string value(const std::string &name) const
    {
        for (const std::string &item : items)
            if (item.compare(0, name.size() + 1, name + "=") == 0)
                return item.substr(name.size() + 1);
        return "(absent)";
    }
};

// Collects leaves with expat callbacks. The handlers are captureless lambdas, so they convert to
// the plain function pointers expat takes, and they reach the result through the user-data
// pointer.
Leaves parseXml(const std::string &xml)
{
    Leaves leaves;
    XML_Parser parser = XML_ParserCreate(nullptr);
    XML_SetUserData(parser, &leaves);
    XML_SetElementHandler(
        parser,
        [](void *data, const XML_Char *name, const XML_Char **) {
            // Clearing here makes a parent's text before a child element drop out of the parent's
            // value.
            auto *l = static_cast<Leaves *>(data);
            l->stack.push_back(name);
            l->text.clear();
        },
        [](void *data, const XML_Char *name) {
            auto *l = static_cast<Leaves *>(data);
            // Only trailing newlines are stripped, not other whitespace. After expat has decoded
            // entities, a value holding '<' is skipped: cy's "Cy & <Co>" never becomes a NAME
            // entry, while his USERNAME still does.
            if (!l->text.empty() || l->stack.back() == name) {
                std::string text = l->text;
                while (!text.empty() && (text.back() == '\n'))
                    text.pop_back();
                if (text.find('<') == std::string::npos && !text.empty())
                    l->items.push_back(std::string(name) + "=" + text);
                if (std::string(name) == "USERNAME") l->users.push_back(text);
            }
            l->stack.pop_back();
            l->text.clear();
        });
    XML_SetCharacterDataHandler(parser, [](void *data, const XML_Char *s, int length) {
        // Expat may deliver one text run in several calls, so the pieces are appended rather than
        // assigned.
        static_cast<Leaves *>(data)->text.append(s, static_cast<size_t>(length));
    });
    // The whole buffer goes in one call with the final flag set. parsed is false on any syntax
    // error, including truncation, though entries seen before the error stay in items.
    leaves.parsed = XML_Parse(parser, xml.data(), static_cast<int>(xml.size()), 1) == XML_STATUS_OK;
    XML_ParserFree(parser);
    return leaves;
}

// Percent-encodes every byte that is not a letter or digit, including spaces and each byte of a
// multibyte character. For example, "a b" becomes "a%20b", and é becomes "%C3%A9". Iterating as
// unsigned char keeps isalnum away from negative values.
std::string escapeText(const std::string &text)
{
    static const char *hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (isalnum(c)) {
            out.push_back(static_cast<char>(c));
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

class SearchSim : public ::testing::Test
{
  protected:
    // Scratch directory holding the agent file, the logs and the documents for one test.
    TempDir dir;
    // The running simulator; its port is where exchange() connects.
    ToolProcess sim;

    void start(std::vector<std::string> args = {})
    {
        // The agent file is rewritten on every start, so each test starts from kAgents. The
        // --agents pair is put first, ahead of the caller's options.
        writeFile(dir.file("agents.json"), kAgents);
        args.insert(args.begin(), {"--agents", dir.file("agents.json")});
        std::string why;
        ASSERT_TRUE(startTool(SEARCHSIM_PATH, args, dir, &sim, &why)) << why;
    }

    HttpAnswer exchange(const std::string &request)
    {
        // Each call opens its own connection and reads the reply to the end, so one request maps
        // to one HttpAnswer. A failed connect or send yields the all-default answer.
        LineClient client;
        if (!client.connectTo(sim.port) || !client.send(request)) return {};
        return split(client.readAll());
    }

    // The request the alert module sends for one document.
    HttpAnswer post(const std::string &action, const std::string &body)
    {
        // Content-Length is computed from the body, so any body length is framed correctly.
        return exchange("POST /ACTION=" + action +
                        " HTTP/1.1\r\nPragma: No-Cache\r\n"
                        "Host: 127.0.0.1\r\nContent-type: text/html\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body);
    }

    HttpAnswer query(const std::string &text, const std::string &more = "")
    {
        // Parameters in "more" land between MaxResults=5000 and Print, and Text always comes last
        // and escaped.
        return post("Query", "&MaxResults=5000" + more +
                                 "&Print=All&DatabaseMatch=Agent&Text=" + escapeText(text));
    }
};

TEST_F(SearchSim, AnswersTheModulesPostWithHits)
{
    // With no options beyond --agents, the simulator runs without faults, delays or encryption.
    start();
    // Worked ranking: ann hits floods and weather from her training, because she has no TITLE
    // field, and climate from CATEGORY, so 3 of 3 words gives 100. bob hits only weather. They are
    // sorted by weight, so ann comes first.
    HttpAnswer answer = query("\"floods weather\":TITLE OR \"climate\":CATEGORY");
    EXPECT_EQ(answer.status, 200);
    EXPECT_NE(answer.head.find("Connection: close"), std::string::npos);
    // 38 is the exact length of the XML declaration being compared.
    EXPECT_EQ(answer.body.compare(0, 38, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"), 0);
    Leaves xml = parseXml(answer.body);
    ASSERT_TRUE(xml.parsed) << answer.body;
    EXPECT_EQ(xml.value("action"), "QUERY");
    EXPECT_EQ(xml.value("response"), "SUCCESS");
    EXPECT_EQ(xml.value("quil:numhits"), "2");
    EXPECT_EQ(xml.users, (std::vector<std::string>{"ann", "bob"}));
    // ann: floods and weather from her training (no TITLE field), climate from CATEGORY.
    EXPECT_EQ(xml.value("quil:weight"), "100");
    EXPECT_EQ(xml.value("quil:links"), "floods,weather,climate");
    EXPECT_EQ(xml.value("EMAILADDRESS"), "ann@example.org");
    EXPECT_EQ(xml.value("NAME"), "Ann Café");
    EXPECT_EQ(xml.value("TRAINING"), "~[ann] rivers floods weather");
    EXPECT_EQ(xml.value("attachment"), "true");
    // ann has two CATEGORY values, and value() returns the first.
    EXPECT_EQ(xml.value("CATEGORY"), "climate");
}

TEST_F(SearchSim, MatchingFollowsTheDocumentedRules)
{
    start();
    struct Case {
        const char *text;
        const char *more;
        std::vector<std::string> users;
        const char *firstWeight;
    };
    // Weight traces for the third row: bob has football and weather and dee has cooking and
    // football, so both get 2/3, shown as 67. ann and cy each get 1/3. Ties are ordered by name,
    // which gives bob, dee, ann, cy.
    const Case cases[] = {
        // Plain content: training words, any letter case; two-letter words are ignored.
        {"Football on TV", "", {"bob", "dee"}, "100"},
        // Ties in weight are ordered by user name; weight is the share of query words hit.
        {"cooking football weather", "", {"bob", "dee", "ann", "cy"}, "67"},
        // A field term looks at the agent's field of that name when it has one: cy's TITLE
        // holds no "cooking", although his training does.
        {"\"cooking\":TITLE", "", {"dee"}, "100"},
        {"\"kitchen\":title", "", {"cy"}, "100"},
        // AND: every field term must hit.
        {"\"weather\":TITLE AND \"football\":TITLE", "", {"bob"}, "100"},
        {"\"weather\":TITLE OR \"football\":TITLE", "", {"bob", "ann", "dee"}, "100"},
        // Inner quotes stay part of the value.
        {"\"say \"rivers\" now\":TITLE", "", {"ann"}, "33"},
        // MaxResults from the query parameters cuts the list after sorting.
        {"cooking football weather", "&MaxResults=2", {"bob", "dee"}, "67"},
        {"cooking", "&MaxResults=0", {}, "(absent)"},
        {"nothing matches", "", {}, "(absent)"},
    };
    // Each case is a fresh request against the same simulator.
    for (const Case &c : cases) {
        // Cases with extra parameters bypass query(), so their MaxResults is the only one sent. A
        // MaxResults of 0 still expects numhits "0", while the first weight is absent.
        HttpAnswer answer =
            c.more[0] ? post("Query", std::string(c.more + 0) + "&Text=" + escapeText(c.text))
                      : query(c.text);
        Leaves xml = parseXml(answer.body);
        ASSERT_TRUE(xml.parsed) << c.text;
        EXPECT_EQ(xml.users, c.users) << c.text;
        EXPECT_EQ(xml.value("quil:numhits"), std::to_string(c.users.size())) << c.text;
        EXPECT_EQ(xml.value("quil:weight"), c.firstWeight) << c.text;
    }
}

TEST_F(SearchSim, AcceptsGetAndMultipartForms)
{
    // A default start, with no faults or delays, so the GET, query-string and multipart forms
    // below are each answered normally.
    start();
    // GET carries the parameters in the path after the action, as the module's GET does.
    HttpAnswer get =
        exchange("GET /ACTION=SuggestOnText&MaxResults=1&Text=" + escapeText("football") +
                 " HTTP/1.0\r\nHost: x\r\n\r\n");
    // The answer echoes the action in upper case, and MaxResults=1 keeps bob, who comes before dee
    // by name at equal weight.
    Leaves xml = parseXml(get.body);
    EXPECT_EQ(xml.value("action"), "SUGGESTONTEXT");
    EXPECT_EQ(xml.users, std::vector<std::string>{"bob"});

    // A lower-case query string after "/?" is also accepted. Only cy's training holds "recipes".
    HttpAnswer question = exchange("GET /?action=query&text=recipes HTTP/1.1\r\n\r\n");
    EXPECT_EQ(parseXml(question.body).users, std::vector<std::string>{"cy"});

    // The Text value is "\"a & b\" rivers", and only ann's training holds rivers.
    std::string boundary = "---------------------------------------1700000000";
    std::string body = "--" + boundary +
                       "\r\nContent-Disposition: form-data; name=\"MaxResults\"\r\n\r\n5\r\n"
                       "--" +
                       boundary +
                       "\r\nContent-Disposition: form-data; name=\"Text\"\r\n\r\n"
                       "\"a & b\" rivers\r\n--" +
                       boundary + "--\r\n";
    HttpAnswer multipart = exchange(
        "POST /ACTION=Query HTTP/1.1\r\nContent-type: multipart/form-data; boundary=" + boundary +
        "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_EQ(parseXml(multipart.body).users, std::vector<std::string>{"ann"});
}

TEST_F(SearchSim, ErrorAnswersCarryTheErrorRecord)
{
    // A default start, so every error below comes from the request itself rather than from an
    // injected fault.
    start();
    struct Case {
        std::string request;
        const char *code;
    };
    // The bodies are exactly as long as their Content-Length. "&MaxResults=5&" is 14 bytes and
    // carries no Text at all, while "&Text=" carries an empty one; both count as missing.
    const Case cases[] = {
        {"POST /ACTION=Frob HTTP/1.1\r\nContent-Length: 7\r\n\r\n&Text=x", "ERRORNOTIMPLEMENTED"},
        {"POST /ACTION=Query HTTP/1.1\r\nContent-Length: 14\r\n\r\n&MaxResults=5&",
         "ERRORPARAMMISSING"},
        {"POST /ACTION=Query HTTP/1.1\r\nContent-Length: 6\r\n\r\n&Text=", "ERRORPARAMMISSING"},
        {"GET /ACTION=Query&Text=x&MaxResults=many HTTP/1.0\r\n\r\n", "ERRORPARAMINVALID"},
    };
    for (const Case &c : cases) {
        Leaves xml = parseXml(exchange(c.request).body);
        ASSERT_TRUE(xml.parsed) << c.request;
        EXPECT_EQ(xml.value("response"), "ERROR") << c.request;
        EXPECT_EQ(xml.value("errorcode"), c.code) << c.request;
        // Every error answer must carry all four error fields, whatever the code.
        EXPECT_NE(xml.value("errorstring"), "(absent)");
        EXPECT_NE(xml.value("errordescription"), "(absent)");
    }
    // A request line that is not HTTP gets a bare 400, and no XML is checked.
    EXPECT_EQ(exchange("NONSENSE\r\n\r\n").status, 400);
}

TEST_F(SearchSim, WritesAnswersInTheChosenCharset)
{
    // The charset option is passed as given, while the declaration must use the name in
    // "declared", e.g. "utf8" is declared as "UTF-8".
    struct Case {
        const char *charset;
        const char *declared;
        std::string text;     // query finding the agent
        std::string expected; // bytes that must appear in the answer
    };
    const Case cases[] = {
        {"iso-8859-1", "ISO-8859-1", "rivers", "<NAME>Ann Caf\xE9</NAME>"},
        {"ISO-8859-1", "ISO-8859-1", "football", "<NAME>Bob &#26085;&#26412;</NAME>"},
        {"windows-1252", "windows-1252", "rivers", "<NAME>Ann Caf\xE9</NAME>"},
        {"Shift_JIS", "Shift_JIS", "football", "<NAME>Bob \x93\xFA\x96\x7B</NAME>"},
        {"utf8", "UTF-8", "football", "<NAME>Bob \xE6\x97\xA5\xE6\x9C\xAC</NAME>"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.charset);
        // Each case runs its own simulator. The fixture's sim is never started here, and only its
        // port is reused so that query() reaches the current process.
        ToolProcess tool;
        std::string why;
        writeFile(dir.file("agents.json"), kAgents);
        ASSERT_TRUE(startTool(SEARCHSIM_PATH,
                              {"--agents", dir.file("agents.json"), "--charset", c.charset}, dir,
                              &tool, &why))
            << why;
        sim.port = tool.port;
        HttpAnswer answer = query(c.text);
        EXPECT_NE(answer.body.find(std::string("encoding=\"") + c.declared + "\"?>"),
                  std::string::npos)
            << answer.body;
        EXPECT_NE(answer.head.find(std::string("charset=") + c.declared), std::string::npos);
        EXPECT_NE(answer.body.find(c.expected), std::string::npos) << answer.body;
        // A SIGTERM stop must end with exit status 0 before the next case starts.
        EXPECT_EQ(stopTool(&tool, SIGTERM), 0);
    }
}

TEST_F(SearchSim, ServesReferenceDocumentsOnlyFromItsDirectory)
{
    // A document root holding a subdirectory, with a secret file placed beside it in the test
    // directory.
    std::string docs = dir.file("docs");
    mkdir(docs.c_str(), 0755);
    mkdir((docs + "/sub").c_str(), 0755);
    // The explicit length keeps the embedded NUL: 4 + 3 + 5 = 12 bytes.
    std::string binary("%PDF\0\x01\xff body", 12);
    writeFile(docs + "/sub/report one.pdf", binary);
    writeFile(dir.file("secret.txt"), "secret");
    // The link points from inside the document root to a file outside it.
    ASSERT_EQ(symlink(dir.file("secret.txt").c_str(), (docs + "/link.txt").c_str()), 0);
    // Documents are served only when --docs names their root.
    start({"--docs", docs});

    // The page fetch's request: absolute URL, no Host header.
    HttpAnswer fetched = exchange("GET http://127.0.0.1:" + std::to_string(sim.port) +
                                  "/sub/report%20one.pdf HTTP/1.0\r\nProxy-Connection: "
                                  "Keep-Alive\r\nPragma: No-Cache\r\n\r\n");
    // The body must come back byte for byte, including the NUL, and the type follows the .pdf
    // name.
    EXPECT_EQ(fetched.status, 200);
    EXPECT_EQ(fetched.body, binary);
    EXPECT_NE(fetched.head.find("Content-Type: application/pdf"), std::string::npos);

    struct Case {
        const char *path;
        int status;
    };
    // Expected outcomes: a missing file gives 404; climbing out, plain or percent-encoded, gives
    // 403, as does the link to a file outside; a directory gives 404 and the root gives 403.
    const Case cases[] = {
        {"/missing.txt", 404}, {"/../secret.txt", 403}, {"/sub/%2e%2e/../secret.txt", 403},
        {"/link.txt", 403},    {"/sub", 404},           {"/", 403},
    };
    for (const Case &c : cases)
        EXPECT_EQ(exchange(std::string("GET ") + c.path + " HTTP/1.0\r\n\r\n").status, c.status)
            << c.path;
}

TEST_F(SearchSim, InjectedFaultsFireInOrderAndCountDown)
{
    // Each fault is given a count of 1. The checks below expect them to be used one request at a
    // time, in the order given here.
    start({"--fault", "error:1", "--fault", "not-xml:1", "--fault", "html:1", "--fault",
           "drop:1", "--fault", "truncate:1"});
    Leaves error = parseXml(query("football").body);
    EXPECT_EQ(error.value("response"), "ERROR");
    EXPECT_EQ(error.value("errorcode"), "ERRORINTERNAL");

    HttpAnswer plain = query("football");
    EXPECT_EQ(plain.status, 200);
    // The status is still 200, but the body must fail to parse.
    EXPECT_FALSE(parseXml(plain.body).parsed) << plain.body;

    HttpAnswer html = query("football");
    EXPECT_EQ(html.status, 500);
    // The HTML error page is expected to be well-formed, so parseXml succeeds even though it is
    // not the XML answer.
    EXPECT_EQ(html.body.compare(0, 6, "<html>"), 0);
    EXPECT_TRUE(parseXml(html.body).parsed);

    LineClient dropped;
    ASSERT_TRUE(dropped.connectTo(sim.port));
    ASSERT_TRUE(dropped.send("GET /ACTION=Query&Text=football HTTP/1.0\r\n\r\n"));
    // The dropped connection returns no bytes at all, not even a status line.
    EXPECT_EQ(dropped.readAll(), "");

    HttpAnswer truncated = query("football");
    // Reads the digits after the 16-character "Content-Length: " and checks that fewer bytes than
    // announced arrived.
    size_t length = static_cast<size_t>(
        atol(truncated.head.c_str() + truncated.head.find("Content-Length: ") + 16));
    EXPECT_LT(truncated.body.size(), length);
    EXPECT_FALSE(parseXml(truncated.body).parsed);

    // With all five counts spent, the sixth request is answered normally.
    EXPECT_EQ(parseXml(query("football").body).value("response"), "SUCCESS")
        << "every fault was used up";
}

TEST_F(SearchSim, DelayHoldsTheAnswerBack)
{
    start({"--delay", "1.5:1"});
    LineClient client;
    // The short timeout given at connect is what makes readLine below give up while the answer is
    // still held back.
    ASSERT_TRUE(client.connectTo(sim.port, 300));
    ASSERT_TRUE(client.send("GET /ACTION=Query&Text=football HTTP/1.0\r\n\r\n"));
    std::string line;
    EXPECT_FALSE(client.readLine(&line)) << "nothing may arrive before the delay";
    // The longer timeout lets readAll wait out the rest of the delay.
    client.setTimeout(10000);
    EXPECT_EQ(parseXml(split(client.readAll()).body).value("response"), "SUCCESS");
}

TEST_F(SearchSim, RequestDelayHoldsEveryAnswerBack)
{
    start({"--request-delay", "700"});
    // Two rounds: a request delay is expected on every answer, not only the first.
    for (int round = 0; round < 2; ++round) {
        LineClient client;
        ASSERT_TRUE(client.connectTo(sim.port, 300));
        ASSERT_TRUE(client.send("GET /ACTION=Query&Text=football HTTP/1.0\r\n\r\n"));
        std::string line;
        EXPECT_FALSE(client.readLine(&line)) << "nothing may arrive before the delay";
        client.setTimeout(10000);
        EXPECT_EQ(parseXml(split(client.readAll()).body).value("response"), "SUCCESS");
    }
}

TEST_F(SearchSim, AnswersManyClientsAtOnce)
{
    start();
    constexpr int kClients = 40;
    // All 40 connections are open before any request is written, so the simulator must keep them
    // apart.
    std::vector<LineClient> clients(kClients);
    for (LineClient &client : clients)
        ASSERT_TRUE(client.connectTo(sim.port));
    // Every request is half sent before any is completed.
    for (LineClient &client : clients)
        ASSERT_TRUE(client.send("GET /ACTION=Query&Text="));
    // Odd clients complete a football query and even ones a recipes query. The completing halves
    // go out in index order, after all the first halves.
    for (int i = 0; i < kClients; ++i)
        ASSERT_TRUE(
            clients[i].send(i % 2 ? "football HTTP/1.0\r\n\r\n" : "recipes HTTP/1.0\r\n\r\n"));
    for (int i = 0; i < kClients; ++i) {
        // Answers are read in connection order, and each must match its own query: odd clients
        // expect bob and dee, even clients expect cy.
        Leaves xml = parseXml(split(clients[i].readAll()).body);
        EXPECT_EQ(xml.users, i % 2 ? (std::vector<std::string>{"bob", "dee"})
                                   : std::vector<std::string>{"cy"});
    }
    // Stopping after a burst of clients must still exit with status 0.
    EXPECT_EQ(stopTool(&sim, SIGTERM), 0);
}

// The project's own query client against the simulator.
struct ClientQuery {
    // Three library objects owned by this wrapper and released in its destructor. The connection
    // holds host, port, retries, timeout and keys; the command holds the action and its
    // parameters; tree holds the last answer.
    QueryObject *connection = nullptr;
    QueryObject *command = nullptr;
    QueryObject *tree = nullptr;
    ClientQuery(int port, const char *text)
    {
        queryObjectCreate(1, &connection);
        querySetString(connection, "NQIO HOST", "127.0.0.1");
        querySetLong(connection, "NQIO PORT", port);
        querySetLong(connection, "NQIO RETRIES", 1);
        querySetLong(connection, "NQIO TIMEOUT", 5000);
        queryObjectCreate(2, &command);
        querySetBool(command, "NQIO METHOD", 1);
        querySetString(command, "NQIO COMMAND", "ACTION=Query");
        querySetString(command, "Text", text);
    }
    ~ClientQuery()
    {
        // Released in reverse order of creation: the answer first, then the command, then the
        // connection.
        queryObjectFree(&tree);
        queryObjectFree(&command);
        queryObjectFree(&connection);
    }
    void keys(int32_t first, int32_t second)
    {
        // Keys live on the connection object, so every command sent over it uses them.
        querySetLong(connection, "NQIO SECKEY1", first);
        querySetLong(connection, "NQIO SECKEY2", second);
    }
    int32_t execute()
    {
        // The previous answer is freed before each run, so execute() can be called repeatedly on
        // one object.
        queryObjectFree(&tree);
        return queryExecute(connection, command, &tree);
    }
    std::string value(const char *name)
    {
        char *text = nullptr;
        // A failed lookup or a null value gives the same "(absent)" marker as Leaves::value. The
        // returned text is released with free() after it is copied.
        if (queryGetNodeValue(tree, name, &text) != 0 || !text) return "(absent)";
        std::string copy = text;
        free(text);
        return copy;
    }
    std::vector<std::string> users()
    {
        std::vector<std::string> names;
        // Walks from the first quil:hit through its following siblings, taking each hit's
        // USERNAME. Hits without one are skipped.
        for (QueryObject *hit = queryFindNode(tree, "quil:hit"); hit; hit = queryNextSibling(hit)) {
            char *name = nullptr;
            if (queryGetNodeValue(hit, "USERNAME", &name) == 0 && name) names.push_back(name);
            free(name);
        }
        return names;
    }
};

TEST_F(SearchSim, EncryptedExchangeWithTheQueryClient)
{
    // The bad-key fault spoils only the first answer. The log file lets the test check how the
    // simulator recorded the request.
    start({"--encrypt-keys", "5,7", "--fault", "bad-key:1", "--log", dir.file("requests")});
    ClientQuery query(sim.port, "football");
    query.keys(5, 7); // key words 5, 7, 7, 7 on both sides
    querySetBool(query.connection, "NQIO ENCRYPTION", 1);

    // execute() still returns 0 when the answer fails to decrypt; the failure shows up only in the
    // answer tree.
    EXPECT_EQ(query.execute(), 0);
    EXPECT_EQ(queryIsSuccess(query.tree), 0) << "the first answer comes under a wrong key";
    EXPECT_EQ(query.value("errorid"), "NQICLIENT-11");

    EXPECT_EQ(query.execute(), 0);
    EXPECT_EQ(queryIsSuccess(query.tree), 1);
    EXPECT_EQ(query.users(), (std::vector<std::string>{"bob", "dee"}));
    std::string requests = readFile(dir.file("requests"));
    // The log line records the action, the text, the hit count and that the answer was encrypted.
    EXPECT_NE(requests.find("action=Query text=football -> 2 hits, encrypted"), std::string::npos)
        << requests;

    // A plain command asking for an encrypted answer.
    ClientQuery plain(sim.port, "recipes");
    plain.keys(5, 7);
    // Here only the command asks for an encrypted answer, while the connection leaves encryption
    // off. The hits must still read back correctly.
    querySetBool(plain.command, "ENCRYPTRESPONSE", 1);
    EXPECT_EQ(plain.execute(), 0);
    EXPECT_EQ(plain.users(), std::vector<std::string>{"cy"});

    // A command under another key cannot be read: the plain error answer is a decryption
    // failure for the client, and the answer itself names the failure.
    ClientQuery stranger(sim.port, "recipes");
    // The second key differs from the simulator's, so the request cannot be read there.
    stranger.keys(5, 8);
    querySetBool(stranger.connection, "NQIO ENCRYPTION", 1);
    EXPECT_EQ(stranger.execute(), 0);
    EXPECT_EQ(queryIsSuccess(stranger.tree), 0);
    // A DATA value the simulator cannot decrypt must get the ERRORENCRYPTIONFAILED code in the
    // reply.
    HttpAnswer raw = exchange("GET /ACTION=ENCRYPTED&DATA=MTJ8YWJj HTTP/1.0\r\n\r\n");
    EXPECT_EQ(parseXml(raw.body).value("errorcode"), "ERRORENCRYPTIONFAILED");
}

// The client unpacks its character-set tables into the working directory: keep them in the
// test's own directory.
struct WorkIn {
    // Descriptor of the directory the test started in, so fchdir can return there even though
    // chdir changed the working directory.
    int previous;
    explicit WorkIn(const std::string &path) : previous(open(".", O_RDONLY | O_DIRECTORY))
    {
        EXPECT_EQ(chdir(path.c_str()), 0);
    }
    ~WorkIn()
    {
        EXPECT_EQ(fchdir(previous), 0);
        close(previous);
    }
};

TEST_F(SearchSim, AnswersTheQueryClientInItsCharset)
{
    // Declared first, so the change of directory covers both the simulator start and the client
    // below. It is undone only when the test body ends.
    WorkIn here(dir.path);
    start({"--charset", "windows-1252"});
    ClientQuery query(sim.port, "rivers");
    EXPECT_EQ(query.execute(), 0);
    EXPECT_EQ(queryIsSuccess(query.tree), 1);
    EXPECT_EQ(query.value("NAME"), "Ann Caf\xE9") << "values stay in the declared charset";
    // Only ann's training holds "rivers".
    EXPECT_EQ(query.value("quil:numhits"), "1");
}

// Exercises the simulator's start-up checks directly: each bad setup must make it exit with status
// 2 and print the expected message.
TEST(SearchSimOptions, BadSetupsExitWithTwo)
{
    TempDir dir;
    // Setup files: a valid list, truncated JSON, an object whose second agent has no username, and
    // an attachment given as a string rather than a boolean.
    writeFile(dir.file("good.json"), R"([{"username": "a"}])");
    writeFile(dir.file("broken.json"), R"([{"username": "a"},)");
    writeFile(dir.file("nouser.json"), R"({"agents": [{"username": "a"}, {"email": "x@y"}]})");
    writeFile(dir.file("flag.json"), R"([{"username": "a", "attachment": "yes"}])");
    struct Case {
        std::vector<std::string> args;
        const char *message;
    };
    // Each case pairs arguments with a fragment of the expected message. The agent error counts
    // from 1, and --encrypt-keys rejects both five numbers and a negative one.
    const Case cases[] = {
        {{}, "--agents is required"},
        {{"--agents", dir.file("missing.json")}, "cannot read"},
        {{"--agents", dir.file("broken.json")}, "not valid JSON"},
        {{"--agents", dir.file("nouser.json")}, "agent 2: no username"},
        {{"--agents", dir.file("flag.json")}, "attachment"},
        {{"--agents", dir.file("good.json"), "--charset", "klingon"}, "cannot be written"},
        {{"--agents", dir.file("good.json"), "--fault", "explode"}, "unknown fault"},
        {{"--agents", dir.file("good.json"), "--delay", "soon"}, "bad --delay"},
        {{"--agents", dir.file("good.json"), "--request-delay", "-5"}, "bad --request-delay"},
        {{"--agents", dir.file("good.json"), "--encrypt-keys", "1,2,3,4,5"}, "bad --encrypt-keys"},
        {{"--agents", dir.file("good.json"), "--encrypt-keys", "1,-2"}, "bad --encrypt-keys"},
    };
    for (const Case &c : cases) {
        std::string out;
        // The captured output is printed on failure, so a wrong message can be seen directly.
        EXPECT_EQ(runTool(SEARCHSIM_PATH, c.args, &out), 2) << out;
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
    }
}

} // namespace

#endif
