/* spool_file.cpp - one spooled mail as a file (its text in spool_format.cpp; a batch's mails
 * in a journal, spool_journal.cpp): written aside and renamed into place, claimed by a record
 * lock, removed, moved to failed/ or rewritten after each attempt; a damaged one set aside in
 * failed/. */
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
} // namespace

void spoolNewName(char *buffer, size_t size, const char *suffix)
{
    snprintf(buffer, size, "%lld-%d-%u%s", (long long)time(nullptr), (int)getpid(), g_counter++,
             suffix);
}

void spoolLogLine(const Spool *spool, const char *format, ...)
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

int spoolLockFile(int fd)
{
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    // An open-file lock: it also keeps out a second claim from the same process.
    return fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

int spoolIsMailName(const char *name)
{
    size_t length = strlen(name), suffix = strlen(SPOOL_SUFFIX);
    return name[0] != '.' && strchr(name, '/') == nullptr && length > suffix &&
           strcmp(name + length - suffix, SPOOL_SUFFIX) == 0;
}

namespace
{

/* dir/name through the one path join; "" when memory ran out, which no file operation
 * finds. */
std::string joined(const std::string &dir, const char *name)
{
    HeapText path(joinPath(dir.c_str(), name), &free);
    return path ? path.get() : "";
}

bool writeText(int fd, const std::string &text)
{
    return fileWriteDescriptor(fd, text.data(), text.size()) != 0;
}


/* Creates path exclusively with the text, locked; the descriptor or -1. */
int createText(const char *path, const char *text, size_t length, long long next)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return -1;
    if (!spoolLockFile(fd) || fileWriteDescriptor(fd, text, length) == 0) {
        int why = errno;
        close(fd);
        unlink(path);
        errno = why;
        return -1;
    }
    spoolStampNext(fd, next);
    return fd;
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
    return createText(path.c_str(), text.get(), length, e->next);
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

/* The entry's mail at target: its file renamed there, or a journal's record written there. */
bool placeFailed(SpoolEntry *e, const std::string &target)
{
    if (e->journal == nullptr) return rename(e->path, target.c_str()) == 0;
    int fd = createLocked(target, e);
    if (fd < 0) return false;
    close(fd);
    spoolJournalDone(e);
    return true;
}

void moveToFailed(const Spool *spool, SpoolEntry *e, const char *why)
{
    std::string folder = joined(spoolOf(e), SPOOL_FAILED_FOLDER);
    std::string target = joined(folder, e->name);
    // the folder is made when first missing, not before every move
    bool moved = placeFailed(e, target) ||
                 (errno == ENOENT && mkdir(folder.c_str(), 0700) == 0 && placeFailed(e, target));
    if (!moved) {
        spoolLogLine(spool, "Error, spool file %s cannot be moved: %s\n", e->path, strerror(errno));
        return;
    }
    // the reply may name recipients: private like the mail itself
    int fd = open((target + ".reply").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
        writeText(fd, std::string(why) + "\n");
        close(fd);
    }
    spoolLogLine(spool, "Error, alert mail moved to %s: %s\n", target.c_str(), why);
}

/* Writes the entry anew beside its file and renames it over; its next attempt set. A journal's
 * entry becomes a file of its own when its batch is settled. */
void reschedule(const Spool *spool, SpoolEntry *e)
{
    if (e->journal != nullptr) {
        if (spoolJournalKeep(e) != 0)
            spoolLogLine(spool, "Error, spool file %s cannot be rewritten: %s\n", e->path,
                         strerror(ENOMEM));
        return;
    }
    std::string folder = joined(spoolOf(e), SPOOL_WORK_FOLDER);
    std::string aside = joined(folder, e->name) + ".next";
    unlink(aside.c_str()); // left by a process that died while rewriting
    int fd = createLocked(aside, e);
    if (fd < 0 && errno == ENOENT && mkdir(folder.c_str(), 0700) == 0) fd = createLocked(aside, e);
    if (fd < 0 || rename(aside.c_str(), e->path) != 0) {
        spoolLogLine(spool, "Error, spool file %s cannot be rewritten: %s\n", e->path, strerror(errno));
        if (fd >= 0) unlink(aside.c_str());
    }
    if (fd >= 0) close(fd);
}
/* Locks the entry's file again; false when it went away or another process holds it. */
bool relock(SpoolEntry *e)
{
    e->fd = open(e->path, O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    struct stat held, named;
    return e->fd >= 0 && spoolLockFile(e->fd) && fstat(e->fd, &held) == 0 &&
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

} // namespace

// The file's time is its next attempt, so a pass finds the due files without reading them.
void spoolStampNext(int fd, long long next)
{
    struct timespec times[2] = {{(time_t)next, 0}, {(time_t)next, 0}};
    futimens(fd, times);
}

int spoolCreateFile(const char *dir, const char *path, const char *text, size_t length,
                    long long next)
{
    int fd = createText(path, text, length, next);
    if (fd < 0 && errno == ENOENT) {
        // made when a write first misses them (once per spool, not once per mail)
        const std::string folders[] = {dir, joined(dir, SPOOL_WORK_FOLDER),
                                       joined(dir, SPOOL_FAILED_FOLDER)};
        for (const std::string &folder : folders)
            mkdir(folder.c_str(), 0700);
        fd = createText(path, text, length, next);
    }
    // on its way to the disk at once: the commit of its group mostly waits for writes done
    if (fd >= 0) sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    return fd;
}

namespace
{
/* Fills the entry, its path in tmp/; false, with errno set, when memory ran out or its reader
 * would refuse it. */
bool fillEntry(const Spool *spool, MailMessage *message, SpoolEntry *entry)
{
    const char *dir = spool->directory;
    spoolBeginWriting();
    char name[96];
    spoolNewName(name, sizeof name, SPOOL_SUFFIX);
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
        return true;
    errno = ENOMEM;
    return false;
}

/* Creates the entry's own file in tmp/, held; false, with errno set, when it is not there. */
bool writeFile(const char *dir, SpoolEntry *e)
{
    size_t length = 0;
    HeapText text(spoolFormat(e, &length), &free);
    if (text == nullptr) {
        errno = ENOMEM;
        return false;
    }
    e->fd = spoolCreateFile(dir, e->path, text.get(), length, e->next);
    e->written = e->fd >= 0;
    return e->fd >= 0;
}

/* Entries spoolWrite made and nothing has put on disk yet. */
bool unwritten(const SpoolEntry *e)
{
    return !e->written && e->path != nullptr && e->text != nullptr;
}

/* Whether the entry's file was renamed into the spool: its path is then dir/name. */
bool published(const char *dir, const SpoolEntry *e)
{
    return strlen(e->path) == strlen(dir) + 1 + strlen(e->name);
}
} // namespace

int spoolWrite(const Spool *spool, MailMessage *message, SpoolEntry *entry)
{
    *entry = SpoolEntry{};
    entry->fd = -1;
    if (noThrow(false, [&] { return fillEntry(spool, message, entry); })) return 0;
    spoolLogLine(spool, "Error, alert mail cannot be spooled in %s: %s\n", spool->directory,
             strerror(errno));
    spoolRelease(entry);
    return -1;
}

/* Logs and releases the entries not on disk: their mails go without a spool file. */
void dropUnwritten(const Spool *spool, SpoolEntry *entries, int count, int error)
{
    for (int i = 0; i < count; i++) {
        if (!unwritten(&entries[i])) continue;
        spoolLogLine(spool, "Error, alert mail cannot be spooled in %s: %s\n", spool->directory,
                     strerror(error));
        spoolRelease(&entries[i]);
    }
}

void spoolPublish(const Spool *spool, SpoolEntry *entries, int count)
{
    int waiting = 0, single = -1;
    for (int i = 0; i < count; i++)
        if (unwritten(&entries[i])) {
            waiting++;
            single = i;
        }
    if (waiting == 0) {
        spoolEndWriting();
        return;
    }
    // A batch goes to disk as one journal: a file made and removed per mail costs the file
    // system far more than writing the mail does.
    if (waiting > 1) {
        int error = spoolJournalWrite(spool, entries, count);
        if (error != 0) {
            spoolEndWriting();
            dropUnwritten(spool, entries, count, error);
        }
        return;
    }
    if (!writeFile(spool->directory, &entries[single])) {
        int error = errno;
        spoolEndWriting();
        dropUnwritten(spool, entries, count, error);
        return;
    }
    int error = spoolCommit(spool->directory, entries, count, spool->commitDelayMs);
    if (error == 0) return;
    bool dropped = false;
    for (int i = 0; i < count; i++) {
        SpoolEntry *e = &entries[i];
        if (!e->written || published(spool->directory, e)) continue;
        // a file that may not survive a crash is no spool file: its mail goes without one
        unlink(e->path);
        spoolLogLine(spool, "Error, alert mail cannot be spooled in %s: %s\n", spool->directory,
                 strerror(error));
        spoolRelease(e);
        dropped = true;
    }
    if (!dropped)
        spoolLogLine(spool, "Error, spool folder %s cannot be flushed to disk: %s\n",
                 spool->directory, strerror(error));
}

namespace
{
void settle(const Spool *spool, SpoolEntry *entry, const MailMessage *message)
{
    if (entry->journal == nullptr && entry->fd < 0 && !relock(entry)) return;
    long long now = (long long)time(nullptr);
    int state = message->deliveryStatus;
    entry->state = state;
    entry->attempts++;
    if (state == MAIL_DELIVERY_ACCEPTED && entry->journal != nullptr) {
        spoolJournalDone(entry);
    } else if (state == MAIL_DELIVERY_ACCEPTED) {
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
        spoolLogLine(spool,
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
        spoolLogLine(spool, "Error, spool file %s cannot be rewritten: %s\n", entry->path,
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
    if (!spoolLockFile(fd) || fstat(fd, &held) != 0 || stat(path, &named) != 0 ||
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
    if (entry->journal != nullptr) spoolJournalRelease(entry);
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
