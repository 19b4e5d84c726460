/* log.cpp - the host's log lines ("time level task: message") to standard error or a file,
 * and the progress line on a terminal, kept apart so that neither garbles the other. */
#include "alerthost.h"
#include "support/clock.h"
#include "support/nothrow.h"

#include <cstdarg>
#include <ctime>
#include <mutex>
#include <sys/time.h>
#include <unistd.h>

namespace
{

std::mutex g_lock;
FILE *g_log = stderr;
int g_level = 5;
bool g_progress = false; // a progress line may be drawn on standard error
bool g_drawn = false;    // standard error currently ends in a progress line
std::string g_lastProgress;
int64_t g_lastDrawMs = 0;
int64_t g_startedMs = 0;

void clearProgress()
{
    if (g_drawn) {
        fputs("\r\033[K", stderr);
        g_drawn = false;
    }
}

void drawProgress()
{
    if (!g_progress || g_lastProgress.empty()) return;
    fputs(("\r\033[K" + g_lastProgress).c_str(), stderr);
    fflush(stderr);
    g_drawn = true;
}

} // namespace

bool hostLogOpen(const std::string &path, int level, bool progress)
{
    std::lock_guard<std::mutex> hold(g_lock);
    g_level = level;
    if (!path.empty()) {
        FILE *file = fopen(path.c_str(), "a");
        if (!file) return false;
        g_log = file;
    }
    g_progress = progress && isatty(STDERR_FILENO);
    g_startedMs = clockNowMs();
    return true;
}

void hostLogClose()
{
    std::lock_guard<std::mutex> hold(g_lock);
    clearProgress();
    if (g_log != stderr) fclose(g_log);
    g_log = stderr;
}

// Messages carry outside text (agent names from the search server, references): a line break
// in it would forge a log line of its own, an escape byte would drive the terminal.
static std::string visibleControls(const std::string &text)
{
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else if ((c < 0x20 && c != '\t') || c == 0x7f) {
            char escaped[8];
            snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        } else
            out += static_cast<char>(c);
    }
    return out;
}

// Writes one stamped line; the caller holds g_lock.
static void writeStamped(int level, const char *task, const char *text)
{
    timeval now{};
    gettimeofday(&now, nullptr);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    bool onTerminal = g_log == stderr;
    if (onTerminal) clearProgress();
    fprintf(g_log, "%s.%03d %d %s: %s\n", stamp, static_cast<int>(now.tv_usec / 1000), level,
            task && *task ? task : "-", text);
    fflush(g_log);
    if (onTerminal) drawProgress();
}

static void writeLine(int level, const char *task, const char *message)
{
    std::lock_guard<std::mutex> hold(g_lock);
    if (level > g_level) return;
    std::string text = message;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    writeStamped(level, task, visibleControls(text).c_str());
}

void hostLogLine(int level, const char *task, const char *message)
{
    if (message == nullptr) return;
    if (!noThrowRan([=] { writeLine(level, task, message); }))
        hostLogOutOfMemory(task, "a log line was lost");
}

void hostLogOutOfMemory(const char *task, const char *what)
{
    char text[256];
    snprintf(text, sizeof text, "out of memory: %s", what);
    std::lock_guard<std::mutex> hold(g_lock);
    writeStamped(HOST_LEVEL_ERROR, task, text);
}

void hostLogf(int level, const char *task, const char *format, ...)
{
    char buffer[4096];
    va_list args;
    va_start(args, format);
    vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    hostLogLine(level, task, buffer);
}

void hostProgress(long done, long total, long matches, long failures, bool force)
{
    std::lock_guard<std::mutex> hold(g_lock);
    if (!g_progress) return;
    int64_t now = clockNowMs();
    if (!force && now - g_lastDrawMs < 200) return;
    g_lastDrawMs = now;
    double seconds = static_cast<double>(now - g_startedMs) / 1000.0;
    char line[256];
    snprintf(line, sizeof line, "%ld%s%s documents, %.1f/s, %ld matches, %ld query failures", done,
             total >= 0 ? " of " : "", total >= 0 ? std::to_string(total).c_str() : "",
             seconds > 0 ? static_cast<double>(done) / seconds : 0.0, matches, failures);
    g_lastProgress = line;
    drawProgress();
}

void hostProgressEnd()
{
    std::lock_guard<std::mutex> hold(g_lock);
    if (g_drawn) {
        fputs("\n", stderr);
        g_drawn = false;
    }
    g_progress = false;
}
