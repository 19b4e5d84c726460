/* spool_file.cpp - one spooled mail as a file (its text in spool_format.cpp): written aside
 * and renamed into place, claimed by a record lock, removed, moved to failed/ or rewritten
 * after each attempt; a damaged one set aside in failed/. */
#include "delivery/spool.h"
#include "delivery/spool_internal.h"
#include "support/files.h"
#include "support/nothrow.h"
#include "support/strbuf.h"
#include "support/strops.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>

namespace
{
std::atomic<unsigned> g_counter{0};

/* dir/name through the one path join; "" when memory ran out, which no file operation
 * finds. */
std::string joined(const std::string &dir, const char *name)
{
    HeapText path(joinPath(dir.c_str(), name), &free);
    return path ? path.get() : "";
}

void spoolLog(const Spool *spool, const char *format, ...) __attribute__((format(printf, 2, 3)));
void spoolLog(const Spool *spool, const char *format, ...)
{
    if (spool->log == nullptr) return;
    va_list args;
    va_start(args, format);
    StringBuilder *line = stringBuilderFormat(format, args);
    va_end(args);
    if (line == nullptr) return;
    spool->log(spool->context, line->data);
    stringBuilderFree(line);
}

bool writeText(int fd, const std::string &text)
{
    return fileWriteDescriptor(fd, text.data(), text.size()) != 0;
}

bool lockFile(int fd)
{
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    // An open-file lock: it also keeps out a second claim from the same process.
    return fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

// The file's time is its next attempt, so a pass finds the due files without reading them.
void stampNext(int fd, long long next)
{
    struct timespec times[2] = {{(time_t)next, 0}, {(time_t)next, 0}};
    futimens(fd, times);
}

/* Creates path exclusively with the entry's text, locked; the descriptor or -1. */
int createLocked(const std::string &path, const SpoolEntry *e)
{
    size_t length = 0;
    HeapText text(spoolFormat(e, &length), &free);
    // Memory running out while rendering leaves no file behind, as a failed write does.
    if (text == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return -1;
    if (!lockFile(fd) || fileWriteDescriptor(fd, text.get(), length) == 0) {
        int why = errno;
        close(fd);
        unlink(path.c_str());
        errno = why;
        return -1;
    }
    stampNext(fd, e->next);
    return fd;
}

// The spool a file lies in (the flush may name another than the task's own).
std::string spoolOf(const SpoolEntry *e)
{
    const char *slash = strrchr(e->path, '/');
    return slash != nullptr ? std::string(e->path, (size_t)(slash - e->path)) : std::string(".");
}

long long backoff(const Spool *spool, int attempts)
{
    long long delay = spool->retryMinimum;
    for (int i = 1; i < attempts && delay < spool->retryMaximum; i++)
        delay *= 2;
    return delay < spool->retryMaximum ? delay : spool->retryMaximum;
}

void moveToFailed(const Spool *spool, SpoolEntry *e, const char *why)
{
    std::string folder = joined(spoolOf(e), SPOOL_FAILED_FOLDER);
    std::string target = joined(folder, e->name);
    // the folder is made when first missing, not before every move
    bool moved = rename(e->path, target.c_str()) == 0 ||
                 (errno == ENOENT && mkdir(folder.c_str(), 0700) == 0 &&
                  rename(e->path, target.c_str()) == 0);
    if (!moved) {
        spoolLog(spool, "Error, spool file %s cannot be moved: %s\n", e->path, strerror(errno));
        return;
    }
    // the reply may name recipients: private like the mail itself
    int fd = open((target + ".reply").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
        writeText(fd, std::string(why) + "\n");
        close(fd);
    }
    spoolLog(spool, "Error, alert mail moved to %s: %s\n", target.c_str(), why);
}

/* Writes the entry anew beside its file and renames it over; its next attempt set. */
void reschedule(const Spool *spool, SpoolEntry *e)
{
    std::string folder = joined(spoolOf(e), SPOOL_WORK_FOLDER);
    std::string aside = joined(folder, e->name) + ".next";
    unlink(aside.c_str()); // left by a process that died while rewriting
    int fd = createLocked(aside, e);
    if (fd < 0 && errno == ENOENT && mkdir(folder.c_str(), 0700) == 0) fd = createLocked(aside, e);
    if (fd < 0 || rename(aside.c_str(), e->path) != 0) {
        spoolLog(spool, "Error, spool file %s cannot be rewritten: %s\n", e->path, strerror(errno));
        if (fd >= 0) unlink(aside.c_str());
    }
    if (fd >= 0) close(fd);
}
/* Locks the entry's file again; false when it went away or another process holds it. */
bool relock(SpoolEntry *e)
{
    e->fd = open(e->path, O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    struct stat held, named;
    return e->fd >= 0 && lockFile(e->fd) && fstat(e->fd, &held) == 0 &&
           stat(e->path, &named) == 0 && held.st_ino == named.st_ino && held.st_dev == named.st_dev;
}

/* Sender and every recipient plain mailboxes, as a reader of the spool file demands. */
bool plainEnvelope(const MailMessage *message)
{
    bool plain = mailIsMailbox(message->from) != 0;
    for (int i = 0; plain && message->recipients != nullptr && i < message->recipients->count; i++)
        plain = message->recipients->items[i] == nullptr ||
                mailIsMailbox(message->recipients->items[i]);
    return plain;
}

/* Creates the work file at path, the spool's folders made first when they are missing (once per
 * spool, not once per mail); its data starts on its way to the disk at once, so that the
 * commit of its group mostly waits for writes already done. The descriptor or -1. */
int createWorkFile(const char *dir, const std::string &path, const SpoolEntry *e)
{
    int fd = createLocked(path, e);
    if (fd < 0 && errno == ENOENT) {
        const std::string folders[] = {dir, joined(dir, SPOOL_WORK_FOLDER),
                                       joined(dir, SPOOL_FAILED_FOLDER)};
        for (const std::string &folder : folders)
            mkdir(folder.c_str(), 0700);
        fd = createLocked(path, e);
    }
    if (fd >= 0) sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    return fd;
}

/* Fills the entry and creates its file in tmp/; false, with errno set, when it is not there. */
bool writeEntry(const Spool *spool, MailMessage *message, SpoolEntry *entry, int hold)
{
    const char *dir = spool->directory;
    spoolBeginWriting();
    char name[96];
    snprintf(name, sizeof name, "%lld-%d-%u" SPOOL_SUFFIX, (long long)time(nullptr), (int)getpid(),
             g_counter++);
    entry->name = strDup(name);
    entry->task = strDup(spool->owner);
    entry->from = strDup(mailEnvelopeSender(message));
    entry->recipientCopy = message->recipientCopy;
    entry->to = stringListCreate(1);
    bool listed = entry->to != nullptr;
    for (int i = 0; listed && message->recipients != nullptr && i < message->recipients->count; i++)
        if (message->recipients->items[i] != nullptr)
            listed = stringListAddCopy(entry->to, message->recipients->items[i]) == STRBUF_OK;
    // A file its reader would refuse is not written: the mail goes without it.
    if (!plainEnvelope(message)) {
        errno = EINVAL;
        return false;
    }
    entry->first = (long long)time(nullptr);
    // Due for another process's pass only if this one dies before the attempt settles.
    entry->next = entry->first + spool->retryMinimum;
    std::string path = joined(joined(dir, SPOOL_WORK_FOLDER), name);
    entry->path = strDup(path.c_str());
    if (listed && mailFixSendText(message, &entry->text) == MAIL_OK && entry->name && entry->task &&
        entry->from && entry->path)
        entry->fd = createWorkFile(dir, path, entry);
    if (entry->fd < 0) return false;
    entry->written = 1;
    if (!hold) {
        close(entry->fd);
        entry->fd = -1;
    }
    return true;
}

/* Whether the entry's file was renamed into the spool: its path is then dir/name. */
bool published(const char *dir, const SpoolEntry *e)
{
    return strlen(e->path) == strlen(dir) + 1 + strlen(e->name);
}
} // namespace

int spoolWrite(const Spool *spool, MailMessage *message, SpoolEntry *entry, int hold)
{
    *entry = SpoolEntry{};
    entry->fd = -1;
    if (noThrow(false, [&] { return writeEntry(spool, message, entry, hold); })) return 0;
    spoolLog(spool, "Error, alert mail cannot be spooled in %s: %s\n", spool->directory,
             strerror(errno));
    spoolRelease(entry);
    return -1;
}

void spoolPublish(const Spool *spool, SpoolEntry *entries, int count)
{
    int error = spoolCommit(spool->directory, entries, count, spool->commitDelayMs);
    if (error == 0) return;
    bool dropped = false;
    for (int i = 0; i < count; i++) {
        SpoolEntry *e = &entries[i];
        if (!e->written || published(spool->directory, e)) continue;
        // a file that may not survive a crash is no spool file: its mail goes without one
        unlink(e->path);
        spoolLog(spool, "Error, alert mail cannot be spooled in %s: %s\n", spool->directory,
                 strerror(error));
        spoolRelease(e);
        dropped = true;
    }
    if (!dropped)
        spoolLog(spool, "Error, spool folder %s cannot be flushed to disk: %s\n",
                 spool->directory, strerror(error));
}

namespace
{
void settle(const Spool *spool, SpoolEntry *entry, const MailMessage *message)
{
    if (entry->fd < 0 && !relock(entry)) return;
    long long now = (long long)time(nullptr);
    int state = message->deliveryStatus;
    entry->state = state;
    entry->attempts++;
    if (state == MAIL_DELIVERY_ACCEPTED) {
        unlink(entry->path);
    } else if (state == MAIL_DELIVERY_FAILED) {
        moveToFailed(spool, entry,
                     message->deliveryText != nullptr ? message->deliveryText : "refused");
    } else if (now - entry->first > spool->maximumAge) {
        moveToFailed(spool, entry, "not delivered within the spool's maximum age");
    } else {
        long long delay = backoff(spool, entry->attempts);
        entry->next = now + delay;
        reschedule(spool, entry);
        spoolLog(spool,
                 state == MAIL_DELIVERY_UNCERTAIN
                     ? "Warning, alert mail %s stays in the spool, offered again in %lld s; the "
                       "relay may hold it already, so it may arrive twice\n"
                     : "Warning, alert mail %s stays in the spool, offered again in %lld s\n",
                 entry->name, delay);
    }
}
} // namespace

void spoolSettle(const Spool *spool, SpoolEntry *entry, const MailMessage *message)
{
    // The file keeps its last state when memory runs out: it is offered again when due.
    if (!noThrowRan([&] { settle(spool, entry, message); }))
        spoolLog(spool, "Error, spool file %s cannot be rewritten: %s\n", entry->path,
                 strerror(errno));
    spoolRelease(entry);
}

namespace
{
/* Reads the size bytes of a held file: its size under the lock is final (a spool file is never
 * written in place), so no read is spent on finding its end. 1, or 0 when it ends early or a
 * read fails. */
int readSized(int fd, size_t size, char **buffer, size_t *length)
{
    *buffer = nullptr;
    *length = 0;
    char *data = size < SIZE_MAX - 2 ? static_cast<char *>(malloc(size + 2)) : nullptr;
    size_t done = 0;
    while (data != nullptr && done < size) {
        ssize_t n = read(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += (size_t)n;
    }
    if (data == nullptr || done < size) {
        free(data);
        return 0;
    }
    data[size] = data[size + 1] = '\0';
    *buffer = data;
    *length = size;
    return 1;
}

/* spoolReadHeld with the file's size known (-1: read to its end). */
int readHeld(int fd, const char *path, SpoolEntry *entry, long long size)
{
    *entry = SpoolEntry{};
    entry->fd = fd;
    char *content = nullptr;
    size_t length = 0;
    const char *slash = strrchr(path, '/');
    entry->path = strDup(path);
    entry->name = strDup(slash != nullptr ? slash + 1 : path);
    bool read = size >= 0 ? readSized(fd, (size_t)size, &content, &length) != 0
                          : fileReadDescriptor(fd, &content, &length) != 0;
    int parsed = read ? spoolParse(content, length, entry, &entry->damage) : -1;
    free(content);
    if (parsed == SPOOL_DAMAGED && entry->damage != nullptr && entry->path != nullptr &&
        entry->name != nullptr)
        return SPOOL_DAMAGED;
    if (parsed != 0 || entry->path == nullptr || entry->name == nullptr) {
        spoolRelease(entry);
        return -1;
    }
    return 0;
}
} // namespace

int spoolClaim(const char *path, SpoolEntry *entry)
{
    *entry = SpoolEntry{};
    entry->fd = -1;
    int fd = open(path, O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return -1;
    struct stat held, named;
    // The lock must hold the file the name still points at: a file sent and removed, or
    // rewritten, by another process meanwhile is not this one.
    if (!lockFile(fd) || fstat(fd, &held) != 0 || stat(path, &named) != 0 ||
        held.st_ino != named.st_ino || held.st_dev != named.st_dev) {
        close(fd);
        return -1;
    }
    return readHeld(fd, path, entry, S_ISREG(held.st_mode) ? (long long)held.st_size : -1);
}

int spoolReadHeld(int fd, const char *path, SpoolEntry *entry)
{
    return readHeld(fd, path, entry, -1);
}

void spoolSetAside(const Spool *spool, SpoolEntry *entry)
{
    const char *why = entry->damage != nullptr ? entry->damage : "unreadable";
    // The reason is a fixed phrase: nothing of the file's own text reaches a line.
    std::string reason;
    if (noThrowRan([&] { reason = std::string("damaged spool file: ") + why; }))
        moveToFailed(spool, entry, reason.c_str());
    spoolRelease(entry);
}

void spoolRelease(SpoolEntry *entry)
{
    if (entry->fd >= 0) close(entry->fd);
    entry->fd = -1;
    entry->written = 0;
    char **texts[] = {&entry->path, &entry->name, &entry->task,
                      &entry->from, &entry->text, &entry->damage};
    for (char **text : texts) {
        free(*text);
        *text = nullptr;
    }
    stringListFree(entry->to);
    entry->to = nullptr;
}
