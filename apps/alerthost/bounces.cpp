/* bounces.cpp - the host's part in the suppression list, all through the module's commands:
 * the returned mails of a Maildir read one by one (new/ to cur/ once read; an unreadable one
 * stays where it is, with a line; nothing is deleted), the list printed, an address taken
 * off it. */
#include "alerthost.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>

namespace
{

// The bounce command's numbers.
constexpr long long BOUNCE_SUPPRESSED = 1, BOUNCE_COUNTED = 2, BOUNCE_IGNORED = 3,
                    BOUNCE_NOT_MINE = 0, BOUNCE_STORE_FAILED = -2, BOUNCE_NO_RETURN_PATH = -3;
// Log level for the warning lines of ignored bounces; writeLine drops lines whose level is above
// the configured one.
constexpr int kWarningLevel = 4;

// A module command's outcome, copied out so that it outlives hostCommandResultFree, with the name
// of the task that answered.
struct Answer {
    long long number = BOUNCE_NOT_MINE;
    std::vector<std::string> texts;
    std::string task;
};

Answer ask(HostPool *pool, HostTask &task, const char *command, const std::string &argument)
{
    ModuleCommandResult result;
    Answer answer;
    answer.task = task.name;
    // A non-zero code means the command itself failed, so result's number and texts are not read
    // at all.
    int code = hostModuleCommand(pool->module, task.handle, command, argument, &result);
    answer.number = code == 0 ? result.number : BOUNCE_STORE_FAILED;
    for (int i = 0; code == 0 && i < result.textCount; i++)
        answer.texts.push_back(result.texts[i] ? result.texts[i] : "");
    if (code != 0) answer.texts.push_back("the module's command failed");
    // Freed on both paths, and only after the texts have been copied.
    hostCommandResultFree(&result);
    return answer;
}

std::string text(const Answer &answer, size_t index)
{
    // A missing text gives "", so report's formats still work when the module sends fewer texts
    // than a line names.
    return index < answer.texts.size() ? answer.texts[index] : "";
}

/* The first task's answer that settles the file; BOUNCE_NOT_MINE when none does. */
Answer readByTasks(HostPool *pool, const std::string &path, bool *anyReads)
{
    Answer last;
    // Asks the first worker's tasks in order, so the pool needs at least one worker.
    for (HostTask &task : pool->workers.front()->tasks) {
        Answer answer = ask(pool, task, MODULE_COMMAND_BOUNCE, path);
        // This task cannot read bounces at all, so its answer does not count as a read.
        if (answer.number == BOUNCE_NO_RETURN_PATH) continue;
        *anyReads = true;
        // The first answer other than "not mine" decides. For example, task A answers 0 and task B
        // answers 1: B's answer is returned. A store failure (-2) also returns here, and later
        // tasks are not asked.
        if (answer.number != BOUNCE_NOT_MINE) return answer;
        last = answer;
    }
    // When every reading task answered 0, the last of those answers is logged under "alerthost".
    // When none answered, the number is the default 0 with no texts.
    last.task.clear(); // no task's: the host's own line
    return last;
}

/* new/NAME to cur/NAME:2,S (the Maildir flag "seen"), an info part already there kept. */
bool moveToCur(const std::string &maildir, const std::string &name)
{
    std::string to = maildir + "/cur/" + name;
    // For example, "17.mx" becomes "cur/17.mx:2,S", while "17.mx:2,R" keeps its name and gets no
    // S.
    if (name.find(":2,") == std::string::npos) to += ":2,S";
    // The result is ignored: an existing cur/ fails harmlessly, and any real failure shows up in
    // the rename below.
    mkdir((maildir + "/cur").c_str(), 0700);
    if (rename((maildir + "/new/" + name).c_str(), to.c_str()) == 0) return true;
    hostLogf(HOST_LEVEL_ERROR, "alerthost", "bounce %s read but not moved to cur/: %s",
             name.c_str(), strerror(errno));
    return false;
}

/* One line per file for what became of it; true when it was read. */
bool report(const std::string &name, const Answer &answer)
{
    const char *task = answer.task.empty() ? "alerthost" : answer.task.c_str();
    // The number selects the line and whether the file counts as read, which decides whether it
    // moves to cur/.
    switch (answer.number) {
    case BOUNCE_SUPPRESSED:
        hostLogf(HOST_LEVEL_INFO, task, "bounce %s: %s suppressed (%s)", name.c_str(),
                 text(answer, 0).c_str(), text(answer, 1).c_str());
        return true;
    case BOUNCE_COUNTED:
        hostLogf(HOST_LEVEL_INFO, task, "bounce %s: %s failed for now (%s), %s temporary bounces",
                 name.c_str(), text(answer, 0).c_str(), text(answer, 1).c_str(),
                 text(answer, 2).c_str());
        return true;
    case BOUNCE_IGNORED:
    // A bounce no task claims is still moved out of new/, so that the next run does not read it
    // again.
    case BOUNCE_NOT_MINE:
        hostLogf(kWarningLevel, task, "Warning, bounce %s ignored: %s", name.c_str(),
                 text(answer, 0).c_str());
        return true;
    // A store failure (-2) or any unlisted number keeps the file in new/ for a later run.
    default:
        hostLogf(HOST_LEVEL_ERROR, task, "bounce %s left in new/: %s", name.c_str(),
                 text(answer, 0).c_str());
        return false;
    }
}

std::vector<std::string> newMails(const std::string &dir)
{
    std::vector<std::string> names;
    DIR *folder = opendir(dir.c_str());
    // An unopenable folder gives no names, so the run reads nothing.
    if (folder == nullptr) return names;
    while (dirent *entry = readdir(folder)) {
        struct stat st;
        // Skips ".", ".." and any other name that begins with a dot.
        if (entry->d_name[0] == '.') continue;
        // stat follows symbolic links, so a link to a regular file is read too.
        if (stat((dir + "/" + entry->d_name).c_str(), &st) == 0 && S_ISREG(st.st_mode))
            names.push_back(entry->d_name);
    }
    closedir(folder);
    // Sorted, so the order of reading does not depend on readdir's order.
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

int hostReadBounces(HostPool *pool, const std::string &maildir)
{
    struct stat st;
    if (stat((maildir + "/new").c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        hostLogf(HOST_LEVEL_ERROR, "alerthost", "%s is no Maildir: it has no new/ folder",
                 maildir.c_str());
        return HOST_EXIT_USAGE;
    }
    long read = 0, suppressed = 0, left = 0;
    // The list is taken once, and mails that arrive meanwhile wait for the next run.
    for (const std::string &name : newMails(maildir + "/new")) {
        bool anyReads = false;
        Answer answer = readByTasks(pool, maildir + "/new/" + name, &anyReads);
        // Returns at the first such file: files handled before it keep their new place, and no
        // summary line is logged.
        if (!anyReads) {
            hostLogf(HOST_LEVEL_ERROR, "alerthost",
                     "no task of this configuration sets BOUNCEADDRESS: nothing read");
            return HOST_EXIT_USAGE;
        }
        // Short-circuits, so a file report calls unread is never moved, and a failed move also
        // counts as left.
        bool moved = report(name, answer) && moveToCur(maildir, name);
        read += moved;
        left += !moved;
        // For example, three mails answered 1, 2 and -2 give read 2, suppressed 1, left 1, and the
        // runtime exit code.
        suppressed += moved && answer.number == BOUNCE_SUPPRESSED;
    }
    hostLogf(HOST_LEVEL_INFO, "alerthost",
             "bounces of %s: %ld read, %ld addresses suppressed, %ld "
             "left in new/",
             maildir.c_str(), read, suppressed, left);
    return left > 0 ? HOST_EXIT_RUNTIME : HOST_EXIT_OK;
}

int hostListSuppressed(HostPool *pool)
{
    std::vector<std::string> lines;
    bool failed = false;
    for (HostTask &task : pool->workers.front()->tasks) {
        Answer answer = ask(pool, task, MODULE_COMMAND_SUPPRESSED, "");
        // Any negative number is a failure for this task only; the other tasks' entries are still
        // printed.
        if (answer.number < 0) {
            hostLogf(HOST_LEVEL_ERROR, task.name.c_str(), "suppression list unreadable: %s",
                     text(answer, 0).c_str());
            failed = true;
            continue;
        }
        // Each text is one printed line.
        lines.insert(lines.end(), answer.texts.begin(), answer.texts.end());
    }
    // tasks sharing a store list its every-task entries each
    std::sort(lines.begin(), lines.end());
    // unique only merges neighbours, which is why the lines are sorted first.
    lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
    for (const std::string &line : lines)
        printf("%s\n", line.c_str());
    fflush(stdout);
    return failed ? HOST_EXIT_RUNTIME : HOST_EXIT_OK;
}

int hostUnsuppress(HostPool *pool, const std::string &address)
{
    long long removed = 0;
    bool failed = false;
    for (HostTask &task : pool->workers.front()->tasks) {
        Answer answer = ask(pool, task, MODULE_COMMAND_UNSUPPRESS, address);
        if (answer.number < 0) {
            hostLogf(HOST_LEVEL_ERROR, task.name.c_str(), "suppression list unchanged: %s",
                     text(answer, 0).c_str());
            failed = true;
            continue;
        }
        // Each task's number is the count it removed; for example, answers 1 and 0 log 1 entry.
        removed += answer.number;
    }
    // Logged even when nothing was removed or a task failed.
    hostLogf(HOST_LEVEL_INFO, "alerthost", "%s taken off the suppression list (%lld entries)",
             address.c_str(), removed);
    return failed ? HOST_EXIT_RUNTIME : HOST_EXIT_OK;
}
