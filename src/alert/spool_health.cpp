/* spool_health.cpp - a task's spool as a place that must take mail: the work files in tmp/
 * that a process stopped mid-write left (removed when a task is created, each with a line),
 * and whether the spool can take a mail now (a probe file written through to the disk). */
#include "alert/call.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

namespace
{
// A probe as large as a mail with a sizeable attachment: a disk that takes it takes a mail.
constexpr size_t kProbeBytes = 64 * 1024;
// A work file of a live process in another pid namespace is gone well before this.
constexpr time_t kOrphanSeconds = 60 * 60;

/* The writer's process id in a work name "TIME-PID-..." (0 when the name has none). */
long writerOf(const char *name)
{
    const char *dash = strchr(name, '-');
    return dash != nullptr ? strtol(dash + 1, nullptr, 10) : 0;
}

/* Nobody writes it any more: not locked, and its writer is gone (or it is old). */
bool isLeftover(const std::string &path, const char *name, time_t now)
{
    struct stat info;
    if (lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    long writer = writerOf(name);
    bool writerGone =
        writer > 0 && writer != (long)getpid() && kill((pid_t)writer, 0) != 0 && errno == ESRCH;
    if (!writerGone && now - info.st_mtime <= kOrphanSeconds) return false;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    struct flock lock = {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    bool unlocked = fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type == F_UNLCK;
    close(fd);
    return unlocked;
}

std::string workFolder(const AlertTask *task)
{
    return std::string(task->spoolDirectory) + "/" + SPOOL_WORK_FOLDER;
}

} // namespace

namespace
{
void removeLeftoversIn(const AlertTask *task, const std::string &folder)
{
    std::vector<std::string> names;
    {
        std::unique_ptr<DIR, int (*)(DIR *)> open(opendir(folder.c_str()), &closedir);
        if (open == nullptr) return;
        for (struct dirent *e = readdir(open.get()); e != nullptr; e = readdir(open.get()))
            if (e->d_name[0] != '.') names.push_back(e->d_name);
    }
    time_t now = time(nullptr);
    for (const std::string &name : names) {
        std::string path = folder + "/" + name;
        if (!isLeftover(path, name.c_str(), now) || unlink(path.c_str()) != 0) continue;
        alertLog(task, HOST_LOG_DOCUMENT,
                 "Warning, spool work file %s left by a stopped process removed.\n", path.c_str());
    }
}
} // namespace

void alertSpoolRemoveLeftovers(const AlertTask *task)
{
    if (task->spoolDirectory == nullptr) return;
    // never sent: a mail is sent only once its file left tmp/, and a rewrite's original is
    // still in place; spare/ holds journals done with, kept for reuse
    removeLeftoversIn(task, workFolder(task));
    removeLeftoversIn(task, std::string(task->spoolDirectory) + "/" SPOOL_SPARE_FOLDER);
}

int alertSpoolWritable(const AlertTask *task, std::string *why)
{
    if (task->spoolDirectory == nullptr) return 1;
    std::string folder = workFolder(task);
    mkdir(task->spoolDirectory, 0700);
    mkdir(folder.c_str(), 0700);
    std::string path = folder + "/0-" + std::to_string((long)getpid()) + "-probe";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    bool written = fd >= 0;
    std::vector<char> zeros(kProbeBytes, 0);
    for (size_t done = 0; written && done < zeros.size();) {
        ssize_t n = write(fd, zeros.data() + done, zeros.size() - done);
        if (n < 0 && errno == EINTR) continue;
        written = n > 0;
        done += n > 0 ? (size_t)n : 0;
    }
    written = written && fsync(fd) == 0;
    int error = errno;
    if (fd >= 0) close(fd);
    unlink(path.c_str());
    if (!written) *why = folder + ": " + strerror(error);
    return written ? 1 : 0;
}
