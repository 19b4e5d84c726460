/* unsubscribe_test.cpp - mail that arrives, on the whole road: a one-click unsubscribe through the
 * real endpoint with curl, and returned mails read from a Maildir; after each, the next run
 * leaves the suppressed agents out and mails everyone else as before. */
#include "road.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <csignal>
#include <sys/stat.h>
#include <thread>

using nlohmann::json;

namespace
{

// The secret goes into the config, and the endpoint test later checks that it never appears in the
// host log.
constexpr const char *kSecret = "a secret the alert tests keep to themselves";

std::string arrivalKeys(const Road &road, const std::string &more)
{
    // more is appended as given, so callers end each of their keys with a newline themselves.
    return "LEDGERFILE=" + road.dir.file("ledger.db") + "\nUNSUBSCRIBESECRET=" + kSecret + "\n" +
           more;
}

long long figure(const HostRun &run, const char *task, const char *name)
{
    // The JSON is parsed without exceptions. An unparsable stats text or a missing figure returns
    // -1, which stays distinct from a real count of 0.
    json stats = json::parse(run.statsJson, nullptr, false);
    if (stats.is_discarded() || !stats["tasks"][task].contains(name)) return -1;
    return stats["tasks"][task][name].get<long long>();
}

// The ledger forgets who got which document and keeps its suppression list, so that the same
// documents alert everyone again.
void forgetDeliveries(const Road &road)
{
    // The ledger file is opened directly with SQLite, which works because these tests configure
    // the ledger through LEDGERFILE.
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(road.dir.file("ledger.db").c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, "DELETE FROM ledger", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
}

// What each person got: recipient and subject, per recipient of every mail.
std::multiset<std::string> received(const Road &road)
{
    // A multiset keeps repeated recipient and subject pairs and makes comparison ignore delivery
    // order. at("Subject") throws if a stored mail has no Subject.
    std::multiset<std::string> keys;
    for (const StoredMail &mail : road.mails())
        for (const std::string &to : mail.to)
            keys.insert(to + "\n" + mail.headers.at("Subject"));
    return keys;
}

// keys without those of address (of one task's subjects when prefix is not empty).
std::multiset<std::string> without(std::multiset<std::string> keys, const std::string &address,
                                   const std::string &prefix)
{
    // rfind at position 0 is a prefix test. The "\n" after the address stops it from matching a
    // longer address that begins the same way, and an empty prefix removes every key of that
    // address.
    for (auto at = keys.begin(); at != keys.end();)
        at = at->rfind(address + "\n" + prefix, 0) == 0 ? keys.erase(at) : std::next(at);
    return keys;
}

std::string curl(const std::vector<std::string> &args)
{
    // With -o /dev/null and -w %{http_code}, the output is only the status code. The empty Expect
    // header stops curl from waiting for a continue reply before large bodies, and --max-time
    // bounds a hang.
    std::vector<std::string> all = {"-s", "-o",      "/dev/null",  "-w", "%{http_code}",
                                    "-H", "Expect:", "--max-time", "10"};
    all.insert(all.end(), args.begin(), args.end());
    std::string out;
    runTool("/usr/bin/curl", all, &out);
    return out;
}

int endpointPort(const std::string &logPath)
{
    // The log is polled up to 100 times at 100 ms, about 10 seconds. rfind takes the latest
    // announcement, atoi stops at the first non-digit after the port, and 0 means it never
    // appeared.
    const std::string mark = "unsubscribes at http://127.0.0.1:";
    for (int i = 0; i < 100; i++) {
        std::string log = readFile(logPath);
        size_t at = log.rfind(mark);
        if (at != std::string::npos) return atoi(log.c_str() + at + mark.size());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return 0;
}

std::string suppressedList(Road &road, const std::string &config)
{
    // The host is run with no documents and only the listing flag. The output holds tab-separated
    // rows, as the later searches for address, task and reason show.
    HostRun run = road.runHost(config, {}, {"--list-suppressed"});
    EXPECT_EQ(run.exitCode, 0) << run.log;
    return run.output;
}

const StoredMail *alertMailTo(const std::vector<StoredMail> &mails, const std::string &address)
{
    // Only single-recipient mails whose subject starts "Alert for" count as one agent's alert, and
    // the first such mail wins. The pointer refers into mails and is valid only while that vector
    // lives.
    for (const StoredMail &mail : mails)
        if (mail.headers.count("Subject") &&
            mail.headers.at("Subject").rfind("Alert for", 0) == 0 && mail.to.size() == 1 &&
            mail.to[0] == address)
            return &mail;
    return nullptr;
}

// searchsim and mailsink with the example data; false with *why.
bool startPeers(Road *road, std::string *why)
{
    // The && short-circuits, so the sink is not started when the search server fails, and why then
    // holds the first error.
    return road->startSearch({}, why) && road->startSink({}, why);
}

// Per-agent mails carry both unsubscribe forms and the one-click header, list mails none; the
// endpoint records only a POSTed one-click body with the issued token; afterwards that agent
// gets nothing from that task and everyone else what they got before.
TEST(ArrivalRoad, OneClickThroughTheEndpointStopsThatTaskOnly)
{
    Road road;
    std::string why;
    ASSERT_TRUE(startPeers(&road, &why)) << why;
    // UNSUBSCRIBETOKEN and USERNAME appear as placeholders in the URL. The issued token is later
    // cut out between "/unsubscribe/" and the "?".
    std::string config = road.writeConfig(arrivalKeys(
        road, "UNSUBSCRIBEURL=https://alerts.example.test/unsubscribe/UNSUBSCRIBETOKEN?u=USERNAME\n"
              "UNSUBSCRIBEMAILTO=unsubscribe@example.test\n"));
    std::string documents = road.writeDocuments(12);
    HostRun first = road.runHost(config, {documents});
    ASSERT_EQ(first.exitCode, 0) << first.log;
    std::multiset<std::string> before = received(road);
    std::vector<StoredMail> mails = road.mails();
    ASSERT_FALSE(mails.empty());
    const StoredMail *chosen = nullptr;
    for (const StoredMail &mail : mails) {
        // A mail counts as per-agent by its "Alert for" subject. Every other mail must carry no
        // List-Unsubscribe header at all.
        bool perAgent = mail.headers.at("Subject").rfind("Alert for", 0) == 0;
        EXPECT_EQ(mail.headers.count("List-Unsubscribe"), perAgent ? 1u : 0u) << mail.raw;
        if (!perAgent) continue;
        EXPECT_EQ(mail.headers.at("List-Unsubscribe-Post"), "List-Unsubscribe=One-Click");
        // The mailto form follows the web form after ", " in the same header.
        EXPECT_NE(mail.headers.at("List-Unsubscribe").find(", <mailto:unsubscribe@example.test?"),
                  std::string::npos);
        if (chosen == nullptr) chosen = &mail;
    }
    ASSERT_NE(chosen, nullptr);
    std::string header = chosen->headers.at("List-Unsubscribe");
    // 13 is the length of "/unsubscribe/". The token runs up to the "?" that starts the query.
    size_t start = header.find("/unsubscribe/") + 13;
    std::string token = header.substr(start, header.find('?', start) - start);
    std::string address = chosen->to[0];
    EXPECT_EQ(figure(first, "Alerts", "AlertRecipientsSuppressed"), 0);

    pid_t endpoint =
        road.startHost({"--config", config, "--unsubscribe-listen", "127.0.0.1:0"}, "endpoint.out");
    int port = endpointPort(road.dir.file("alerthost.log"));
    ASSERT_GT(port, 0) << readFile(road.dir.file("endpoint.out"));
    // The query names user x, yet the final POST to this URL suppresses the chosen address, so the
    // recorded recipient does not depend on u.
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/unsubscribe/" + token + "?u=x";
    std::string forged = token;
    // Swapping the second-to-last character between 'a' and 'b' guarantees that forged differs
    // from token whatever that character was.
    forged[forged.size() - 2] = forged[forged.size() - 2] == 'a' ? 'b' : 'a';
    // The body starts with a valid one-click field and is over 9000 bytes, so only its size can
    // cause the 413.
    writeFile(road.dir.file("big.txt"), "List-Unsubscribe=One-Click&" + std::string(9000, 'x'));
    struct Case {
        std::vector<std::string> args;
        const char *code;
    } cases[] = {
        {{url}, "200"}, // a link scanner's GET changes nothing
        {{"-d", "List-Unsubscribe=Maybe", url}, "400"},
        {{"-d", "%zz", url}, "400"},
        {{"-X", "PUT", "-d", "List-Unsubscribe=One-Click", url}, "405"},
        {{"-d", "List-Unsubscribe=One-Click",
          "http://127.0.0.1:" + std::to_string(port) + "/unsubscribe/" + forged},
         "403"},
        {{"-d", "List-Unsubscribe=One-Click", "http://127.0.0.1:" + std::to_string(port) + "/"},
         "403"},
        {{"--data-binary", "@" + road.dir.file("big.txt"), url}, "413"},
    };
    // Each case checks only its status. The empty list at the end of this phase shows that none of
    // them, including the 200 for a GET, recorded anything.
    for (const Case &c : cases)
        EXPECT_EQ(curl(c.args), c.code) << c.args.back();
    // many connections with garbage at once: refused or dropped, none served as a success
    std::vector<std::unique_ptr<LineClient>> clients;
    // All 200 connections are opened before any is read. Those that fail to connect are kept but
    // sent nothing.
    for (int i = 0; i < 200; i++) {
        clients.emplace_back(new LineClient());
        if (clients.back()->connectTo(port)) clients.back()->send("\x16\x03garbage\r\n\r\n");
    }
    for (auto &client : clients) {
        client->setTimeout(5000);
        // Each read waits up to 5 seconds. A refused, dropped or error reply passes, and only a
        // 2xx status line fails.
        EXPECT_EQ(client->readAll().find("HTTP/1.1 2"), std::string::npos);
    }
    clients.clear();
    EXPECT_EQ(suppressedList(road, config), "");

    // Only this well-formed POST with the issued token may suppress the address.
    EXPECT_EQ(curl({"-d", "List-Unsubscribe=One-Click", url}), "200");
    kill(endpoint, SIGTERM);
    // SIGTERM must make the endpoint exit with code 0 within 10 seconds.
    EXPECT_EQ(finishProcess(endpoint, 10000), 0);
    std::string log = readFile(road.dir.file("alerthost.log"));
    EXPECT_NE(log.find("refused: forged token"), std::string::npos) << log;
    EXPECT_EQ(log.find(kSecret), std::string::npos);
    EXPECT_NE(suppressedList(road, config).find(address + "\tAlerts\tunsubscribed\t"),
              std::string::npos);

    // Forgetting deliveries lets the same documents alert again, and removing the mails makes
    // received() count only the second run.
    forgetDeliveries(road);
    removeMails(road);
    HostRun second = road.runHost(config, {documents});
    ASSERT_EQ(second.exitCode, 0) << second.log;
    // Only the address's "Alert for" keys drop. Its keys with other subjects stay, since the
    // unsubscription covers the Alerts task alone.
    std::multiset<std::string> expected = without(before, address, "Alert for");
    // The chosen address had alerts, so the equality below tests a real removal.
    EXPECT_LT(expected.size(), before.size());
    EXPECT_TRUE(received(road) == expected) << received(road).size() << " " << expected.size();
    // The suppressed figure must equal the number of dropped keys, one per withheld recipient.
    EXPECT_EQ(figure(second, "Alerts", "AlertRecipientsSuppressed"),
              (long long)(before.size() - expected.size()));
    EXPECT_NE(second.log.find(address + " unsubscribed from this task."), std::string::npos);

    // --unsuppress takes the address off, leaving the listing empty again.
    HostRun unsuppressed = road.runHost(config, {}, {"--unsuppress", address});
    EXPECT_EQ(unsuppressed.exitCode, 0) << unsuppressed.log;
    EXPECT_EQ(suppressedList(road, config), "");
}

// Returned mails in a Maildir: a Postfix DSN and a plain bounce suppress their address for
// every task (a list mail's DSN its reported recipient), a temporary one only counts, a forged
// return token, a cut message and a mail that is no bounce are read and ignored with a line, an
// empty file stays in new/.
TEST(ArrivalRoad, BouncesFromAMaildirSuppressTheirAddresses)
{
    Road road;
    std::string why;
    ASSERT_TRUE(startPeers(&road, &why)) << why;
    // With a soft limit of 2, the single temporary bounce for one agent stays below the limit, so
    // that address is never listed.
    std::string config = road.writeConfig(
        arrivalKeys(road, "BOUNCEADDRESS=bounces@example.test\nBOUNCESOFTLIMIT=2\n"));
    std::string documents = road.writeDocuments(12);
    HostRun first = road.runHost(config, {documents});
    ASSERT_EQ(first.exitCode, 0) << first.log;
    std::multiset<std::string> before = received(road);
    std::vector<StoredMail> mails = road.mails();
    // Each return path has the form bounces+…@example.test. 13 is the length of "@example.test",
    // and size > 13 requires something before it.
    for (const StoredMail &mail : mails)
        EXPECT_TRUE(mail.from.rfind("bounces+", 0) == 0 && mail.from.size() > 13 &&
                    mail.from.compare(mail.from.size() - 13, 13, "@example.test") == 0)
            << mail.from;
    const char *agents[] = {"ann@example.org", "bob@example.org", "carla@example.org",
                            "dev@example.org", "emma@example.org"};
    std::vector<std::string> paths;
    for (const char *agent : agents) {
        const StoredMail *mail = alertMailTo(mails, agent);
        ASSERT_NE(mail, nullptr) << agent;
        paths.push_back(mail->from);
    }
    std::string listPath; // a list mail's return path names no recipient
    // If several digest mails include the recipient, the last one's return path is used.
    for (const StoredMail &mail : mails)
        if (mail.headers.at("Subject").rfind("Digest:", 0) == 0 &&
            std::find(mail.to.begin(), mail.to.end(), "farid@example.org") != mail.to.end())
            listPath = mail.from;
    ASSERT_FALSE(listPath.empty());
    std::string source = std::string(ALERT_SOURCE_DIR) + "/tests/e2e/bounces/";
    // The template's RETURNPATH, RECIPIENT and STATUS words are replaced at every occurrence. The
    // path and recipient default to the agent at index agent.
    auto filled = [&](const char *file, int agent, const char *status, const std::string &path = "",
                      const char *recipient = nullptr) {
        std::string text = readFile(source + file);
        for (auto [word, value] :
             {std::pair<std::string, std::string>{"RETURNPATH", path.empty() ? paths[agent] : path},
              {"RECIPIENT", recipient != nullptr ? recipient : agents[agent]},
              {"STATUS", status}}) {
            for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at))
                text.replace(at, word.size(), value);
        }
        return text;
    };
    std::string maildir = road.dir.file("bounces");
    // The empty folder name creates the Maildir root before its three subfolders. mkdir errors
    // such as an existing folder are ignored.
    for (const char *folder : {"", "/new", "/cur", "/tmp"})
        mkdir((maildir + folder).c_str(), 0700);
    std::string forged = filled("postfix_dsn.eml", 3, "5.1.1");
    size_t plus = 0;
    // 8 is the length of "bounces+". The six characters after it are replaced by "aaaaaa"
    // everywhere in the message, so the return path no longer names a valid token.
    while ((plus = forged.find(paths[3].substr(8, 6), plus)) != std::string::npos)
        forged.replace(plus, 6, "aaaaaa");
    // 3.soft carries a temporary 4.x status, 5.cut keeps only the first 300 characters, and 8.list
    // pairs the list mail's return path with its reported recipient.
    const std::pair<const char *, std::string> files[] = {
        {"1.dsn", filled("postfix_dsn.eml", 0, "5.1.1")},
        {"2.plain", filled("plain_qmail.eml", 1, "5.1.1")},
        {"3.soft", filled("postfix_dsn.eml", 2, "4.2.2")},
        {"4.forged", forged},
        {"5.cut", filled("postfix_dsn.eml", 4, "5.1.1").substr(0, 300)},
        {"6.reply", readFile(source + "not_a_bounce.eml")},
        {"7.empty", ""},
        {"8.list", filled("postfix_dsn.eml", 0, "5.1.1", listPath, "farid@example.org")},
    };
    for (const auto &file : files)
        writeFile(maildir + "/new/" + file.first, file.second);

    HostRun read = road.runHost(config, {}, {"--read-bounces", maildir});
    // Seven files are read and moved to cur/, while the empty one stays in new/ and makes the run
    // exit with 1.
    EXPECT_EQ(read.exitCode, 1) << read.log; // the empty file could not be read
    EXPECT_EQ(listFiles(maildir + "/new"), std::vector<std::string>{"7.empty"});
    EXPECT_EQ(listFiles(maildir + "/cur").size(), 7u);
    // Every file, including the empty one, gets a log line naming it after "bounce ".
    for (const auto &file : files)
        EXPECT_NE(read.log.find(std::string("bounce ") + file.first), std::string::npos)
            << file.first;
    EXPECT_NE(read.log.find("4.forged ignored: its return token matches no task"),
              std::string::npos)
        << read.log;
    std::string list = suppressedList(road, config);
    EXPECT_NE(list.find("ann@example.org\t*\tbounced\t"), std::string::npos) << list;
    EXPECT_NE(list.find("bob@example.org\t*\tbounced\t"), std::string::npos) << list;
    EXPECT_NE(list.find("farid@example.org\t*\tbounced\t"), std::string::npos) << list;
    // The soft bounce, the forged token and the cut message suppress nobody.
    for (const char *kept : {"carla@", "dev@", "emma@"})
        EXPECT_EQ(list.find(kept), std::string::npos) << list;

    forgetDeliveries(road);
    removeMails(road);
    HostRun second = road.runHost(config, {documents});
    ASSERT_EQ(second.exitCode, 0) << second.log;
    // Bounced addresses lose all their keys whatever the subject, because their suppression covers
    // every task.
    std::multiset<std::string> expected =
        without(without(without(before, agents[0], ""), agents[1], ""), "farid@example.org", "");
    EXPECT_TRUE(received(road) == expected) << received(road).size() << " " << expected.size();
    // Both tasks report withheld recipients, which shows the bounce suppression applies across
    // tasks.
    EXPECT_GT(figure(second, "Alerts", "AlertRecipientsSuppressed"), 0);
    EXPECT_GT(figure(second, "Digest", "AlertRecipientsSuppressed"), 0);
    EXPECT_NE(second.log.find("ann@example.org suppressed: mail to it bounces."),
              std::string::npos);
}

} // namespace
