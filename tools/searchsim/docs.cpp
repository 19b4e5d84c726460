/* docs.cpp - reference documents served from the --docs directory; a request may name
 * only files below that directory. */
#include "sim.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace
{

std::string contentTypeOf(const std::string &path)
{
    static const std::pair<const char *, const char *> kTypes[] = {
        {".txt", "text/plain"}, {".html", "text/html"},        {".htm", "text/html"},
        {".xml", "text/xml"},   {".json", "application/json"}, {".pdf", "application/pdf"},
        {".csv", "text/csv"},
    };
    size_t dot = path.rfind('.');
    if (dot != std::string::npos)
        for (const auto &type : kTypes)
            if (strcasecmp(path.c_str() + dot, type.first) == 0) return type.second;
    return "application/octet-stream";
}

std::string notFound(int *status)
{
    *status = 404;
    return simHttpResponse(404, "text/plain", "not found\n");
}

} // namespace

std::string simServeDocument(const std::string &directory, const std::string &target, int *status)
{
    std::string path = simUrlDecode(target.substr(0, target.find('?')));
    // Refuse what could leave the directory before touching the file system; the real path
    // check below also catches links that point outside.
    if (path.find('\0') != std::string::npos || path.find("/../") != std::string::npos ||
        (path.size() >= 3 && path.compare(path.size() - 3, 3, "/..") == 0)) {
        *status = 403;
        return simHttpResponse(403, "text/plain", "forbidden\n");
    }
    char root[PATH_MAX];
    char file[PATH_MAX];
    if (!realpath(directory.c_str(), root) || !realpath((directory + path).c_str(), file))
        return notFound(status);
    std::string rootText = root;
    if (strncmp(file, root, rootText.size()) != 0 || file[rootText.size()] != '/') {
        *status = 403;
        return simHttpResponse(403, "text/plain", "forbidden\n");
    }
    struct stat info;
    if (stat(file, &info) != 0 || !S_ISREG(info.st_mode)) return notFound(status);
    std::ifstream in(file, std::ios::binary);
    std::ostringstream body;
    body << in.rdbuf();
    *status = 200;
    return simHttpResponse(200, contentTypeOf(file), body.str());
}
