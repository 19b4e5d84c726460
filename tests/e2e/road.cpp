/* road.cpp - the end-to-end fixture: the servers, the rewritten example configuration and
 * documents, the host run in its own folder, and the stored mails read back. */
#include "road.h"

#include "support/encode.h"

#include <gtest/gtest.h>
#include <csignal>

#include <arpa/inet.h>
#include <cstdlib>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

// Resolves a name against the examples folder of the source tree given at build time, e.g.
// "agents.json" becomes ALERT_SOURCE_DIR + "/examples/agents.json".
std::string examplePath(const std::string &name)
{
    return std::string(ALERT_SOURCE_DIR) + "/examples/" + name;
}

std::string stripBrackets(std::string value)
{
    // Strips only when both ends carry a bracket, so "<a@b>" becomes "a@b" while "<" or "a@b" stay
    // unchanged.
    if (value.size() >= 2 && value.front() == '<' && value.back() == '>')
        value = value.substr(1, value.size() - 2);
    return value;
}

std::string replaceAll(std::string text, const std::string &from, const std::string &to)
{
    // The next search starts after the inserted text, so a replacement that itself contains the
    // searched text is not scanned again and the loop ends.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

std::string decodeBase64(const std::string &text)
{
    std::string compact;
    // The decoder gets the text of a wrapped MIME part without its line breaks and spaces.
    for (char c : text)
        if (c != '\n' && c != '\r' && c != ' ') compact += c;
    char *out = nullptr;
    int length = base64Decode(compact.c_str(), &out);
    // The returned length is used instead of a terminating zero, so NUL bytes in an attachment
    // survive; a null buffer or non-positive length gives an empty string.
    std::string bytes(out ? out : "", out && length > 0 ? static_cast<size_t>(length) : 0);
    // The decoded buffer belongs to the caller and is released here; free also accepts null.
    free(out);
    return bytes;
}

int hexValue(char c)
{
    // Returns -1 for anything but a hex digit, which lets decodeQuotedPrintable keep such an '='
    // as plain text.
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Quoted-printable back to its bytes: "=XX" escapes and "=" soft line breaks.
std::string decodeQuotedPrintable(const std::string &text)
{
    std::string bytes;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '=') {
            bytes += text[i];
        } else if (i + 1 < text.size() && text[i + 1] == '\n') {
            // A soft line break "=\n" is dropped entirely; this relies on readStoredMail having
            // turned CRLF into LF first.
            ++i;
        } else if (i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
                   hexValue(text[i + 2]) >= 0) {
            // Example: "=3D" gives 3 * 16 + 13 = 61, the byte '='.
            bytes += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            // Skips both hex digits; the loop's own increment moves past the second.
            i += 2;
        } else {
            bytes += text[i];
        }
    }
    return bytes;
}

bool isQuotedPrintable(const std::map<std::string, std::string> &headers)
{
    // The encoding name is compared exactly and case-sensitively.
    auto found = headers.find("Content-Transfer-Encoding");
    return found != headers.end() && found->second == "quoted-printable";
}

// Splits a header block into name and value pairs; the first of each name is kept.
// Header fields as a receiver reads them: a folded field unfolded first (RFC 5322 2.2.3).
std::map<std::string, std::string> parseHeaders(const std::string &block)
{
    std::map<std::string, std::string> headers;
    // Unfolding first joins a continuation line to the field before it, so "Subject: a\n b" is
    // read as "Subject: a b" and a tab-folded line keeps its tab.
    std::istringstream in(replaceAll(replaceAll(block, "\n ", " "), "\n\t", "\t"));
    for (std::string line; std::getline(in, line);) {
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        // Only leading spaces are removed; a value of spaces alone becomes empty because erase(0,
        // npos) clears it.
        value.erase(0, value.find_first_not_of(' '));
        // emplace leaves an existing name alone, so only the first of repeated fields is kept.
        headers.emplace(line.substr(0, colon), value);
    }
    return headers;
}

} // namespace

std::string exampleFile(const std::string &name)
{
    return readFile(examplePath(name));
}

int closedPort()
{
    // Binding to port 0 lets the kernel pick a free loopback port, which is read back and released
    // again; the port is free at that moment but not reserved, and 0 is returned when bind or
    // getsockname fails.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size) == 0)
        port = ntohs(address.sin_port);
    close(fd);
    return port;
}

size_t countOf(const std::string &text, const std::string &needle)
{
    size_t count = 0;
    // Counts non-overlapping matches: "aaaa" holds "aa" twice, not three times.
    for (size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + needle.size()))
        ++count;
    return count;
}

StoredMail readStoredMail(const std::string &path)
{
    StoredMail mail;
    mail.file = path;
    // With CRLF turned into LF, the header and body split is "\n\n" and quoted-printable soft
    // breaks are "=\n".
    mail.raw = replaceAll(readFile(path), "\r\n", "\n");
    // Without a blank line the whole text counts as the header block and the body is empty.
    size_t split = mail.raw.find("\n\n");
    std::string head = mail.raw.substr(0, split);
    std::string body = split == std::string::npos ? "" : mail.raw.substr(split + 2);
    std::istringstream in(head);
    for (std::string line; std::getline(in, line);) {
        // Prefix tests via rfind at position 0; 17 and 15 are the lengths of "X-Envelope-From: "
        // and "X-Envelope-To: ".
        if (line.rfind("X-Envelope-From: ", 0) == 0) mail.from = stripBrackets(line.substr(17));
        if (line.rfind("X-Envelope-To: ", 0) == 0)
            mail.to.push_back(stripBrackets(line.substr(15)));
    }
    mail.headers = parseHeaders(head);
    // operator[] gives an empty type when the header is missing, which then takes the single-part
    // path below.
    std::string type = mail.headers["Content-Type"];
    size_t boundaryAt = type.find("boundary=\"");
    if (boundaryAt == std::string::npos) {
        mail.body = isQuotedPrintable(mail.headers) ? decodeQuotedPrintable(body) : body;
        return mail;
    }
    // 10 is the length of `boundary="`; boundary="abc" yields the delimiter "--abc" used between
    // parts in the body.
    std::string boundary =
        "--" + type.substr(boundaryAt + 10, type.find('"', boundaryAt + 10) - boundaryAt - 10);
    // Parts between the boundary lines: the first text part is the body, a part with a
    // disposition is the attachment.
    size_t at = body.find(boundary);
    while (at != std::string::npos) {
        // The part begins after the newline that ends its boundary line.
        size_t start = body.find('\n', at);
        // The closing "--abc--" also matches "--abc", so it ends the last part; after it no
        // further boundary is found and the loop stops.
        size_t next = body.find(boundary, at + boundary.size());
        if (start == std::string::npos || next == std::string::npos) break;
        std::string part = body.substr(start + 1, next - start - 1);
        size_t partSplit = part.find("\n\n");
        std::map<std::string, std::string> headers = parseHeaders(part.substr(0, partSplit));
        std::string content = partSplit == std::string::npos ? "" : part.substr(partSplit + 2);
        auto disposition = headers.find("Content-Disposition");
        if (disposition != headers.end()) {
            // 10 is the length of `filename="`; the name runs up to the next quote.
            size_t name = disposition->second.find("filename=\"");
            if (name != std::string::npos)
                mail.attachmentName = disposition->second.substr(
                    name + 10, disposition->second.find('"', name + 10) - name - 10);
            // A part with a disposition is always base64-decoded, whatever its encoding header
            // says, and a later such part replaces an earlier one.
            mail.attachment = decodeBase64(content);
        } else if (mail.body.empty()) {
            // The body is filled only while it is still empty, so a later text part does not
            // overwrite it.
            mail.body = isQuotedPrintable(headers) ? decodeQuotedPrintable(content) : content;
        }
        at = next;
    }
    return mail;
}

Road::~Road()
{
    // Each tool still running is stopped with SIGTERM, and a non-zero exit becomes a non-fatal
    // test failure that shows its stderr.
    for (ToolProcess *tool : {&search, &sink}) {
        if (tool->pid <= 0) continue;
        int code = stopTool(tool, SIGTERM);
        if (code != 0)
            ADD_FAILURE() << "a server ended with " << code << ":\n" << readFile(tool->stderrPath);
    }
}

bool Road::startSearch(const std::vector<std::string> &args, std::string *why)
{
    std::vector<std::string> all = args;
    // The defaults below are added only for options the caller did not pass, so a test's own
    // --agents or --docs wins.
    bool agents = false, docs = false;
    for (const std::string &arg : args) {
        agents = agents || arg == "--agents";
        docs = docs || arg == "--docs";
    }
    if (!agents) all.insert(all.end(), {"--agents", examplePath("agents.json")});
    if (!docs) all.insert(all.end(), {"--docs", examplePath("docs")});
    all.insert(all.end(), {"--log", dir.file("searchsim.log")});
    return startTool(SEARCHSIM_PATH, all, dir, &search, why);
}

bool Road::startSink(const std::vector<std::string> &args, std::string *why)
{
    // Set before starting so that mails() and removeMails read the folder the sink writes into.
    mailDirectory = dir.file("mails");
    std::vector<std::string> all = args;
    all.insert(all.end(), {"--dir", mailDirectory});
    return startTool(MAILSINK_PATH, all, dir, &sink, why);
}

std::string Road::writeSoloConfig(const std::string &subject,
                                  const std::string &taskLines) const
{
    // Uses search.port and sink.port as they stand when called; taskLines follow the [Alerts]
    // keys, so a test can add keys to that section or append further sections.
    std::string text =
        "[Pipeline]\nModule=" + std::string(ALERTMODULE_PATH) +
        "\nTasks=Alerts\nFirstTask=Alerts\nLogLevel=5\nLogFile=" + dir.file("alerthost.log") +
        "\n[Alerts]\nKOVASERVER=127.0.0.1:" + std::to_string(search.port) +
        "\nSMTPSERVER=127.0.0.1\nSMTPPORT=" + std::to_string(sink.port) +
        "\nSMTPSENDFROM=alerts@example.org\nSMTPSUBJECT=" + subject +
        "\nTemplate=" + examplePath("alert.txt") +
        "\nATTACHMENTTemplate=" + examplePath("alert_attachment.txt") + "\nFIELDS=ZNECONTENT\n" +
        taskLines;
    // Shares the name alert.cfg with writeConfig, so the later call overwrites the earlier file.
    std::string path = dir.file("alert.cfg");
    writeFile(path, text);
    return path;
}

std::string Road::writeConfig(const std::string &extraDefaults,
                              const std::map<std::string, std::string> &replacements)
{
    // Keys of the example configuration are rewritten with these values; caller replacements are
    // applied on top, e.g. {"SMTPPORT", "1"} overrides the sink port.
    std::map<std::string, std::string> values = {
        {"Module", ALERTMODULE_PATH},
        {"KOVASERVER", "127.0.0.1:" + std::to_string(search.port)},
        {"SMTPPORT", std::to_string(sink.port)},
        {"Template", examplePath("alert.txt")},
        {"ATTACHMENTTemplate", examplePath("alert_attachment.txt")},
        {"LISTTemplate", examplePath("alert_list.txt")},
    };
    for (const auto &replacement : replacements)
        values[replacement.first] = replacement.second;
    std::string text;
    std::istringstream in(exampleFile("alert.cfg"));
    for (std::string line; std::getline(in, line);) {
        size_t equals = line.find('=');
        auto found =
            equals == std::string::npos ? values.end() : values.find(line.substr(0, equals));
        // A line is rewritten only when its text before '=' matches a key exactly, in whatever
        // section it stands; lines without '=' pass unchanged.
        if (found != values.end()) line = found->first + "=" + found->second;
        text += line + "\n";
        // Log paths go right after [Pipeline] and extraDefaults right after [Default];
        // extraDefaults must supply its own trailing newlines.
        if (line == "[Pipeline]")
            text += "LogFile=" + dir.file("alerthost.log") +
                    "\nLibraryLog=" + dir.file("library.log") + "\n";
        if (line == "[Default]") text += extraDefaults;
    }
    std::string path = dir.file("alert.cfg");
    writeFile(path, text);
    return path;
}

std::string Road::writeDocuments(int count)
{
    std::string text;
    std::istringstream in(exampleFile("documents.jsonl"));
    int lines = 0;
    // A negative count copies all lines and 0 writes an empty file; the example port 9000 is
    // redirected to the search server's port.
    for (std::string line; (count < 0 || lines < count) && std::getline(in, line); ++lines)
        text += replaceAll(line, "http://127.0.0.1:9000/",
                           "http://127.0.0.1:" + std::to_string(search.port) + "/") +
                "\n";
    std::string path = dir.file("documents.jsonl");
    writeFile(path, text);
    return path;
}

HostRun Road::runHost(const std::string &config, const std::vector<std::string> &documents,
                      const std::vector<std::string> &options, int timeoutMs)
{
    HostRun run;
    // Fixed options come first, then the caller's options, then the document paths.
    std::vector<std::string> args = {"--config", config, "--stats-json", dir.file("stats.json"),
                                     "--no-progress"};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), documents.begin(), documents.end());
    // The module writes downloads and character-set tables into its working directory.
    char previous[4096];
    // The child inherits the working directory, so the test switches into its own folder just for
    // the start.
    if (!getcwd(previous, sizeof previous) || chdir(dir.path.c_str()) != 0) return run;
    pid_t pid = startProcess(ALERTHOST_PATH, args, dir.file("host.out"));
    // Restored right after the start, so the test process keeps its own directory while the host
    // runs.
    if (chdir(previous) != 0) return run;
    // -1 marks a host that never started.
    run.exitCode = pid > 0 ? finishProcess(pid, timeoutMs) : -1;
    run.output = readFile(dir.file("host.out"));
    run.log = readFile(dir.file("alerthost.log"));
    run.libraryLog = readFile(dir.file("library.log"));
    run.statsJson = readFile(dir.file("stats.json"));
    return run;
}

namespace
{
// Scrapes url and parses it with the Prometheus client's own parser: one line
// "name{label=value,...} value" per sample, sorted; "error: ..." when it does not parse.
constexpr const char *kScrape = R"(
import sys, urllib.request
from prometheus_client.parser import text_string_to_metric_families
text = urllib.request.urlopen(sys.argv[1], timeout=5).read().decode()
lines = []
for family in text_string_to_metric_families(text):
    for s in family.samples:
        labels = ",".join("%s=%s" % kv for kv in sorted(s.labels.items()))
        lines.append("%s{%s} %r" % (s.name, labels, float(s.value)))
print("\n".join(sorted(lines)))
)";

} // namespace

std::map<std::string, double> scrapeMetrics(int port)
{
    std::string out;
    std::map<std::string, double> samples;
    // The script gets the URL as its argument; any non-zero exit yields an empty map.
    if (runTool("/usr/bin/python3",
                {"-c", kScrape, "http://127.0.0.1:" + std::to_string(port) + "/metrics"},
                &out) != 0)
        return samples;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        // Splitting at the last space keeps spaces inside label values in the key, e.g. "x{a=b c}
        // 3.0" maps "x{a=b c}" to 3.0.
        size_t space = line.rfind(' ');
        if (space != std::string::npos)
            samples[line.substr(0, space)] = atof(line.c_str() + space + 1);
    }
    return samples;
}

int metricsPort(const std::string &log)
{
    size_t at = log.find("metrics at http://127.0.0.1:");
    return at == std::string::npos ? 0 : atoi(log.c_str() + at + 28);
}

std::vector<StoredMail> Road::mails() const
{
    std::vector<StoredMail> found;
    // Only files with a non-empty name before ".eml" are read, in the order listFiles returns
    // them.
    for (const std::string &name : listFiles(mailDirectory))
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".eml") == 0)
            found.push_back(readStoredMail(mailDirectory + "/" + name));
    return found;
}

std::multiset<std::string> mailKeys(const Road &road)
{
    std::multiset<std::string> keys;
    for (const StoredMail &mail : road.mails()) {
        // The key joins subject, body, attachment and recipients, so comparing multisets ignores
        // file order but counts duplicate mails; at throws when a mail has no Subject.
        std::string key = mail.headers.at("Subject") + "\n" + mail.body + "\n" +
                          mail.attachmentName + "\n" + mail.attachment;
        for (const std::string &to : mail.to)
            key += "\n" + to;
        keys.insert(key);
    }
    return keys;
}

void removeMails(const Road &road)
{
    // Removes every listed file in the folder, not only .eml files.
    for (const std::string &name : listFiles(road.mailDirectory))
        unlink((road.mailDirectory + "/" + name).c_str());
}

pid_t Road::startHost(const std::vector<std::string> &args, const std::string &outName)
{
    char previous[4096];
    // Same directory switch as runHost, but the pid is returned without waiting, so the caller
    // must finish the process; -1 when the start or the switch fails.
    if (!getcwd(previous, sizeof previous) || chdir(dir.path.c_str()) != 0) return -1;
    pid_t pid = startProcess(ALERTHOST_PATH, args, dir.file(outName));
    return chdir(previous) == 0 ? pid : -1;
}
