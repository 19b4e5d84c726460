/* spool_pass.cpp - a pass over a spool: the owner's files that are due (or all of them, as a
 * flush asks), claimed one by one, built again by the owner with its relay settings and
 * credentials of now, sent as one batch and settled by their outcome; and the count of the
 * mails a spool holds. */
#include "delivery/spool.h"
#include "delivery/spool_internal.h"
#include "support/nothrow.h"

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <memory>
#include <string>
#include <vector>

namespace
{
constexpr int kChunk = 256;

struct DirCloser {
    void operator()(DIR *d) const { closedir(d); }
};

/* Whether the file's time (the next attempt of what it holds) has come. */
bool dueBy(const std::string &path, long long now)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0 && (long long)info.st_mtime <= now;
}

/* The files of dir that may be due: all, or those whose time (the next attempt) has come. */
std::vector<std::string> candidates(const char *dir, int all, long long now)
{
    std::vector<std::string> found;
    // closed also when memory runs out on the way
    std::unique_ptr<DIR, DirCloser> held(opendir(dir));
    DIR *d = held.get();
    if (d == nullptr) return found;
    for (struct dirent *e; (e = readdir(d)) != nullptr;) {
        if (!spoolIsMailName(e->d_name)) continue;
        std::string path = std::string(dir) + "/" + e->d_name;
        if (all || dueBy(path, now)) found.push_back(path);
    }
    return found;
}

/* Sends one chunk: the claimed entries of paths from *next on, at most chunk of them. The
 * number sent. */
int sendChunk(const Spool *spool, const std::vector<std::string> &paths, size_t *next, int all,
              long long now, int chunk)
{
    // Room for every entry first: once a file is claimed, nothing may throw before it settles.
    std::vector<SpoolEntry> entries;
    entries.reserve((size_t)chunk);
    for (; *next < paths.size() && (int)entries.size() < chunk; (*next)++) {
        SpoolEntry entry;
        int claimed = spoolClaim(paths[*next].c_str(), &entry);
        // Whoever's it was, no pass can send it: it waits in failed/ with its reason.
        if (claimed == SPOOL_DAMAGED) spoolSetAside(spool, &entry);
        if (claimed != 0) continue;
        if (strcmp(entry.task, spool->owner) != 0 || (!all && entry.next > now)) {
            spoolRelease(&entry);
            continue;
        }
        entries.push_back(entry);
    }
    return spoolSendClaimed(spool, entries.data(), (int)entries.size(), all, now);
}

void pass(const Spool *spool, const char *dir, int all, int limit)
{
    long long now = (long long)time(nullptr);
    int sent = 0;
    // a journal's waiting mails go out as one batch, claimed with its one lock
    for (const std::string &journal : spoolJournalsIn(dir))
        if ((limit <= 0 || sent < limit) && (all || dueBy(journal, now)))
            sent += spoolJournalPass(spool, journal.c_str(), all, now,
                                     limit > 0 ? limit - sent : 0);
    std::vector<std::string> paths = candidates(dir, all, now);
    size_t next = 0;
    // Claimed files stay open while they are sent: a chunk at a time keeps the descriptors
    // for the connections.
    while (next < paths.size() && (limit <= 0 || sent < limit)) {
        int chunk = limit > 0 && limit - sent < kChunk ? limit - sent : kChunk;
        sent += sendChunk(spool, paths, &next, all, now, chunk);
    }
}
} // namespace

int spoolSendClaimed(const Spool *spool, SpoolEntry *claimed, int count, int all, long long now)
{
    MailBatch *batch = nullptr;
    if (mailBatchCreate(&batch, count + 2) != MAIL_OK) {
        for (int i = 0; i < count; i++)
            spoolRelease(&claimed[i]);
        return 0;
    }
    int kept = 0;
    for (int i = 0; i < count; i++) {
        SpoolEntry entry = claimed[i];
        MailMessage *message = nullptr;
        if (strcmp(entry.task, spool->owner) != 0 || (!all && entry.next > now) ||
            (message = spool->rebuild(spool->context, &entry)) == nullptr) {
            spoolRelease(&entry);
            continue;
        }
        if (mailBatchAdd(batch, message) != MAIL_OK) {
            mailFree(&message);
            spoolRelease(&entry);
            continue;
        }
        claimed[kept++] = entry;
    }
    int sent = batch->count;
    if (sent > 0) spool->send(spool->context, batch, claimed);
    for (int i = 0; i < sent; i++)
        if (claimed[i].path != nullptr) // not settled while the batch went out
            spoolSettle(spool, &claimed[i], batch->messages[i]);
    mailBatchFree(&batch);
    return sent;
}

extern "C" {

void spoolPass(const Spool *spool, const char *dir, int all, int limit)
{
    if (spool->directory == nullptr || spool->rebuild == nullptr || spool->send == nullptr) return;
    if (dir == nullptr || *dir == '\0') dir = spool->directory;
    // What is left stays in the spool for the next pass.
    if (noThrowRan([&] { pass(spool, dir, all, limit); }) || spool->log == nullptr) return;
    char line[512]; // no allocation: memory just ran out
    snprintf(line, sizeof line, "Error, spool %s not passed: out of memory.\n", dir);
    spool->log(spool->context, line);
}

long spoolPending(const char *dir)
{
    long pending = 0;
    DIR *d = dir != nullptr ? opendir(dir) : nullptr;
    if (d == nullptr) return 0;
    for (struct dirent *e; (e = readdir(d)) != nullptr;)
        pending += spoolIsMailName(e->d_name);
    closedir(d);
    return pending + spoolJournalsPending(dir);
}

} // extern "C"
