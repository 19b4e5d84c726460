// exchange_test.cpp - queryExecute against a loopback search server: the exact requests of
// POST, GET, index data and multipart commands, retries, time-outs, the options written back
// into the connection, the proxy, and the arguments that stop an execution before sending.
#include "query/exchange.h"
#include "query/exchange_internal.h"
#include "exchange_util.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>

using namespace exchangetest;
using peers::Script;
using peers::TcpPeer;

namespace
{

// Drives query executions end to end against TcpPeer loopback servers. A Script decides what each
// accepted connection reads and sends back, and the checks cover the bytes each server received,
// how many connections it accepted, and which options an execution wrote back into the connection
// or command. Connections and commands are built from option lists by makeConnection and
// makeCommand. Results come back through queryExecute with a raw tree pointer, or through the
// execute helper with an owning Object. An Observed value hooks querySendObserver for its
// lifetime, so the timeout and proxy of every attempt can be compared, while the encoders,
// querySendOnce and queryExecuteServer are also called directly.
const Options moduleCommand{{"NQIO COMMAND", "Query"},  {"NQIO METHOD", "true"},
                            {"MaxResults", "5000"},     {"Print", "All"},
                            {"DatabaseMatch", "Agent"}, {"Text", "red cars & \"fast\" boats"}};

// What every request of one execution carried, recorded by the send observer.
struct Seen {
    // One entry per request handed to the request engine, in seconds, so a retried execution
    // appends once per attempt.
    std::vector<int> timeouts;
    // Each entry joins the request's proxy host and port with a colon, so ":0" means an empty host
    // and port zero.
    std::vector<std::string> proxies;
};
// Points at the record of the live Observed and is null otherwise; observe writes through it, so
// it must be set whenever the hook is installed.
Seen *seen = nullptr;

// Send hook installed by Observed; called once per attempt, also when the connection is then
// refused, as the RefusedConnection test counts.
void observe(const HttpRequest *request)
{
    seen->timeouts.push_back(request->timeout);
    seen->proxies.push_back(std::string(request->proxyHost) + ":" +
                            std::to_string(request->proxyPort));
}

// Installs the hook for one scope and removes it again, so later tests run unobserved; two alive
// at once would share the global seen, and the inner destructor would clear the hook for the outer
// one.
struct Observed {
    Seen record;
    Observed()
    {
        // The record pointer is set before the hook, so the hook never runs with a null record.
        seen = &record;
        querySendObserver = observe;
    }
    ~Observed()
    {
        // Cleared in the reverse order of construction, for the same reason.
        querySendObserver = nullptr;
        seen = nullptr;
    }
};

} // namespace

// NQIO METHOD "true" makes this a POST; the NQIO switches stay out of the body, and every other
// parameter follows in the given order with its value percent-escaped.
TEST(Execute, ModulePostRequestIsSentByteForByte)
{
    TcpPeer server(answering(successAnswer("2")));
    ASSERT_TRUE(server.ok());
    // A retries value of 1 means a single attempt, so received(0) is the only request.
    Object connection = makeConnection(server.port(), {{"NQIO RETRIES", "1"}});
    Object command = makeCommand(moduleCommand);
    Object tree;
    ASSERT_EQ(execute(connection.get(), command.get(), &tree), 0);
    ASSERT_TRUE(server.waitFinished(1));
    // Worked escaping: blanks become %20, '&' becomes %26 and double quotes %22, and even the
    // first parameter starts with '&'.
    const std::string body = "&MaxResults=5000&Print=All&DatabaseMatch=Agent"
                             "&Text=red%20cars%20%26%20%22fast%22%20boats";
    // The command "Query" becomes the path /ACTION=Query; the POST goes out as HTTP/1.1 with
    // Connection: close, and Content-Length counts the body bytes above.
    EXPECT_EQ(server.received(0), "POST /ACTION=Query HTTP/1.1\r\n"
                                  "Pragma: No-Cache\r\n"
                                  "Host: 127.0.0.1\r\n"
                                  "Connection: close\r\n"
                                  "Content-type: text/html\r\n"
                                  "Content-Length: " +
                                      std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_EQ(queryIsSuccess(tree.get()), 1);
    EXPECT_EQ(nodeValue(tree.get(), "quil:numhits"), "2");
    // The execution leaves the command's own NQIO METHOD as it was.
    EXPECT_EQ(option(command.get(), "NQIO METHOD"), "true");
}

// Without NQIO METHOD the request is a GET over HTTP/1.0 whose path is the command followed
// directly by the escaped parameters, with no Connection or Content-type header.
TEST(Execute, GetCarriesParametersInThePath)
{
    TcpPeer server(answering(successAnswer()));
    Object connection = makeConnection(server.port());
    Object command = makeCommand({{"NQIO COMMAND", "ACTION=Query"}, {"b", "1"}, {"a", "x y"}});
    Object tree;
    ASSERT_EQ(execute(connection.get(), command.get(), &tree), 0);
    ASSERT_TRUE(server.waitFinished(1));
    EXPECT_EQ(server.received(0), "GET /ACTION=Query&b=1&a=x%20y HTTP/1.0\r\n"
                                  "Pragma: No-Cache\r\n"
                                  "Host: 127.0.0.1\r\n\r\n");
}

TEST(Execute, PostWithoutParametersHasNoBody)
{
    TcpPeer server(answering(successAnswer()));
    Object connection = makeConnection(server.port());
    // A command starting with '/' is used as the path unchanged, "yes" also selects POST, and with
    // no parameters the POST carries neither Content-Length nor a body.
    Object command = makeCommand({{"NQIO COMMAND", "/status"}, {"NQIO METHOD", "yes"}});
    Object tree;
    ASSERT_EQ(execute(connection.get(), command.get(), &tree), 0);
    ASSERT_TRUE(server.waitFinished(1));
    EXPECT_EQ(server.received(0), "POST /status HTTP/1.1\r\nPragma: No-Cache\r\n"
                                  "Host: 127.0.0.1\r\nConnection: close\r\n"
                                  "Content-type: text/html\r\n\r\n");
}

// With NQIO IDXDATA the "ACTION=" prefix is cut from the path. Parameters before it are escaped as
// usual, the index data is appended raw right after them, and every parameter after it ("second")
// is dropped.
TEST(Execute, IndexDataShortensTheActionAndEndsTheParameters)
{
    TcpPeer server(answering(successAnswer()));
    Object connection = makeConnection(server.port());
    Object command = makeCommand({{"NQIO COMMAND", "ACTION=DocAdd"},
                                  {"NQIO METHOD", "true"},
                                  {"first", "1"},
                                  {"NQIO IDXDATA", "#DOC x=y&z\n#END"},
                                  {"second", "2"}});
    Object tree;
    ASSERT_EQ(execute(connection.get(), command.get(), &tree), 0);
    ASSERT_TRUE(server.waitFinished(1));
    const std::string got = server.received(0);
    EXPECT_EQ(got.substr(0, got.find("\r\n")), "POST /DocAdd HTTP/1.1");
    EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4), "&first=1#DOC x=y&z\n#END");
}

// NQIO MULTIPART forces a POST and writes NQIO METHOD=true into the command. The body has one
// form-data part per non-empty parameter other than NQIO COMMAND and NQIO MULTIPART, so "Empty" is
// left out while NQIO DONTCACHE is sent.
TEST(Execute, MultipartSetsPostAndNamesItsBoundary)
{
    TcpPeer server(answering(successAnswer()));
    Object connection = makeConnection(server.port());
    Object command = makeCommand({{"NQIO COMMAND", "Query"},
                                  {"NQIO MULTIPART", "true"},
                                  {"Text", "a b"},
                                  {"Empty", ""},
                                  {"NQIO DONTCACHE", "true"}});
    Object tree;
    ASSERT_EQ(execute(connection.get(), command.get(), &tree), 0);
    ASSERT_TRUE(server.waitFinished(1));
    EXPECT_EQ(option(command.get(), "NQIO METHOD"), "true");
    // The boundary is 39 dashes followed by a run of digits, so character 39 is the first digit.
    const std::string dashes(39, '-');
    std::smatch match;
    const std::string got = server.received(0);
    ASSERT_TRUE(std::regex_search(
        got, match, std::regex("Content-type: multipart/form-data; boundary=(-+[0-9]+)\r\n")));
    const std::string boundary = match[1];
    EXPECT_EQ(boundary.substr(0, 40), dashes + boundary[39]);
    EXPECT_NE(boundary[39], '-');
    // Each part opens with "--" plus the boundary and ends with CRLF; the closing line adds "--"
    // after the boundary.
    EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4),
              "--" + boundary + "\r\nContent-Disposition: form-data; name=\"Text\"\r\n\r\na b\r\n" +
                  "--" + boundary +
                  "\r\nContent-Disposition: form-data; name=\"NQIO DONTCACHE\"\r\n\r\ntrue\r\n" +
                  "--" + boundary + "--\r\n");
}

// NQIO RETRIES counts total attempts, and the execution never rewrites the stored option.
TEST(Execute, RetriesFollowTheConnection)
{
    struct Case {
        const char *retries; // null: option absent
        int attempts;
        std::string storedAfter;
    };
    // Absent gives 5 attempts and stays absent; "0" and "-2" give 1 while keeping their text; "3"
    // gives 3; "" gives 5 and stays "". option() reports "<absent>" for a missing option.
    const Case cases[] = {{nullptr, 5, "<absent>"}, {"0", 1, "0"}, {"1", 1, "1"}, {"3", 3, "3"},
                          {"-2", 1, "-2"},          {"", 5, ""}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.retries ? c.retries : "absent");
        // Each accepted connection is read and then closed with no reply, so every attempt fails
        // and accepted() equals the number of attempts.
        TcpPeer server(Script().readHttpRequest().close()); // answers nothing
        Options options;
        if (c.retries) options.push_back({"NQIO RETRIES", c.retries});
        Object connection = makeConnection(server.port(), options);
        Object command = makeCommand({{"NQIO COMMAND", "Query"}});
        QueryObject *tree = nullptr;
        EXPECT_EQ(queryExecute(connection.get(), command.get(), &tree), -1) << "no answer";
        // A failed execution without an answer leaves the tree pointer null.
        EXPECT_EQ(tree, nullptr);
        EXPECT_EQ(server.accepted(), c.attempts);
        EXPECT_EQ(option(connection.get(), "NQIO RETRIES"), c.storedAfter);
    }
}

// A 500 reply whose body is not XML still counts as an answer. Execution stops after the first
// attempt, although the absent NQIO RETRIES allows five, and returns -9 with an error tree whose
// errorid is UNPARSABLE XML.
TEST(Execute, NonXmlErrorPageEndsTheRetries)
{
    TcpPeer server(Script()
                       .readHttpRequest()
                       .send("HTTP/1.0 500 Internal Server Error\r\n\r\nIndex busy, try later")
                       .close());
    Object connection = makeConnection(server.port());
    Object command = makeCommand({{"NQIO COMMAND", "Query"}});
    Object tree;
    EXPECT_EQ(execute(connection.get(), command.get(), &tree), -9);
    EXPECT_EQ(server.accepted(), 1);
    ASSERT_TRUE(tree);
    EXPECT_EQ(queryIsSuccess(tree.get()), 0);
    EXPECT_EQ(nodeValue(tree.get(), "errorid"), "UNPARSABLE XML");
}

// The engine receives NQIO TIMEOUT in whole seconds, truncated, so 2500 ms gives 2.
TEST(Execute, TimeoutIsNormalisedAndGivenInWholeSeconds)
{
    struct Case {
        const char *timeout; // null: option absent
        int seconds;         // what the request engine was given
        std::string storedAfter;
    };
    // Absent, empty, 0 and 300 all fall back to 1000 ms, which is written back into the
    // connection; 2500 is kept; -5 is kept as stored, yet the engine is given 60 s.
    const Case cases[] = {{nullptr, 1, "1000"}, {"2500", 2, "2500"}, {"-5", 60, "-5"},
                          {"300", 1, "1000"},   {"0", 1, "1000"},    {"", 1, "1000"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.timeout ? c.timeout : "absent");
        TcpPeer server(answering(successAnswer()));
        Options options;
        if (c.timeout) options.push_back({"NQIO TIMEOUT", c.timeout});
        Object connection = makeConnection(server.port(), options);
        Object command = makeCommand({{"NQIO COMMAND", "Query"}});
        // Created after the server and connection and destroyed at the end of each pass, so only
        // this execution's requests are recorded.
        Observed observed;
        Object tree;
        EXPECT_EQ(execute(connection.get(), command.get(), &tree), 0);
        // Exactly one entry, because a successful answer ends the execution after its first
        // attempt.
        EXPECT_EQ(observed.record.timeouts, std::vector<int>{c.seconds});
        EXPECT_EQ(option(connection.get(), "NQIO TIMEOUT"), c.storedAfter);
    }
}

// The peer reads the request and never replies, so the single attempt lasts one default 1000 ms
// timeout; 900 ms allows timer slack, and 10 s bounds the wait.
TEST(Execute, SilentServerCostsOneTimeOutPerAttempt)
{
    TcpPeer server(Script().readHttpRequest().stall());
    Object connection = makeConnection(server.port(), {{"NQIO RETRIES", "1"}});
    Object command = makeCommand({{"NQIO COMMAND", "Query"}});
    QueryObject *tree = nullptr;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(queryExecute(connection.get(), command.get(), &tree), -1) << "no answer";
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(900));
    EXPECT_LT(elapsed, std::chrono::seconds(10));
    EXPECT_EQ(tree, nullptr);
}

TEST(Execute, RefusedConnectionGivesMinusOneAfterEveryAttempt)
{
    // Nothing listens on unusedPort, so each connect is refused; two retries still produce two
    // observed requests and no tree.
    Object connection = makeConnection(peers::unusedPort(), {{"NQIO RETRIES", "2"}});
    Object command = makeCommand({{"NQIO COMMAND", "Query"}});
    Observed observed;
    QueryObject *tree = nullptr;
    EXPECT_EQ(queryExecute(connection.get(), command.get(), &tree), -1) << "no answer";
    EXPECT_EQ(observed.record.timeouts.size(), 2u);
    EXPECT_EQ(tree, nullptr);
}

// The proxy options are copied into the connection's proxy fields. The request line then names the
// target by absolute URL with the connection's port 9, and a Basic Proxy-Authorization header is
// sent because a username is set, even though no password is.
TEST(Execute, ProxyOptionsAreCopiedIntoTheConnectionAndUsed)
{
    TcpPeer proxy(answering(successAnswer()));
    Object connection = makeConnection(9, {{"NQIO PROXY HOSTNAME", "127.0.0.1"},
                                           {"NQIO PROXY PORT", std::to_string(proxy.port())},
                                           {"NQIO PROXY USERNAME", "u"}});
    Object command = makeCommand({{"NQIO COMMAND", "Query"}, {"a", "1"}});
    Object tree;
    ASSERT_EQ(execute(connection.get(), command.get(), &tree), 0);
    ASSERT_TRUE(proxy.waitFinished(1));
    EXPECT_EQ(proxy.received(0), "GET http://127.0.0.1:9/ACTION=Query&a=1 HTTP/1.0\r\n"
                                 "Pragma: No-Cache\r\n"
                                 "Proxy-Authorization: Basic dTo=\r\n"
                                 "Host: 127.0.0.1\r\n\r\n");
    // The port arrives as an integer parsed from its option text, and the absent password stays
    // null.
    EXPECT_EQ(connection->proxyPort, proxy.port());
    EXPECT_STREQ(connection->proxyHost, "127.0.0.1");
    EXPECT_STREQ(connection->proxyUser, "u");
    EXPECT_EQ(connection->proxyPassword, nullptr);
}

// A proxy host without a proxy port is dropped: the connection's proxy host stays null, and the
// request goes direct with an empty proxy host and port 0.
TEST(Execute, ProxyWithoutPortIsIgnored)
{
    TcpPeer server(answering(successAnswer()));
    Object connection = makeConnection(server.port(), {{"NQIO PROXY HOSTNAME", "10.1.1.1"}});
    Object command = makeCommand({{"NQIO COMMAND", "Query"}});
    Observed observed;
    Object tree;
    ASSERT_EQ(execute(connection.get(), command.get(), &tree), 0);
    EXPECT_EQ(observed.record.proxies, std::vector<std::string>{":0"});
    EXPECT_EQ(connection->proxyHost, nullptr);
}

// Each case lacks or spoils one prerequisite, so -1 and a null tree come back before any
// connection opens, which accepted() checks after the loop.
TEST(Execute, RefusesBeforeSendingWhenSomethingIsMissing)
{
    TcpPeer server(answering(successAnswer()));
    const std::string port = std::to_string(server.port());
    struct Case {
        const char *what;
        Options connection;
        Options command;
    };
    // "ACTION=" with index data leaves an empty path once the prefix is cut, and the DES type
    // value is refused when encryption is on.
    const Case cases[] = {
        {"no host", {{"NQIO PORT", port}}, {{"NQIO COMMAND", "Query"}}},
        {"empty host", {{"NQIO HOST", ""}, {"NQIO PORT", port}}, {{"NQIO COMMAND", "Query"}}},
        {"no port", {{"NQIO HOST", "127.0.0.1"}}, {{"NQIO COMMAND", "Query"}}},
        {"port 0", {{"NQIO HOST", "127.0.0.1"}, {"NQIO PORT", "0"}}, {{"NQIO COMMAND", "Query"}}},
        {"no command", {{"NQIO HOST", "127.0.0.1"}, {"NQIO PORT", port}}, {{"a", "1"}}},
        {"no command, encrypted",
         {{"NQIO HOST", "127.0.0.1"}, {"NQIO PORT", port}, {"NQIO ENCRYPTION", "true"}},
         {{"a", "1"}}},
        {"command path empty after the index data cut",
         {{"NQIO HOST", "127.0.0.1"}, {"NQIO PORT", port}},
         {{"NQIO COMMAND", "ACTION="}, {"NQIO IDXDATA", "raw"}}},
        {"unsupported cipher",
         {{"NQIO HOST", "127.0.0.1"},
          {"NQIO PORT", port},
          {"NQIO ENCRYPTION", "on"},
          {"NQIO ENCRYPTION TYPE", "NQIO ENCRYPTION TYPE DES"}},
         {{"NQIO COMMAND", "Query"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // makeObject is used so that host and port can be left out or set freely.
        Object connection = makeObject(QUERY_CONNECTION, c.connection);
        Object command = makeCommand(c.command);
        QueryObject *tree = nullptr;
        EXPECT_EQ(queryExecute(connection.get(), command.get(), &tree), -1);
        EXPECT_EQ(tree, nullptr);
    }
    EXPECT_EQ(server.accepted(), 0);

    Object connection = makeConnection(server.port());
    Object command = makeCommand({{"NQIO COMMAND", "Query"}});
    QueryObject *tree = nullptr;
    // A null connection, a null command, swapped arguments whose types don't match, and a null
    // tree slot are each refused.
    EXPECT_EQ(queryExecute(nullptr, command.get(), &tree), -1);
    EXPECT_EQ(queryExecute(connection.get(), nullptr, &tree), -1);
    EXPECT_EQ(queryExecute(command.get(), connection.get(), &tree), -1);
    EXPECT_EQ(queryExecute(connection.get(), command.get(), nullptr), -1);
    // A tree slot that already holds an object is refused and left pointing at the same object, so
    // the caller still owns and frees it.
    QueryObject *occupied = nullptr;
    queryObjectCreate(QUERY_DATA, &occupied);
    QueryObject *before = occupied;
    EXPECT_EQ(queryExecute(connection.get(), command.get(), &occupied), -1);
    EXPECT_EQ(occupied, before);
    queryObjectFree(&occupied);
    EXPECT_EQ(server.accepted(), 0);
}

// NQIO switches are matched in any letter case and skipped. Other NQIO names, such as NQIO
// TIMEOUT, are sent like ordinary names, and names are escaped too: "q=" becomes "q%3D".
TEST(EncodeParams, SkipsSwitchesAndEscapesEverythingElse)
{
    struct Case {
        const char *what;
        Options command;
        std::string expected;
    };
    // Index data is appended raw even in lower case, and empty index data is skipped like any
    // empty value without ending the list. The UTF-8 bytes C3 A9 become %C3%A9, and '"', '/', '+'
    // and '.' are escaped as well.
    const Case cases[] = {
        {"order kept, blank escaped", {{"b", "1"}, {"a", "x y"}}, "&b=1&a=x%20y"},
        {"switches in any case",
         {{"nqio command", "Query"},
          {"NQIO METHOD", "true"},
          {"Nqio DontCache", "1"},
          {"NQIO MULTIPART", "0"},
          {"k", "v"}},
         "&k=v"},
        {"empty values left out", {{"a", ""}, {"b", "2"}}, "&b=2"},
        {"other client options and ENCRYPTRESPONSE are sent",
         {{"ENCRYPTRESPONSE", "true"}, {"NQIO TIMEOUT", "5"}},
         "&ENCRYPTRESPONSE=true&NQIO%20TIMEOUT=5"},
        {"index data raw, rest dropped",
         {{"a", "1"}, {"nqio idxdata", "x y&z=%"}, {"b", "2"}},
         "&a=1x y&z=%"},
        {"empty index data does not stop", {{"NQIO IDXDATA", ""}, {"b", "2"}}, "&b=2"},
        {"bytes above 127 and punctuation", {{"q=", "\xC3\xA9\"/+."}}, "&q%3D=%C3%A9%22%2F%2B%2E"},
        {"nothing to encode", {{"NQIO COMMAND", "Query"}}, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Object command = makeCommand(c.command);
        Text text(queryEncodeParams(command.get()));
        ASSERT_TRUE(text);
        EXPECT_EQ(std::string(text.get()), c.expected);
    }
    // A null command yields an allocated empty string rather than null, the same as a command
    // holding only switches.
    Text none(queryEncodeParams(nullptr));
    ASSERT_TRUE(none);
    EXPECT_STREQ(none.get(), "");
}

// The multipart encoder skips NQIO COMMAND, NQIO MULTIPART in any case and empty values. It keeps
// NQIO IDXDATA as an ordinary part and sends names and values unescaped.
TEST(EncodeMultipart, SendsDontCacheAndIndexDataButNotTheCommand)
{
    Object command = makeCommand({{"NQIO COMMAND", "Query"},
                                  {"NQIO IDXDATA", "raw"},
                                  {"nqio multipart", "true"},
                                  {"a", ""},
                                  {"Name&", "v=1 2"}});
    Text text(queryEncodeMultipart(command.get()));
    ASSERT_TRUE(text);
    const std::string body(text.get());
    // The boundary is read back from the first line, after its leading "--".
    const std::string boundary = body.substr(2, body.find("\r\n") - 2);
    ASSERT_TRUE(std::regex_match(boundary, std::regex("-{39}[0-9]+")));
    EXPECT_EQ(body, "--" + boundary +
                        "\r\nContent-Disposition: form-data; name=\"NQIO IDXDATA\"\r\n\r\nraw\r\n"
                        "--" +
                        boundary +
                        "\r\nContent-Disposition: form-data; name=\"Name&\"\r\n\r\nv=1 2\r\n"
                        "--" +
                        boundary + "--\r\n");
}

// querySendOnce returns null without connecting when the host is null or empty, the path is empty,
// the body is null or the port is 0; with all of them present it returns the raw answer body.
TEST(SendOnce, RefusesMissingPartsWithoutConnecting)
{
    TcpPeer server(answering(successAnswer()));
    const int port = server.port();
    EXPECT_EQ(querySendOnce(nullptr, port, "ACTION=Query", "", 0, 0, 1, 0, 0, 0, 0), nullptr);
    EXPECT_EQ(querySendOnce("", port, "ACTION=Query", "", 0, 0, 1, 0, 0, 0, 0), nullptr);
    EXPECT_EQ(querySendOnce("127.0.0.1", port, "", "", 0, 0, 1, 0, 0, 0, 0), nullptr);
    EXPECT_EQ(querySendOnce("127.0.0.1", port, "ACTION=Query", nullptr, 0, 0, 1, 0, 0, 0, 0),
              nullptr);
    EXPECT_EQ(querySendOnce("127.0.0.1", 0, "ACTION=Query", "", 0, 0, 1, 0, 0, 0, 0), nullptr);
    EXPECT_EQ(server.accepted(), 0);
    // An empty body string is accepted, unlike a null one.
    Text body(querySendOnce("127.0.0.1", port, "ACTION=Query", "", 0, 0, 1, 0, 0, 0, 0));
    ASSERT_TRUE(body);
    EXPECT_EQ(std::string(body.get()), successAnswer());
}

TEST(SendOnce, EmptyBodyIsNoAnswer)
{
    // A reply with no body bytes counts as no answer and gives null.
    TcpPeer server(Script().readHttpRequest().send("HTTP/1.1 204 No Content\r\n\r\n").close());
    EXPECT_EQ(querySendOnce("127.0.0.1", server.port(), "/x", "", 1, 0, 1, 0, 0, 0, 0), nullptr);
}

// The typed record: the cause of a failed execution comes up from the socket layer (the result
// is -1 for every failure without an answer), and an execution writes nothing back anywhere.
TEST(ExecuteServer, EveryFailureNamesItsCause)
{
    // Each case runs queryExecuteServer with one attempt and a one-second budget, then compares
    // the result and the text that queryCauseText renders from the filled QueryCause.
    struct Case {
        const char *name;
        std::unique_ptr<TcpPeer> peer; // null: nothing listens
        const char *host;
        int32_t result;
        std::string cause;
    };
    // This page leaves <p> and <br> open, so it is not well-formed XML and gets QUERY_XML_ERROR;
    // the closed 407 body below gives QUERY_OK with its status noted.
    const std::string page = "<html><body><p>Internal Server Error<br></body></html>";
    // The slow peer waits 2500 ms, past the one-second budget, so it fails like the silent one. 2
    // << 20 is 2097152 bytes, twice maxAnswer, and 70000 header bytes exceed the 65536 limit. Only
    // the plain answer leaves the cause text empty.
    Case cases[] = {
        {"refused", nullptr, "127.0.0.1", -1, "connection refused"},
        {"unresolvable", nullptr, "no-such-host.invalid", -1, "name not resolved"},
        {"silent", std::make_unique<TcpPeer>(Script().readHttpRequest().stall()), "127.0.0.1", -1,
         "no answer within 1 s"},
        {"slow",
         std::make_unique<TcpPeer>(
             Script().readHttpRequest().sleep(2500).send(httpAnswer(successAnswer()))),
         "127.0.0.1", -1, "no answer within 1 s"},
        {"reset", std::make_unique<TcpPeer>(Script().readHttpRequest().reset()), "127.0.0.1", -1,
         "connection reset"},
        {"closed", std::make_unique<TcpPeer>(Script().readHttpRequest().close()), "127.0.0.1", -1,
         "connection closed without an answer"},
        {"not XML",
         std::make_unique<TcpPeer>(
             Script()
                 .readHttpRequest()
                 .send("HTTP/1.0 500 Internal Server Error\r\nContent-Type: text/html\r\n\r\n" +
                       page)
                 .close()),
         "127.0.0.1", QUERY_XML_ERROR, "answer not XML (HTTP status 500)"},
        {"XML error page",
         std::make_unique<TcpPeer>(Script()
                                       .readHttpRequest()
                                       .send("HTTP/1.0 407 Proxy Authentication "
                                             "Required\r\n\r\n<html><body>No</body></html>")
                                       .close()),
         "127.0.0.1", QUERY_OK, "answer with HTTP status 407"},
        {"answer", std::make_unique<TcpPeer>(answering(successAnswer())), "127.0.0.1", QUERY_OK,
         ""},
        // what one answer may cost is bounded, whatever the server sends
        {"answer past maxAnswer",
         std::make_unique<TcpPeer>(
             Script().readHttpRequest().send(httpAnswer(std::string(2 << 20, ' '))).close()),
         "127.0.0.1", -1, "answer larger than 1048576 bytes"},
        {"headers past 64 KB",
         std::make_unique<TcpPeer>(Script()
                                       .readHttpRequest()
                                       .send("HTTP/1.0 200 OK\r\nX-Padding: " +
                                             std::string(70000, 'p') + "\r\n\r\n" + successAnswer())
                                       .close()),
         "127.0.0.1", -1, "answer headers larger than 65536 bytes"},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        QueryServer server{};
        server.host = c.host;
        // Cases without a peer get a port nothing listens on.
        server.port = c.peer ? c.peer->port() : peers::unusedPort();
        server.timeoutMs = 1500; // whole seconds: one
        server.retries = 1;
        server.maxAnswer = 1 << 20;
        Object command = makeCommand({{"NQIO COMMAND", "ACTION=Query"}, {"Text", "oil"}});
        QueryObject *tree = nullptr;
        QueryCause cause{};
        // The holder argument is null, so the record alone supplies host, port, timeout and
        // limits.
        EXPECT_EQ(queryExecuteServer(&server, nullptr, command.get(), &tree, &cause), c.result);
        // The text comes back in heap memory that the caller frees.
        char *text = queryCauseText(&cause);
        EXPECT_EQ(std::string(text), c.cause);
        free(text);
        EXPECT_EQ(server.timeoutMs, 1500) << "the record is never written";
        // Some outcomes still leave a tree, such as the not-XML and 407 ones, so it is freed when
        // present.
        if (tree) queryObjectFree(&tree);
    }
}

// Two identical executions with the same holder reach the proxy only once, because the answer is
// cached on the holder as sized by the record's cacheSize. Requests go to the record's proxy, and
// the holder receives no options.
TEST(ExecuteServer, CacheLivesOnTheHolderAndProxyComesFromTheRecord)
{
    TcpPeer proxy(answering(successAnswer("4")));
    // Holder at port 9 with no options; it supplies only the cache, not the proxy.
    Object holder = makeConnection(9, {});
    QueryServer server{};
    server.host = "search.example.org";
    server.port = 9000;
    server.timeoutMs = 5000;
    server.retries = 1;
    server.proxyHost = "127.0.0.1";
    server.proxyPort = proxy.port();
    server.cacheSize = 2;
    for (int round = 0; round < 2; ++round) {
        Object command = makeCommand({{"NQIO COMMAND", "ACTION=Query"}, {"Text", "oil"}});
        QueryObject *tree = nullptr;
        // The cause pointer may be null when the caller doesn't need one.
        ASSERT_EQ(queryExecuteServer(&server, holder.get(), command.get(), &tree, nullptr), 0);
        queryObjectFree(&tree);
    }
    EXPECT_EQ(proxy.accepted(), 1) << "the second execution is answered from the cache";
    // Unlike queryExecute, which writes its normalized options back into the connection.
    EXPECT_EQ(option(holder.get(), "NQIO TIMEOUT"), "<absent>") << "no option is written";
    EXPECT_EQ(option(holder.get(), "NQIO PROXY HOSTNAME"), "<absent>");
}
