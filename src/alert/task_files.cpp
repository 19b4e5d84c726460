/* task_files.cpp - where a task's read files are found: a relative name is tried against the
 * working folder and then against the configuration file's folder; the name kept is absolute,
 * and a file that cannot be used is described by path, folders and reason. */
#include "alert/call.h"
#include "config/config.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace
{

std::string workingFolder()
{
    char *here = getcwd(nullptr, 0);
    std::string folder = here != nullptr ? here : ".";
    free(here);
    return folder;
}

std::string joined(const std::string &folder, const char *name)
{
    if (name[0] == '/') return name;
    return folder.empty() || folder.back() == '/' ? folder + name : folder + "/" + name;
}

// null when the file can be read and holds something, else why not
const char *unusable(const std::string &path)
{
    struct stat info;
    if (stat(path.c_str(), &info) != 0) return errno == EACCES ? "not readable" : "no such file";
    if (S_ISDIR(info.st_mode)) return "a folder";
    if (access(path.c_str(), R_OK) != 0) return "not readable";
    if (info.st_size == 0) return "empty";
    return nullptr;
}

bool exists(const std::string &path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

} // namespace

int alertResolveReadFile(const ConfigFile *config, const char *name, char **resolved,
                         char **problem)
{
    *resolved = nullptr;
    *problem = nullptr;
    try {
        const std::string here = workingFolder();
        std::string path = joined(here, name);
        std::string other;
        if (name[0] != '/' && config != nullptr && config->directory != nullptr) {
            std::string folder = joined(here, config->directory);
            if (folder != here) other = joined(folder, name);
        }
        // the working folder wins whenever something is there, as it always did
        if (!exists(path) && !other.empty() && exists(other)) path = other;
        const char *why = unusable(path);
        if (why == nullptr) {
            *resolved = strdup(path.c_str());
            return *resolved != nullptr ? 1 : -1;
        }
        std::string text = path + ": " + why + " (working folder " + here;
        if (!other.empty() && other != path) text += ", also tried " + other;
        text += ")";
        *problem = strdup(text.c_str());
        return 0;
    } catch (...) {
        return -1;
    }
}
