/* spool_journal.cpp - a batch's mails on disk in one file: written aside, made durable with the
 * other threads' batches and renamed into the spool, held locked while the batch is sent. The
 * file starts with "J", the count of its mails and one mark per mail ('-' waiting, '+' done);
 * then each mail is a record: the length of its text and its file name on one line, then the
 * text of its spool file. An accepted mail's mark is set in place (the marks lie together, so
 * that setting them dirties one page, not the pages of the mails written back already); the
 * mails the attempts did not settle go into a new journal (one alone: a file of its own) when
 * the batch is done, and only then does the journal leave the spool. A pass claims a journal no
 * process holds and sends its waiting mails. */
#include "delivery/spool.h"
#include "delivery/spool_internal.h"
#include "support/files.h"
#include "support/nothrow.h"
#include "support/strops.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <dirent.h>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace
{
constexpr char kWaiting = '-';
constexpr char kDone = '+';
constexpr int kLengthDigits = 10;
// The head's first line: "J", a blank and the count of mails; the marks follow it.
constexpr size_t kMarksAt = 1 + 1 + kLengthDigits + 1;
// A record's line: its text's length and its name.
constexpr size_t kHeadRoom = kLengthDigits + 1 + NAME_MAX + 1;
// Written to the file this many bytes at a time: a slice of a thousand mails is no copy.
constexpr size_t kWriteChunk = 1 << 20;

/* A mail kept for a file of its own once its batch is settled. */
struct Kept {
    std::string name;
    std::string text;
    long long next;
    long long record;
};

} // namespace

struct SpoolJournal {
    int fd = -1;
    std::string directory; /* the spool it lies in */
    std::string path;
    SpoolLogFn log = nullptr;
    void *context = nullptr;
    std::atomic<int> holders{0}; /* entries not yet released */
    std::atomic<int> undone{0};  /* records not marked done */
    std::mutex keeping;          /* entries settle on the sender's threads */
    std::vector<Kept> kept;
    int unclaimed = 0;     /* waiting records a pass left alone (not due, or past its limit) */
    long long laterDue = 0; /* the earliest next attempt among them */
};

namespace
{

/* A journal file done with, kept in its spool's spare/ (open and locked) for a later batch: its
 * inode and blocks are written over instead of a file made and removed per batch, which costs
 * the file system more than the writing does (the allocator skips every inode freed lately). */
struct Spare {
    std::string directory;
    std::string path;
    int fd;
};

// Spares kept per process: about one per worker writing at once.
constexpr size_t kSpares = 64;
std::mutex g_sparesLock;
std::vector<Spare> g_spares;

/* Whether the spare's name still holds its file: the spool may have been removed or made anew
 * meanwhile. */
bool stillThere(const Spare &spare)
{
    struct stat held, named;
    return fstat(spare.fd, &held) == 0 && stat(spare.path.c_str(), &named) == 0 &&
           held.st_ino == named.st_ino && held.st_dev == named.st_dev;
}

/* A spare of directory, taken out of the pool; false when there is none. */
bool takeSpare(const std::string &directory, Spare *spare)
{
    std::lock_guard<std::mutex> hold(g_sparesLock);
    for (size_t i = g_spares.size(); i-- > 0;) {
        if (g_spares[i].directory != directory) continue;
        *spare = std::move(g_spares[i]);
        g_spares.erase(g_spares.begin() + (long)i);
        if (stillThere(*spare)) return true;
        close(spare->fd);
    }
    return false;
}

/* Moves the journal at path (open as fd) to spare/; false when the pool is full or it cannot
 * be moved (the caller then removes it). */
bool keepSpare(const std::string &directory, const std::string &path, int fd)
{
    return noThrow(false, [&] {
        std::lock_guard<std::mutex> hold(g_sparesLock);
        if (g_spares.size() >= kSpares) return false;
        char name[64];
        spoolNewName(name, sizeof name, SPOOL_JOURNAL_SUFFIX);
        std::string folder = directory + "/" SPOOL_SPARE_FOLDER;
        std::string spare = folder + "/" + name;
        g_spares.reserve(kSpares);
        // the folder is made when first missing
        if (rename(path.c_str(), spare.c_str()) != 0 &&
            (errno != ENOENT || mkdir(folder.c_str(), 0700) != 0 ||
             rename(path.c_str(), spare.c_str()) != 0))
            return false;
        g_spares.push_back(Spare{directory, spare, fd});
        return true;
    });
}

} // namespace

void spoolJournalsClose(const char *dir)
{
    std::lock_guard<std::mutex> hold(g_sparesLock);
    size_t kept = 0;
    for (Spare &spare : g_spares) {
        if (dir != nullptr && spare.directory != dir) {
            if (&g_spares[kept] != &spare) g_spares[kept] = std::move(spare);
            kept++;
            continue;
        }
        unlink(spare.path.c_str());
        close(spare.fd);
    }
    g_spares.resize(kept, Spare{"", "", -1});
}

namespace
{

/* One line through the spool's owner, built without allocating: it also tells of memory that
 * ran out. */
void logLine(const SpoolJournal *j, const char *format, ...) __attribute__((format(printf, 2, 3)));
void logLine(const SpoolJournal *j, const char *format, ...)
{
    if (j->log == nullptr) return;
    char line[PATH_MAX + 256];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    j->log(j->context, line);
}

bool markDone(int fd, long long record)
{
    char mark = kDone;
    return pwrite(fd, &mark, 1, (off_t)record) == 1;
}

/* The journal's head for count mails, all waiting. */
std::string headOf(size_t count)
{
    char line[kMarksAt + 1];
    snprintf(line, sizeof line, "J %0*zu\n", kLengthDigits, count);
    return line + std::string(count, kWaiting) + "\n";
}

/* The record's line for a text of length bytes. */
std::string recordHeadOf(const char *name, size_t length)
{
    char head[kHeadRoom + 1];
    snprintf(head, sizeof head, "%0*zu %s\n", kLengthDigits, length, name);
    return head;
}

/* Writes the records of the unwritten entries to fd; the offset of each one's mark in
 * records[i] (-1 for those not in it). false, with errno set, when a write failed. */
bool writeRecords(int fd, const SpoolEntry *entries, int count, std::vector<long long> *records)
{
    size_t mails = 0;
    for (int i = 0; i < count; i++)
        mails += !entries[i].written && entries[i].path != nullptr && entries[i].text != nullptr;
    std::string chunk = headOf(mails);
    long long offset = 0, mark = (long long)kMarksAt;
    for (int i = 0; i < count; i++) {
        const SpoolEntry *e = &entries[i];
        (*records)[(size_t)i] = -1;
        if (e->written || e->path == nullptr || e->text == nullptr) continue;
        size_t length = 0;
        HeapText text(spoolFormat(e, &length), &free);
        if (text == nullptr) {
            errno = ENOMEM;
            return false;
        }
        (*records)[(size_t)i] = mark++;
        chunk += recordHeadOf(e->name, length);
        chunk.append(text.get(), length);
        if (chunk.size() < kWriteChunk) continue;
        if (fileWriteDescriptor(fd, chunk.data(), chunk.size()) == 0) return false;
        offset += (long long)chunk.size();
        chunk.clear();
    }
    return chunk.empty() || fileWriteDescriptor(fd, chunk.data(), chunk.size()) != 0;
}

/* Makes the journal file of the entries in tmp/, durable and renamed into the spool; 0 with
 * j's fd and path set, or an errno (nothing left on disk). */
int writeJournal(const Spool *spool, const SpoolEntry *entries, int count,
                 std::vector<long long> *records, SpoolJournal *j)
{
    char name[64];
    spoolNewName(name, sizeof name, SPOOL_JOURNAL_SUFFIX);
    Spare spare{spool->directory, "", -1};
    // no allocation may fail once the file is taken
    j->path.reserve(strlen(spool->directory) + sizeof name);
    if (!takeSpare(spare.directory, &spare)) {
        spare.path = std::string(spool->directory) + "/" SPOOL_WORK_FOLDER "/" + name;
        spare.fd = spoolCreateFile(spool->directory, spare.path.c_str(), "", 0, 0);
        if (spare.fd < 0) return errno;
    }
    const std::string &work = spare.path;
    int fd = spare.fd;
    // A spare is written over from its start and keeps its length: the head counts the mails,
    // and what lies after the last is never read. A file whose size and blocks stay the same is
    // made durable by flushing its data alone, without a commit of the file system's journal.
    errno = 0;
    bool written = lseek(fd, 0, SEEK_SET) == 0 &&
                   noThrow(false, [&] { return writeRecords(fd, entries, count, records); });
    if (!written) {
        int error = errno != 0 ? errno : ENOMEM; // a throw sets no errno
        close(fd);
        unlink(work.c_str());
        return error;
    }
    sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    // the committer renames the work file in place over this copy of its path
    SpoolEntry file{};
    file.path = strDup(work.c_str());
    file.name = strDup(name);
    file.fd = fd;
    file.written = file.path != nullptr && file.name != nullptr;
    int error = file.written ? spoolCommit(spool->directory, &file, 1, spool->commitDelayMs)
                             : ENOMEM;
    if (error == 0) j->path.assign(file.path);
    if (error == 0) j->fd = fd;
    if (error != 0) {
        unlink(file.path != nullptr ? file.path : work.c_str());
        close(fd);
    }
    free(file.path);
    free(file.name);
    return error;
}

/* Points the entries written to the journal at their records, each path the file it would
 * become. */
void attach(SpoolJournal *j, SpoolEntry *entries, int count, const std::vector<long long> &records)
{
    for (int i = 0; i < count; i++) {
        SpoolEntry *e = &entries[i];
        if (records[(size_t)i] < 0) continue;
        // written over its tmp/ path, which is longer: nothing to allocate
        snprintf(e->path, strlen(e->path) + 1, "%s/%s", j->directory.c_str(), e->name);
        e->journal = j;
        e->record = records[(size_t)i];
        e->written = 1;
    }
}

} // namespace

int spoolJournalWrite(const Spool *spool, SpoolEntry *entries, int count)
{
    std::unique_ptr<SpoolJournal> j;
    std::vector<long long> records;
    int error = noThrow(ENOMEM, [&] {
        j.reset(new SpoolJournal);
        j->directory = spool->directory;
        records.assign((size_t)count, -1);
        return writeJournal(spool, entries, count, &records, j.get());
    });
    if (error != 0) return error;
    int written = 0;
    for (long long record : records)
        written += record >= 0;
    j->log = spool->log;
    j->context = spool->context;
    j->holders = written;
    j->undone = written;
    attach(j.release(), entries, count, records);
    return 0;
}

void spoolJournalDone(SpoolEntry *entry)
{
    SpoolJournal *j = entry->journal;
    if (entry->record < 0 || !markDone(j->fd, entry->record)) return;
    entry->record = -1;
    j->undone--;
}

int spoolJournalKeep(SpoolEntry *entry)
{
    SpoolJournal *j = entry->journal;
    return noThrow(-1, [&] {
        size_t length = 0;
        HeapText text(spoolFormat(entry, &length), &free);
        if (text == nullptr || entry->record < 0) return -1;
        std::lock_guard<std::mutex> hold(j->keeping);
        j->kept.push_back(Kept{entry->name, std::string(text.get(), length), entry->next,
                               entry->record});
        entry->record = -1;
        return 0;
    });
}

namespace
{

/* Writes the kept mails into a new journal, durable in the spool and held by no one, and marks
 * their records done; false (nothing marked) when it could not be written. A batch the relay
 * deferred whole stays one journal: a later pass claims and sends it with one lock, and no
 * file is made and removed per mail. */
bool keepAsJournal(SpoolJournal *j)
{
    char name[64];
    spoolNewName(name, sizeof name, SPOOL_JOURNAL_SUFFIX);
    char work[PATH_MAX];
    snprintf(work, sizeof work, "%s/" SPOOL_WORK_FOLDER "/%s", j->directory.c_str(), name);
    std::string text = headOf(j->kept.size());
    long long earliest = j->kept[0].next;
    for (const Kept &k : j->kept) {
        text += recordHeadOf(k.name.c_str(), k.text.size());
        text += k.text;
        earliest = std::min(earliest, k.next);
    }
    int fd = spoolCreateFile(j->directory.c_str(), work, text.data(), text.size(), earliest);
    if (fd < 0) return false;
    SpoolEntry file{};
    file.fd = fd;
    file.path = strDup(work);
    file.name = strDup(name);
    file.written = file.path != nullptr && file.name != nullptr;
    int error = file.written ? spoolCommit(j->directory.c_str(), &file, 1, 0) : ENOMEM;
    if (error != 0) unlink(file.path != nullptr ? file.path : work);
    close(fd);
    free(file.path);
    free(file.name);
    for (size_t i = 0; error == 0 && i < j->kept.size(); i++)
        if (markDone(j->fd, j->kept[i].record)) j->undone--;
    return error == 0;
}

/* Writes each kept mail as a file of its own, durable in the spool, and marks its record done;
 * a mail that cannot be written keeps its record for a later pass. Several mails go into one
 * new journal instead when together is set. */
void writeKept(SpoolJournal *j, bool together)
{
    if (together && j->kept.size() > 1 && keepAsJournal(j)) {
        j->kept.clear();
        return;
    }
    std::vector<SpoolEntry> files(j->kept.size());
    for (size_t i = 0; i < j->kept.size(); i++) {
        const Kept &k = j->kept[i];
        SpoolEntry *f = &files[i];
        char work[PATH_MAX];
        snprintf(work, sizeof work, "%s/" SPOOL_WORK_FOLDER "/%s", j->directory.c_str(),
                 k.name.c_str());
        f->fd = -1;
        f->path = strDup(work);
        f->name = strDup(k.name.c_str());
        // left by an earlier split that stopped half-way
        if (f->path != nullptr) unlink(f->path);
        int fd = f->path != nullptr && f->name != nullptr
                     ? spoolCreateFile(j->directory.c_str(), f->path, k.text.data(),
                                       k.text.size(), k.next)
                     : -1;
        if (fd >= 0) close(fd);
        f->written = fd >= 0;
        if (fd < 0)
            logLine(j, "Error, spool file %s/%s cannot be rewritten: %s\n", j->directory.c_str(),
                    k.name.c_str(), strerror(errno));
    }
    int error = spoolCommit(j->directory.c_str(), files.data(), (int)files.size(), 0);
    for (size_t i = 0; i < files.size(); i++) {
        SpoolEntry *f = &files[i];
        // the committer writes the spool's path over the work path of each file it placed
        bool placed = f->written && strlen(f->path) == j->directory.size() + 1 + strlen(f->name);
        if (placed && error == 0 && markDone(j->fd, j->kept[i].record)) j->undone--;
        if (f->written && !placed) {
            unlink(f->path);
            logLine(j, "Error, spool file %s/%s cannot be rewritten: %s\n",
                    j->directory.c_str(), j->kept[i].name.c_str(), strerror(error));
        }
        free(f->path);
        free(f->name);
    }
    j->kept.clear();
}

} // namespace

void spoolJournalRelease(SpoolEntry *entry)
{
    SpoolJournal *j = entry->journal;
    entry->journal = nullptr;
    entry->record = -1;
    if (--j->holders > 0) return;
    // the last one out: no other thread holds the journal any more
    if (!j->kept.empty() && !noThrowRan([&] { writeKept(j, true); }))
        logLine(j, "Error, spool journal %s is kept: out of memory.\n", j->path.c_str());
    // What stays holds only the mails the pass left alone: later passes skip the journal unread
    // until the first of them is due.
    if (j->undone > 0 && j->undone == j->unclaimed) spoolStampNext(j->fd, j->laterDue);
    // every mail is accepted or in a file of its own, on disk: the journal holds nothing more
    bool kept = j->undone == 0 && keepSpare(j->directory, j->path, j->fd);
    if (j->undone == 0 && !kept) unlink(j->path.c_str());
    if (!kept) close(j->fd);
    delete j;
}

namespace
{

/* One record of a journal's text. */
struct Record {
    char mark;
    size_t markAt;
    std::string name;
    std::string_view text;
};

/* The number in the kLengthDigits digits at text; false when they are no such digits. */
bool readLength(std::string_view text, size_t *value)
{
    if (text.size() < (size_t)kLengthDigits) return false;
    *value = 0;
    for (size_t i = 0; i < (size_t)kLengthDigits; i++) {
        if (text[i] < '0' || text[i] > '9') return false;
        *value = *value * 10 + (size_t)(text[i] - '0');
    }
    return true;
}

/* Reads the head: the count of mails and where their marks end; false when the text starts
 * with no journal head. */
bool readHead(std::string_view all, size_t *count)
{
    if (all.size() < kMarksAt || all.compare(0, 2, "J ") != 0 || all[kMarksAt - 1] != '\n' ||
        !readLength(all.substr(2), count))
        return false;
    if (*count > all.size() - kMarksAt - 1 || all[kMarksAt + *count] != '\n') return false;
    for (size_t i = 0; i < *count; i++)
        if (all[kMarksAt + i] != kWaiting && all[kMarksAt + i] != kDone) return false;
    return true;
}

/* Reads the journal's records (what follows the last is left from an earlier batch); false
 * when the text ends before its last record does (those read before are kept). */
bool readRecords(std::string_view all, std::vector<Record> *records)
{
    size_t count = 0;
    if (!readHead(all, &count)) return false;
    size_t at = kMarksAt + count + 1;
    for (size_t k = 0; k < count; k++) {
        std::string_view rest = all.substr(at);
        size_t end = rest.find('\n');
        size_t length = 0;
        if (end == std::string_view::npos || end < (size_t)kLengthDigits + 2 ||
            rest[kLengthDigits] != ' ' || !readLength(rest, &length))
            return false;
        Record r;
        r.name.assign(rest.substr(kLengthDigits + 1, end - kLengthDigits - 1));
        if (!spoolIsMailName(r.name.c_str()) || length > rest.size() - end - 1) return false;
        r.mark = all[kMarksAt + k];
        r.markAt = kMarksAt + k;
        r.text = rest.substr(end + 1, length);
        records->push_back(std::move(r));
        at += end + 1 + length;
    }
    return true;
}

/* Writes a damaged record's text to failed/ with why beside it; true when it is there. */
bool setAside(const SpoolJournal *j, const Record &r, const std::string &why)
{
    std::string target = j->directory + "/" SPOOL_FAILED_FOLDER "/" + r.name;
    int fd = spoolCreateFile(j->directory.c_str(), target.c_str(), r.text.data(), r.text.size(), 0);
    if (fd < 0) return false;
    close(fd);
    std::string reply = "damaged spool file: " + why + "\n";
    fileWriteAll((target + ".reply").c_str(), reply.data(), (int)reply.size());
    logLine(j, "Error, alert mail moved to %s: damaged spool file: %s\n", target.c_str(),
            why.c_str());
    return true;
}

/* Splits the records not done of the journal j holds (locked) into files of their own, if they
 * are owner's; a journal whose text ends in no whole record is moved to failed/ once its whole
 * records are out. */
void split(SpoolJournal *j, const char *owner, const std::vector<Record> &records, bool whole)
{
    std::vector<Record> damaged;
    std::vector<std::string> reasons;
    int waiting = 0;
    for (const Record &r : records) {
        if (r.mark != kWaiting) continue;
        waiting++;
        SpoolEntry e{};
        e.fd = -1;
        char *why = nullptr;
        int parsed = spoolParse(r.text.data(), r.text.size(), &e, &why);
        bool ours = parsed != 0 || strcmp(e.task, owner) == 0;
        long long next = e.next;
        spoolRelease(&e);
        std::string reason = why != nullptr ? why : "unreadable";
        free(why);
        if (!ours) return; // another owner's batch: its own passes split it
        if (parsed == 0) {
            j->kept.push_back(Kept{r.name, std::string(r.text), next, (long long)r.markAt});
        } else {
            damaged.push_back(r);
            reasons.push_back(reason);
        }
    }
    j->undone = waiting;
    for (size_t i = 0; i < damaged.size(); i++)
        if (setAside(j, damaged[i], reasons[i]) && markDone(j->fd, (long long)damaged[i].markAt))
            j->undone--;
    size_t mails = j->kept.size();
    writeKept(j, false);
    if (!whole) {
        std::string target = j->directory + "/" SPOOL_FAILED_FOLDER "/" +
                             j->path.substr(j->path.rfind('/') + 1);
        if (j->undone == 0 && rename(j->path.c_str(), target.c_str()) == 0)
            logLine(j, "Error, spool journal moved to %s: damaged after its %zu whole mails\n",
                    target.c_str(), records.size());
        return;
    }
    if (j->undone == 0) unlink(j->path.c_str());
    logLine(j, "Warning, spool journal %s left by a stopped process split into %zu spool files.\n",
            j->path.c_str(), mails);
}

/* Opens and locks the journal at path, the file its name still points at; -1 when another
 * process holds it or it went away. */
int claimJournal(const std::string &path)
{
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return -1;
    struct stat held, named;
    if (!spoolLockFile(fd) || fstat(fd, &held) != 0 || stat(path.c_str(), &named) != 0 ||
        held.st_ino != named.st_ino || held.st_dev != named.st_dev) {
        close(fd);
        return -1;
    }
    return fd;
}

bool isJournalName(const char *name)
{
    size_t length = strlen(name), suffix = strlen(SPOOL_JOURNAL_SUFFIX);
    return name[0] != '.' && length > suffix &&
           strcmp(name + length - suffix, SPOOL_JOURNAL_SUFFIX) == 0;
}

} // namespace

std::vector<std::string> spoolJournalsIn(const char *dir)
{
    std::vector<std::string> found;
    std::unique_ptr<DIR, int (*)(DIR *)> held(opendir(dir), &closedir);
    if (held == nullptr) return found;
    for (struct dirent *e; (e = readdir(held.get())) != nullptr;)
        if (isJournalName(e->d_name)) found.push_back(std::string(dir) + "/" + e->d_name);
    return found;
}

namespace
{

void recover(const Spool *spool, const std::string &path)
{
    int fd = claimJournal(path);
    if (fd < 0) return;
    char *content = nullptr;
    size_t length = 0;
    SpoolJournal j;
    j.fd = fd;
    j.path = path;
    j.directory = path.substr(0, path.rfind('/'));
    j.log = spool->log;
    j.context = spool->context;
    if (fileReadDescriptor(fd, &content, &length) != 0) {
        HeapText held(content, &free);
        // what is not split when memory runs out stays in the journal for the next pass
        noThrowRan([&] {
            std::vector<Record> records;
            bool whole = readRecords(std::string_view(content, length), &records);
            split(&j, spool->owner, records, whole);
        });
    }
    close(fd);
}

} // namespace

namespace
{

/* Closes a claimed journal's descriptor unless a pass's batch took it over. */
struct HeldJournal {
    int fd;
    ~HeldJournal()
    {
        if (fd >= 0) close(fd);
    }
};

/* The entry of a waiting record, read from its text, with its name and the path it would have
 * as a file; 0, or what spoolParse says (the entry then released, *why set). */
int readRecord(const SpoolJournal *j, const Record &r, SpoolEntry *e, char **why)
{
    *e = SpoolEntry{};
    e->fd = -1;
    int parsed = spoolParse(r.text.data(), r.text.size(), e, why);
    if (parsed != 0) return parsed;
    e->name = strDup(r.name.c_str());
    e->path = strDup((j->directory + "/" + r.name).c_str());
    e->record = (long long)r.markAt;
    e->written = 1;
    if (e->name != nullptr && e->path != nullptr) return 0;
    spoolRelease(e);
    return SPOOL_NO_MEMORY;
}

/* The waiting records of a claimed journal as entries for a pass (those due, at most most),
 * the others counted in *undone; damaged ones set aside. False when it is another owner's. */
bool claimRecords(SpoolJournal *j, const Spool *spool, const std::vector<Record> &waiting,
                  int all, long long now, int most, std::vector<SpoolEntry> *entries, int *undone)
{
    for (const Record &r : waiting) {
        SpoolEntry e;
        char *why = nullptr;
        int parsed = readRecord(j, r, &e, &why);
        HeapText reason(why, &free);
        if (parsed == 0 && strcmp(e.task, spool->owner) != 0) {
            spoolRelease(&e);
            return false;
        }
        if (parsed == SPOOL_DAMAGED && setAside(j, r, why != nullptr ? why : "unreadable") &&
            markDone(j->fd, (long long)r.markAt))
            continue;
        (*undone)++;
        if (parsed != 0 || (!all && e.next > now) || (most > 0 && (int)entries->size() >= most)) {
            // one that cannot be read keeps the journal due
            long long next = parsed == 0 ? e.next : 0;
            j->laterDue = j->unclaimed++ == 0 ? next : std::min(j->laterDue, next);
            spoolRelease(&e);
            continue;
        }
        entries->push_back(e);
    }
    return true;
}

} // namespace

int spoolJournalPass(const Spool *spool, const char *path, int all, long long now, int most)
{
    HeldJournal held{claimJournal(path)};
    char *content = nullptr;
    size_t length = 0;
    if (held.fd < 0 || fileReadDescriptor(held.fd, &content, &length) == 0) return 0;
    HeapText text(content, &free);
    std::unique_ptr<SpoolJournal> j(new SpoolJournal);
    j->fd = held.fd;
    j->path = path;
    j->directory = j->path.substr(0, j->path.rfind('/'));
    j->log = spool->log;
    j->context = spool->context;
    std::vector<Record> records;
    // a journal cut inside a record: its whole mails become files, the rest goes to failed/
    if (!readRecords(std::string_view(content, length), &records)) {
        split(j.get(), spool->owner, records, false);
        return 0;
    }
    std::vector<Record> waiting;
    for (const Record &r : records)
        if (r.mark == kWaiting) waiting.push_back(r);
    std::vector<SpoolEntry> entries;
    entries.reserve(waiting.size());
    int undone = 0;
    if (!claimRecords(j.get(), spool, waiting, all, now, most, &entries, &undone)) {
        for (SpoolEntry &e : entries)
            spoolRelease(&e);
        return 0;
    }
    if (entries.empty()) {
        if (undone == 0) unlink(path); // every mail done: a journal its writer left behind
        if (undone > 0 && undone == j->unclaimed) spoolStampNext(held.fd, j->laterDue);
        return 0;
    }
    j->holders = (int)entries.size();
    j->undone = undone;
    for (SpoolEntry &e : entries)
        e.journal = j.get();
    held.fd = -1; // the batch's entries hold it now: the last one out closes it
    j.release();
    return spoolSendClaimed(spool, entries.data(), (int)entries.size(), all, now);
}

void spoolJournalRecover(const Spool *spool, const char *dir)
{
    for (const std::string &path : spoolJournalsIn(dir))
        recover(spool, path);
}

long spoolJournalPending(const char *path)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return 0;
    char *content = nullptr;
    size_t length = 0;
    int read = fileReadDescriptor(fd, &content, &length);
    close(fd);
    if (read == 0) return 0;
    HeapText held(content, &free);
    size_t count = 0;
    std::string_view whole(content, length);
    if (!readHead(whole, &count)) return 0;
    long waiting = 0;
    for (size_t i = 0; i < count; i++)
        waiting += whole[kMarksAt + i] == kWaiting;
    return waiting;
}

long spoolJournalsPending(const char *dir)
{
    long waiting = 0;
    for (const std::string &path : spoolJournalsIn(dir))
        waiting += spoolJournalPending(path.c_str());
    return waiting;
}
