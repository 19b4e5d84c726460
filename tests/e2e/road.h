/* road.h - the end-to-end fixture: searchsim and mailsink started on free loopback ports, the
 * example configuration rewritten to point at them, alerthost run in a work folder of its own,
 * and the stored mails read back with their envelope, headers, body and attachment. */
#ifndef ALERT_TESTS_E2E_ROAD_H
#define ALERT_TESTS_E2E_ROAD_H

#include "tool_process.h"

#include <map>
#include <set>
#include <string>
#include <vector>

struct StoredMail {
    std::string file;
    std::string from;            // X-Envelope-From without the angle brackets
    std::vector<std::string> to; // X-Envelope-To, in order, without the angle brackets
    std::map<std::string, std::string> headers; // top-level headers (first of each name)
    std::string body;           // the text part (or the whole body of a single-part mail),
                                // quoted-printable decoded
    std::string attachmentName; // filename of the attachment part, "" when none
    std::string attachment;     // its decoded bytes
    std::string raw;
};

/* Reads one .eml file as mailsink stores it; CR LF line ends become LF. */
StoredMail readStoredMail(const std::string &path);

struct HostRun {
    int exitCode = -1;
    std::string output;     // alerthost's standard output and error
    std::string log;        // the LogFile
    std::string libraryLog; // the LibraryLog
    std::string statsJson;  // what --stats-json wrote
};

struct Road {
    TempDir dir;
    ToolProcess search;
    ToolProcess sink;
    std::string mailDirectory;
    /* Stops both servers with SIGTERM; a server that does not exit with 0 (a sanitizer
     * report, say) fails the test. */
    ~Road();

    /* Starts searchsim with the example agents and documents (unless args name --agents or
     * --docs) plus args; false with *why. */
    bool startSearch(const std::vector<std::string> &args, std::string *why);
    /* Starts mailsink storing into mailDirectory, plus args. */
    bool startSink(const std::vector<std::string> &args, std::string *why);

    /* The example configuration with the servers' ports, absolute file names, a log file and
     * a library log; extraDefaults lines are added to [Default], replacements map a key of
     * [Default] (as written in the example) to its new value. */
    std::string writeConfig(const std::string &extraDefaults = "",
                            const std::map<std::string, std::string> &replacements = {});
    /* One task, Alerts, alone (no example file): the servers' ports, the example templates,
     * the subject given, a log file, then the taskLines. */
    std::string writeSoloConfig(const std::string &subject, const std::string &taskLines) const;
    /* The example documents (the first count lines, all when count < 0) with their
     * references on searchsim's port. */
    std::string writeDocuments(int count = -1);
    /* Runs alerthost in the work folder (where the module downloads references) with
     * --stats-json, --no-progress and options (by default one worker, so that faults meet
     * the documents in order); waits up to timeoutMs. */
    HostRun runHost(const std::string &config, const std::vector<std::string> &documents,
                    const std::vector<std::string> &options = {"--workers", "1"},
                    int timeoutMs = 60000);
    /* Starts alerthost with args in the work folder, its output into outName there, and
     * returns at once: the process id, or -1. */
    pid_t startHost(const std::vector<std::string> &args, const std::string &outName);
    /* The stored mails, in the order they were stored. */
    std::vector<StoredMail> mails() const;
};

/* Scrapes http://127.0.0.1:port/metrics and parses it with the Prometheus client's own parser:
 * "name{label=value,...}" to value; empty when it cannot be fetched or does not parse. */
std::map<std::string, double> scrapeMetrics(int port);
/* The port of the "metrics at http://127.0.0.1:PORT/metrics" log line, or 0. */
int metricsPort(const std::string &log);

/* One key per stored mail: its subject, body, attachment and recipients; equal sets of
 * keys mean the same mails arrived, each as often. */
std::multiset<std::string> mailKeys(const Road &road);
/* Removes the stored mails, so that the next run's arrive alone. */
void removeMails(const Road &road);

/* Reads a whole example file. */
std::string exampleFile(const std::string &name);
/* A loopback port on which nothing listens (bound, then closed). */
int closedPort();
/* Number of non-overlapping occurrences of needle in text. */
size_t countOf(const std::string &text, const std::string &needle);

#endif
