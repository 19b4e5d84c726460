/* metrics.cpp - the host's figures in the Prometheus text format at /metrics, served by the
 * embedded civetweb server: documents, every statistic each task reports, the document latency
 * histogram, the workers and the stream's pending entries. */
#include "alerthost.h"
#include "support/nothrow.h"

#include <civetweb.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <thread>
#include <unistd.h>

extern volatile sig_atomic_t g_hostStopWanted;

namespace
{

constexpr const char *kContentType = "text/plain; version=0.0.4; charset=utf-8";
// A scrape is one short request: eight workers outlast a few stalled clients, each of which
// loses its worker after one second; the queue caps the connections waiting for a worker.
constexpr HostHttpLimits kLimits = {8, 1000, 32};

// "AlertDocumentInputs" -> "alert_document_inputs".
std::string snakeCase(const std::string &name)
{
    std::string out;
    for (size_t i = 0; i < name.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        bool upper = isupper(c) != 0;
        if (upper && i > 0 && (islower(static_cast<unsigned char>(name[i - 1])) ||
                               isdigit(static_cast<unsigned char>(name[i - 1]))))
            out += '_';
        out += isalnum(c) ? static_cast<char>(tolower(c)) : '_';
    }
    return out;
}

std::string labelValue(const std::string &text)
{
    std::string out;
    for (char c : text) {
        if (c == '\\' || c == '"') out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out;
}

void family(std::string *out, const std::string &name, const char *type, const char *help)
{
    *out += "# HELP " + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

void sample(std::string *out, const std::string &name, const std::string &labels, double value)
{
    char number[64];
    if (value == static_cast<double>(static_cast<long long>(value)))
        snprintf(number, sizeof number, "%lld", static_cast<long long>(value));
    else
        snprintf(number, sizeof number, "%.9g", value);
    *out += name + (labels.empty() ? "" : "{" + labels + "}") + " " + number + "\n";
}

// Every statistic any task reported, one family each, labelled by task: a total as a counter,
// what waits now (mails in the spool, which leave it when settled) as a gauge.
void taskStatistics(std::string *out, const std::vector<TaskFigures> &tasks,
                    const std::set<std::string> &nowFigures)
{
    std::vector<std::string> names;
    for (const TaskFigures &task : tasks)
        for (const auto &value : task.values)
            if (std::find(names.begin(), names.end(), value.first) == names.end())
                names.push_back(value.first);
    for (const std::string &statistic : names) {
        bool now = nowFigures.count(statistic) > 0;
        std::string name = "alerthost_" + snakeCase(statistic) + (now ? "" : "_total");
        std::string help = "The alert module's statistic " + statistic +
                           (now ? " (what waits now)" : "") + ", summed over the workers.";
        family(out, name, now ? "gauge" : "counter", help.c_str());
        for (const TaskFigures &task : tasks)
            for (const auto &value : task.values)
                if (value.first == statistic)
                    sample(out, name, "task=\"" + labelValue(task.task) + "\"",
                           static_cast<double>(value.second));
    }
}

std::string render(HostPool *pool)
{
    std::vector<TaskFigures> tasks = hostPoolFigures(pool);
    std::string out;
    std::lock_guard<std::mutex> hold(pool->lock);
    family(&out, "alerthost_documents_total", "counter",
           "Document lists whose task chain returned.");
    sample(&out, "alerthost_documents_total", "", static_cast<double>(pool->documents));
    family(&out, "alerthost_documents_skipped_total", "counter",
           "Malformed input lines and stream entries moved to the dead-letter stream.");
    sample(&out, "alerthost_documents_skipped_total", "", static_cast<double>(pool->skipped));
    taskStatistics(&out, tasks, pool->nowFigures);
    const std::string latency = "alerthost_document_duration_seconds";
    family(&out, latency, "histogram", "Time a worker spent on one document list's task chain.");
    uint64_t cumulative = 0;
    for (size_t b = 0; b <= kLatencyBuckets; ++b) {
        cumulative += pool->latencyCounts[b];
        char bound[32];
        snprintf(bound, sizeof bound, "%g", kLatencyBounds[b < kLatencyBuckets ? b : 0]);
        sample(&out, latency + "_bucket",
               std::string("le=\"") + (b < kLatencyBuckets ? bound : "+Inf") + "\"",
               static_cast<double>(cumulative));
    }
    sample(&out, latency + "_sum", "", pool->latencySum);
    sample(&out, latency + "_count", "", static_cast<double>(cumulative));
    family(&out, "alerthost_workers", "gauge", "Workers of this host.");
    sample(&out, "alerthost_workers", "", static_cast<double>(pool->workers.size()));
    family(&out, "alerthost_workers_busy", "gauge", "Workers processing a document list now.");
    sample(&out, "alerthost_workers_busy", "", pool->busy);
    if (pool->streamPending >= 0) {
        family(&out, "alerthost_stream_pending_entries", "gauge",
               "Stream entries delivered to this consumer and not yet acknowledged.");
        sample(&out, "alerthost_stream_pending_entries", "",
               static_cast<double>(pool->streamPending));
    }
    return out;
}

// Called by the server library, through C: memory running out answers 503 and no figures.
int serveMetrics(mg_connection *connection, void *data)
{
    std::string body;
    if (!noThrowRan([&] { body = render(static_cast<HostPool *>(data)); })) {
        hostLogOutOfMemory("alerthost", "the metrics were not served");
        mg_send_http_error(connection, 503, "%s", "Out of memory.\n");
        return 503;
    }
    mg_send_http_ok(connection, kContentType, static_cast<long long>(body.size()));
    mg_write(connection, body.data(), body.size());
    return 200;
}

} // namespace

bool hostMetricsStart(HostMetrics *metrics, const std::string &address, HostPool *pool,
                      std::string *error)
{
    mg_init_library(0);
    metrics->libraryStarted = true;
    // No document root: nothing but /metrics is served. A client that sends its request
    // slowly, or not at all, holds a worker only for the short request time-out, and enough
    // workers stay free for a scraper; connections beyond the queue wait in a short backlog.
    int port = 0;
    metrics->server = hostHttpStart(address, kLimits, &port);
    if (!metrics->server) {
        *error = "cannot serve metrics on " + address;
        return false;
    }
    mg_set_request_handler(metrics->server, "/metrics$", serveMetrics, pool);
    size_t colon = address.rfind(':');
    std::string host = colon == std::string::npos ? "0.0.0.0" : address.substr(0, colon);
    hostLogf(HOST_LEVEL_INFO, "alerthost", "metrics at http://%s:%d/metrics", host.c_str(),
             port);
    return true;
}

bool hostMetricsFinish(HostMetrics *metrics, HostPool *pool, const HostOptions &options,
                       std::string *error)
{
    if (!options.metricsFile.empty()) {
        // written aside and renamed, so that a collector never reads half a file
        const std::string aside = options.metricsFile + ".tmp";
        FILE *file = fopen(aside.c_str(), "w");
        const std::string text = render(pool);
        bool written = file && fwrite(text.data(), 1, text.size(), file) == text.size();
        written = file && fclose(file) == 0 && written;
        if (!written || rename(aside.c_str(), options.metricsFile.c_str()) != 0) {
            unlink(aside.c_str());
            *error = "cannot write the metrics file " + options.metricsFile;
            return false;
        }
    }
    if (!metrics->server || options.fromStream || options.metricsLingerSeconds <= 0) return true;
    hostLogf(HOST_LEVEL_INFO, "alerthost", "metrics served %d s more",
             options.metricsLingerSeconds);
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::seconds(options.metricsLingerSeconds);
    while (!g_hostStopWanted && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return true;
}

void hostMetricsStop(HostMetrics *metrics)
{
    if (metrics->server) mg_stop(metrics->server);
    metrics->server = nullptr;
    if (metrics->libraryStarted) mg_exit_library();
    metrics->libraryStarted = false;
}
