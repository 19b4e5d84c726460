/* workfiles.cpp - attachment work files that a crash left in the temporary folder (or, from
 * earlier versions, in the working directory): those of the encoder's own names older than a
 * day are removed when a task is created, each with a line; no other file is ever touched. */
#include "alert/call.h"
#include "support/encode.h"

#include <dirent.h>
#include <stdarg.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <string>

namespace {
constexpr time_t kStaleSeconds = 24 * 60 * 60;
constexpr size_t kUniqueLength = 6;

void workLog(const char *taskName, const char *format, ...) __attribute__((format(printf, 2, 3)));

void workLog(const char *taskName, const char *format, ...)
{
    if (alertHost == nullptr) return;
    va_list args;
    va_start(args, format);
    alertLogVia(alertHost->logConfiguring, taskName, HOST_LOG_INFO, format, args);
    va_end(args);
}

/* The prefix and exactly the six letters or digits the encoder's names end in. */
int isWorkFileName(const char *name)
{
    const size_t prefix = sizeof(BASE64_WORK_PREFIX) - 1;
    if (strncmp(name, BASE64_WORK_PREFIX, prefix) != 0) return 0;
    const char *unique = name + prefix;
    return strlen(unique) == kUniqueLength &&
           strspn(unique, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789") ==
               kUniqueLength;
}

/* A regular file of ours (never a link, a folder or another user's file), old enough that no
 * encoding can still be writing it. */
int isStale(const std::string &path, time_t now)
{
    struct stat info;
    if (lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != geteuid())
        return 0;
    return now - info.st_mtime > kStaleSeconds;
}

void removeStaleIn(const char *taskName, const std::string &folderName, time_t now)
{
    std::unique_ptr<DIR, int (*)(DIR *)> open(opendir(folderName.c_str()), &closedir);
    DIR *folder = open.get();
    if (folder == nullptr) return;
    for (struct dirent *entry = readdir(folder); entry != nullptr; entry = readdir(folder)) {
        if (!isWorkFileName(entry->d_name)) continue;
        std::string path = folderName == "." ? entry->d_name : folderName + "/" + entry->d_name;
        if (isStale(path, now) && unlink(path.c_str()) == 0)
            workLog(taskName, "Removed work file %s left by an earlier run.\n", path.c_str());
    }
}
} // namespace

void alertRemoveStaleWorkFiles(const char *taskName)
{
    try {
        time_t now = time(nullptr);
        removeStaleIn(taskName, base64WorkFolder(), now);
        removeStaleIn(taskName, ".", now);
    } catch (...) {
        // no memory for a path: the files wait for the next task
    }
}
