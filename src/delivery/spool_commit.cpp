/* spool_commit.cpp - the written spool files of every worker of the process made durable
 * together: the first batch to arrive waits a moment for the batches still being written, then
 * one thread flushes all the files at once (asynchronous fdatasync), renames each into its
 * spool, flushes each spool folder once and wakes their writers. No file is renamed before its
 * data is on disk. */
#include "delivery/spool.h"
#include "delivery/spool_internal.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/aio_abi.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace
{

/* One writer's batch waiting to be made durable; it lives on the writer's stack, so that
 * queueing it allocates nothing. */
struct Request {
    const char *directory;
    SpoolEntry *entries;
    int count;
    int error; /* errno of the first file that did not reach the disk; 0 when all did */
    Request *next;
};

struct Committer {
    std::mutex lock;
    std::condition_variable arrived; /* a batch was queued: the leader may stop waiting */
    std::condition_variable done;    /* a group was made durable */
    Request *queue = nullptr;
    Request **tail = &queue;
    unsigned long long queued = 0;    /* batches queued so far */
    unsigned long long committed = 0; /* of those, the first this many are durable */
    unsigned long long groups = 0;    /* groups made durable so far */
    int writers = 0;                  /* threads writing a batch not yet queued */
    bool leading = false;             /* a thread gathers or flushes a group */
};

Committer g_committer;
thread_local bool t_writing = false;

// Files flushed at once: as many descriptors open at most while a group is made durable.
constexpr int kSlice = 128;

/* The kernel's queue of asynchronous flushes, made once for the process; 0 when there is none
 * (each file is then flushed in turn). Only a group's leader uses it. */
aio_context_t g_queue = 0;
bool g_queueTried = false;

aio_context_t flushQueue()
{
    if (!g_queueTried && syscall(SYS_io_setup, kSlice, &g_queue) != 0) g_queue = 0;
    g_queueTried = true;
    return g_queue;
}

/* Gives the queue up when it fails to report: destroying it waits for the flushes still in
 * flight, so that none of their late events is taken for a later group's. */
void dropFlushQueue()
{
    syscall(SYS_io_destroy, g_queue);
    g_queue = 0;
}

/* Flushes the data of the files at once: every fdatasync is in flight together, so the disk's
 * cache is flushed about once for all of them instead of once per file, as the same calls made
 * one after the other cost. Each result is 0 or an errno; false when the queue could not take
 * them (nothing then is in flight). */
bool flushTogether(const int *fds, int count, int *results)
{
    aio_context_t queue = flushQueue();
    if (queue == 0) return false;
    struct iocb blocks[kSlice] = {};
    struct iocb *submitted[kSlice];
    for (int i = 0; i < count; i++) {
        blocks[i].aio_lio_opcode = IOCB_CMD_FDSYNC;
        blocks[i].aio_fildes = (uint32_t)fds[i];
        blocks[i].aio_data = (uint64_t)i;
        submitted[i] = &blocks[i];
    }
    long taken = syscall(SYS_io_submit, queue, (long)count, submitted);
    if (taken <= 0) return false;
    // those the queue did not take are flushed in turn
    for (int i = (int)taken; i < count; i++)
        results[i] = fdatasync(fds[i]) == 0 ? 0 : errno;
    struct io_event events[kSlice];
    bool heard[kSlice] = {};
    for (long done = 0; done < taken;) {
        long got = syscall(SYS_io_getevents, queue, 1L, taken - done, events, nullptr);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            // the queue is the process's own and the arguments valid, so this should not
            // happen; the files not heard of are flushed in turn, as are later groups'
            dropFlushQueue();
            for (int i = 0; i < (int)taken; i++)
                if (!heard[i]) results[i] = fdatasync(fds[i]) == 0 ? 0 : errno;
            return true;
        }
        for (long k = 0; k < got; k++) {
            results[events[k].data] = events[k].res == 0 ? 0 : (int)-events[k].res;
            heard[events[k].data] = true;
        }
        done += got;
    }
    return true;
}

/* The data of a slice of entries on disk (through their open descriptors, or opened again:
 * files of a large batch are closed after writing to spare descriptors); each result 0 or an
 * errno. */
void flushSlice(SpoolEntry *const *entries, int count, int *results)
{
    if (count == 0) return;
    int fds[kSlice] = {};
    int flushed[kSlice] = {};
    int opened = 0;
    for (int i = 0; i < count; i++) {
        int fd = entries[i]->fd >= 0 ? entries[i]->fd
                                     : open(entries[i]->path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        results[i] = fd >= 0 ? 0 : errno;
        if (fd >= 0) fds[opened++] = fd;
    }
    if (!flushTogether(fds, opened, flushed))
        for (int i = 0; i < opened; i++)
            flushed[i] = fdatasync(fds[i]) == 0 ? 0 : errno;
    for (int i = 0, k = 0; i < count; i++) {
        if (results[i] != 0) continue;
        results[i] = flushed[k];
        if (fds[k] != entries[i]->fd) close(fds[k]);
        k++;
    }
}

/* Renames the entry's work file into the spool; its path then names the spool file. The spool
 * name is the work name without "tmp/": it is written over the entry's path in place, so that
 * no allocation can leave the entry without its file. */
int publishFile(const char *directory, SpoolEntry *e)
{
    char target[PATH_MAX];
    int length = snprintf(target, sizeof target, "%s/%s", directory, e->name);
    if (length < 0 || (size_t)length >= sizeof target || (size_t)length > strlen(e->path))
        return ENAMETOOLONG;
    if (rename(e->path, target) != 0) return errno;
    memcpy(e->path, target, (size_t)length + 1);
    return 0;
}

/* Once per folder of the group: the renames into it on disk. */
void flushFolders(Request *group)
{
    for (Request *r = group; r != nullptr; r = r->next) {
        bool seen = false;
        for (Request *before = group; before != r && !seen; before = before->next)
            seen = strcmp(before->directory, r->directory) == 0;
        if (seen) continue;
        int dirFd = open(r->directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        int error = dirFd >= 0 && fsync(dirFd) == 0 ? 0 : errno;
        if (dirFd >= 0) close(dirFd);
        // the names may not survive a crash: every batch in that folder hears of it
        for (Request *same = r; error != 0 && same != nullptr; same = same->next)
            if (strcmp(same->directory, r->directory) == 0 && same->error == 0)
                same->error = error;
    }
}

/* Publishes the slice's entries whose data is on disk; the others stay in tmp/, their batch's
 * error set. */
void publishSlice(Request *const *owners, SpoolEntry *const *entries, const int *results,
                  int count)
{
    for (int i = 0; i < count; i++) {
        int error = results[i] != 0 ? results[i] : publishFile(owners[i]->directory, entries[i]);
        if (error != 0 && owners[i]->error == 0) owners[i]->error = error;
    }
}

/* Makes every file of the group durable and publishes it, a slice at a time; a file whose data
 * did not reach the disk stays in tmp/, its batch's error set. */
void commitGroup(Request *group)
{
    Request *owners[kSlice] = {};
    SpoolEntry *entries[kSlice] = {};
    int results[kSlice] = {};
    int count = 0;
    for (Request *r = group; r != nullptr; r = r->next)
        for (int i = 0; i < r->count; i++) {
            if (!r->entries[i].written) continue;
            owners[count] = r;
            entries[count++] = &r->entries[i];
            if (count < kSlice) continue;
            flushSlice(entries, count, results);
            publishSlice(owners, entries, results, count);
            count = 0;
        }
    flushSlice(entries, count, results);
    publishSlice(owners, entries, results, count);
    flushFolders(group);
}

/* Queues the request and returns once it is durable: either another thread's group took it,
 * or this thread leads a group, waiting up to delayMs for the batches still being written. */
void commitQueued(Committer *c, Request *request, int delayMs)
{
    std::unique_lock<std::mutex> hold(c->lock);
    *c->tail = request;
    c->tail = &request->next;
    unsigned long long ticket = ++c->queued;
    if (t_writing) c->writers--;
    t_writing = false;
    c->arrived.notify_all();
    while (c->committed < ticket) {
        if (c->leading) {
            c->done.wait(hold);
            continue;
        }
        c->leading = true;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(delayMs);
        while (delayMs > 0 && c->writers > 0 &&
               c->arrived.wait_until(hold, deadline) != std::cv_status::timeout) {
        }
        Request *group = c->queue;
        unsigned long long last = c->queued;
        c->queue = nullptr;
        c->tail = &c->queue;
        hold.unlock();
        commitGroup(group);
        hold.lock();
        c->committed = last;
        c->groups++;
        c->leading = false;
        c->done.notify_all();
    }
}

} // namespace

void spoolBeginWriting(void)
{
    if (t_writing) return;
    std::lock_guard<std::mutex> hold(g_committer.lock);
    g_committer.writers++;
    t_writing = true;
}

void spoolEndWriting(void)
{
    // nothing to wait for: only a leader waiting on this thread hears that it is done
    std::lock_guard<std::mutex> hold(g_committer.lock);
    if (t_writing) g_committer.writers--;
    t_writing = false;
    g_committer.arrived.notify_all();
}

int spoolCommit(const char *directory, SpoolEntry *entries, int count, int delayMs)
{
    bool written = false;
    for (int i = 0; i < count && !written; i++)
        written = entries[i].written != 0;
    if (!written) {
        spoolEndWriting();
        return 0;
    }
    Request request{directory, entries, count, 0, nullptr};
    commitQueued(&g_committer, &request, delayMs);
    return request.error;
}

unsigned long long spoolCommitGroups(void)
{
    std::lock_guard<std::mutex> hold(g_committer.lock);
    return g_committer.groups;
}
