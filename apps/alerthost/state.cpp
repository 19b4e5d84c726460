/* state.cpp - resumable file input: per input file (path, device, inode, size) the offset of
 * its first line not yet finished, the low-water mark of the lines in flight, kept in a JSON
 * file that is written aside and renamed. */
#include "alerthost.h"
#include "support/clock.h"
#include "support/files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

using nlohmann::json;

namespace
{

// Where the next run starts in this input: its first unfinished line, else the read position.
void lowWater(const HostInputProgress &input, int64_t *offset, long *line)
{
    if (input.inFlight.empty()) {
        *offset = input.readOffset;
        *line = input.readLine;
    } else {
        *offset = input.inFlight.begin()->first;
        *line = input.inFlight.begin()->second;
    }
}

json entryOf(const HostInputProgress &input)
{
    int64_t offset = 0;
    long line = 0;
    lowWater(input, &offset, &line);
    return json{{"path", input.path},
                {"device", input.device},
                {"inode", input.inode},
                {"size", std::max(input.size, input.readOffset)},
                {"offset", offset},
                {"line", line},
                {"done", input.finishedAhead}};
}

// The state is written into FILE.tmp, then FILE.tmp and FILE swap names in one step, so the
// last state stays behind as the next one's file: no file is made or freed on each write. The
// text is padded with blanks to whole 4 KiB, so the file keeps its length and its flush writes
// the data alone. Where names cannot be swapped (or FILE does not exist yet), FILE.tmp is
// renamed over FILE.
bool writeAside(const std::string &path, const std::string &text)
{
    std::string aside = path + ".tmp";
    int fd = open(aside.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    size_t length = (text.size() + 4095) / 4096 * 4096;
    std::string padded = text;
    padded.resize(length, ' ');
    padded.back() = '\n';
    struct stat info {
    };
    bool ok = fstat(fd, &info) == 0 &&
              (info.st_size == static_cast<off_t>(length) ||
               ftruncate(fd, static_cast<off_t>(length)) == 0) &&
              fileWriteDescriptor(fd, padded.data(), padded.size()) != 0;
    // The swap must not land before the bytes do, or a crash could leave an empty state.
    ok = ok && fdatasync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (ok && (renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0 ||
               rename(aside.c_str(), path.c_str()) == 0))
        return true;
    unlink(aside.c_str());
    return false;
}

// A count the state holds: an integer from 0 to the largest int64_t (device and inode numbers
// may use the whole unsigned range).
bool readCount(const json &value, uint64_t max, uint64_t *count)
{
    if (!value.is_number_unsigned() || value.get<uint64_t>() > max) return false;
    *count = value.get<uint64_t>();
    return true;
}

bool readEntry(const json &entry, HostInputProgress *input)
{
    if (!entry.is_object() || !entry.contains("path") || !entry["path"].is_string()) return false;
    const uint64_t any = UINT64_MAX, signedMax = INT64_MAX;
    uint64_t values[5] = {};
    const char *keys[5] = {"device", "inode", "size", "offset", "line"};
    for (int i = 0; i < 5; i++)
        if (!entry.contains(keys[i]) ||
            !readCount(entry[keys[i]], i < 2 ? any : signedMax, &values[i]))
            return false;
    HostInputProgress read;
    read.path = entry["path"].get<std::string>();
    read.device = values[0];
    read.inode = values[1];
    read.size = static_cast<int64_t>(values[2]);
    read.readOffset = static_cast<int64_t>(values[3]);
    read.readLine = static_cast<long>(values[4]);
    if (entry.contains("done")) {
        if (!entry["done"].is_array()) return false;
        for (const json &start : entry["done"]) {
            uint64_t offset = 0;
            if (!readCount(start, signedMax, &offset)) return false;
            read.doneBefore.insert(static_cast<int64_t>(offset));
        }
    }
    *input = std::move(read);
    return true;
}

// A line finished: only what lies beyond the first unfinished line needs remembering.
void markFinished(HostInputProgress *input, int64_t start)
{
    input->inFlight.erase(start);
    if (input->inFlight.empty()) {
        input->finishedAhead.clear();
        return;
    }
    int64_t mark = input->inFlight.begin()->first;
    if (start > mark) input->finishedAhead.insert(start);
    input->finishedAhead.erase(input->finishedAhead.begin(),
                               input->finishedAhead.lower_bound(mark));
}

} // namespace

bool hostStateRead(HostState *state, const std::string &text, std::string *error)
{
    json document = json::parse(text, nullptr, false);
    if (document.is_discarded() || !document.is_object() || !document.contains("files") ||
        !document["files"].is_array()) {
        *error = "is not a state file";
        return false;
    }
    // All or nothing: a state with a malformed entry is not taken in part.
    std::vector<std::string> kept;
    for (const json &entry : document["files"]) {
        HostInputProgress recorded;
        if (!readEntry(entry, &recorded)) {
            *error = "holds a malformed entry";
            return false;
        }
        kept.push_back(entry.dump());
    }
    state->kept.insert(state->kept.end(), kept.begin(), kept.end());
    return true;
}

bool hostStateEntry(const std::string &text, HostInputProgress *input)
{
    json entry = json::parse(text, nullptr, false);
    return !entry.is_discarded() && readEntry(entry, input);
}

std::string hostStateText(const HostState &state)
{
    json files = json::array();
    for (const HostInputProgress &input : state.inputs)
        files.push_back(entryOf(input));
    for (const std::string &kept : state.kept)
        files.push_back(json::parse(kept));
    return json{{"files", files}}.dump(2) + "\n";
}

bool hostStateLoad(HostState *state, const std::string &path, std::string *error)
{
    state->path = path;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return true;
        *error = "cannot read the state file " + path + ": " + strerror(errno);
        return false;
    }
    std::string text;
    char chunk[65536];
    ssize_t n;
    while ((n = read(fd, chunk, sizeof chunk)) > 0)
        text.append(chunk, static_cast<size_t>(n));
    close(fd);
    std::string why;
    if (hostStateRead(state, text, &why)) return true;
    *error = "the state file " + path + " " + why;
    return false;
}

bool hostStateOpen(HostState *state, const std::string &path, int fd, int64_t *offset, long *line,
                   int *index, std::string *error)
{
    struct stat info {
    };
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        *error = path + " is not a regular file and cannot be resumed";
        return false;
    }
    HostInputProgress input;
    input.path = path;
    input.device = static_cast<uint64_t>(info.st_dev);
    input.inode = static_cast<uint64_t>(info.st_ino);
    input.size = static_cast<int64_t>(info.st_size);
    std::lock_guard<std::mutex> hold(state->lock);
    for (auto kept = state->kept.begin(); kept != state->kept.end(); ++kept) {
        HostInputProgress recorded;
        if (!hostStateEntry(*kept, &recorded) || recorded.path != path) continue;
        bool changed = recorded.device != input.device || recorded.inode != input.inode ||
                       input.size < recorded.size || input.size < recorded.readOffset;
        if (changed && !state->restart) {
            *error = path + " changed since the state was written (other file or shorter); " +
                     "give --restart to process it from the top";
            return false;
        }
        if (changed)
            hostLogf(HOST_LEVEL_INFO, "alerthost",
                     "%s changed since the state was written; processing it from the top",
                     path.c_str());
        else {
            input.readOffset = recorded.readOffset;
            input.readLine = recorded.readLine;
            input.doneBefore = recorded.doneBefore;
        }
        state->kept.erase(kept);
        break;
    }
    *offset = input.readOffset;
    *line = input.readLine;
    state->inputs.push_back(input);
    *index = static_cast<int>(state->inputs.size()) - 1;
    state->dirty = true;
    return true;
}


void hostStateHandOut(HostState *state, int index, int64_t start, long lineBefore, int64_t end,
                      long lineAfter, bool pending, bool atEnd)
{
    std::lock_guard<std::mutex> hold(state->lock);
    HostInputProgress &input = state->inputs[static_cast<size_t>(index)];
    // Lines without a document (blank ones at the end) only move the read position: their
    // offset may later start a line appended to the file.
    if (pending || !atEnd) {
        input.inFlight.emplace(start, lineBefore);
        if (!pending) markFinished(&input, start);
    }
    input.readOffset = std::max(input.readOffset, end);
    input.readLine = std::max(input.readLine, lineAfter);
    state->dirty = true;
}

void hostStateDone(HostState *state, int index, int64_t start)
{
    std::lock_guard<std::mutex> hold(state->lock);
    markFinished(&state->inputs[static_cast<size_t>(index)], start);
    state->dirty = true;
}

bool hostStateFinishedBefore(HostState *state, int index, int64_t start)
{
    std::lock_guard<std::mutex> hold(state->lock);
    return state->inputs[static_cast<size_t>(index)].doneBefore.count(start) > 0;
}

namespace
{

bool saveWhenDue(HostState *state, bool force)
{
    std::string text;
    {
        std::lock_guard<std::mutex> hold(state->lock);
        if (state->path.empty() || !state->dirty) return true;
        int64_t now = clockNowMs();
        if (!force && now - state->lastWriteMs < state->intervalMs) return true;
        state->lastWriteMs = now;
        state->dirty = false;
        text = hostStateText(*state);
    }
    if (writeAside(state->path, text)) return true;
    std::lock_guard<std::mutex> hold(state->lock);
    state->dirty = true;
    return false;
}

} // namespace

bool hostStateSave(HostState *state, bool force)
{
    bool saved = saveWhenDue(state, force);
    // the run's last write leaves no earlier state behind
    if (force && !state->path.empty()) unlink((state->path + ".tmp").c_str());
    return saved;
}
