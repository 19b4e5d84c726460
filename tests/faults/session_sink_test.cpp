// Sessions that carry many mails, through the module against mailsink: more agents than
// parallel sessions, a refused recipient, a refused MAIL FROM and a connection dropped after
// an end of data; every mail arrives at most once and ends in exactly one state.
#include "module_fixture.h"
#include "tool_process.h"

#include <set>

namespace
{
using searchtest::successAnswer;

class SessionSink : public faults::ModuleFixture
{
};

std::string address(int i)
{
    return "agent" + std::to_string(i) + "@example.org";
}


// The sessions mailsink served, from its transcript ("ID direction line").
int sessions(const std::string &log)
{
    std::set<std::string> ids;
    size_t start = 0;
    while (start < log.size()) {
        size_t end = log.find('\n', start);
        if (end == std::string::npos) end = log.size();
        std::string line = log.substr(start, end - start);
        if (!line.empty()) ids.insert(line.substr(0, line.find(' ')));
        start = end + 1;
    }
    return static_cast<int>(ids.size());
}
} // namespace

TEST_F(SessionSink, FortyMailsOverThirtyTwoSessionsArriveOnceEachWithFaults)
{
    constexpr int kAgents = 40;
    std::vector<searchtest::Agent> agents;
    for (int i = 0; i < kAgents; i++)
        agents.push_back({"u" + std::to_string(i), address(i), "A"});
    searchtest::SearchServer search;
    search.answer(successAnswer(agents));
    TempDir tools;
    ToolProcess sink;
    std::string why;
    ASSERT_TRUE(startTool(MAILSINK_PATH,
                          {"--dir", tools.file("mail"), "--log", tools.file("sink.log"), "--refuse",
                           address(37), "--fail", "mail=451:1", "--drop", "message:1"},
                          tools, &sink, &why))
        << why;
    ASSERT_EQ(create(search.port(), sink.port, {{"SMTPSESSIONMESSAGES", "100"}}), 0);
    process();
    EXPECT_EQ(stopTool(&sink, SIGTERM), 0);

    int stored = 0;
    for (int i = 0; i < kAgents; i++) {
        int n = sinkStoredFor(tools.file("mail"), address(i));
        EXPECT_LE(n, 1) << address(i);
        stored += n;
    }
    EXPECT_EQ(sinkStoredFor(tools.file("mail"), address(37)), 0);
    const AlertTask *t = alertTask();
    EXPECT_EQ(t->mailsAccepted, stored);
    EXPECT_EQ(t->mailsAccepted, kAgents - 2) << "one refused, one dropped after its data";
    EXPECT_EQ(t->mailsFailed, 1);
    EXPECT_EQ(t->mailsUncertain, 1);
    EXPECT_EQ(t->mailsDeferred, 0);
    EXPECT_EQ(undeliveredLines(address(37)), 1);
    // 32 sessions at first; the eight mails beyond them follow on open sessions. The refused
    // MAIL FROM costs a new one; the dropped connection too, unless open sessions had already
    // taken every mail left by the time the drop was seen.
    int served = sessions(readFile(tools.file("sink.log")));
    EXPECT_GE(served, 33);
    EXPECT_LE(served, 34);
}
