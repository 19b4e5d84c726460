/* documents.cpp - documents from JSON Lines: each line one document or an array of them
 * (one document list, chained through next), the field look-up the module asks for, and
 * line counting for the progress total. */
#include "alerthost.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <unistd.h>
#include <nlohmann/json.hpp>
#include <strings.h>
#include <sys/stat.h>

using nlohmann::json;

namespace
{

// Longest line accepted; a longer one is reported and skipped.
constexpr size_t kMaxLine = 256u << 20;
// Deepest nesting of arrays and objects accepted; documents need three or four levels. Copying,
// printing and releasing a JSON value recurse once per level, so a line of a few hundred
// kilobytes of brackets would otherwise overflow the stack.
constexpr int kMaxDepth = 64;

// True when the arrays and objects of line, brackets inside strings aside, nest deeper than
// kMaxDepth.
bool nestsTooDeep(const std::string &line)
{
    int depth = 0;
    bool inString = false;
    for (size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (inString) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxDepth) return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

char *keep(HostDocument *document, const std::string &text)
{
    std::unique_ptr<char[]> copy(new char[text.size() + 1]);
    memcpy(copy.get(), text.c_str(), text.size() + 1);
    document->texts.push_back(std::move(copy));
    return document->texts.back().get();
}

std::string asText(const json &value)
{
    return value.is_string() ? value.get<std::string>() : value.dump();
}

bool readText(const json &object, const char *key, HostDocument *document, char **slot,
              std::string *error)
{
    auto found = object.find(key);
    if (found == object.end() || found->is_null()) return true;
    if (!found->is_string()) {
        *error = std::string("\"") + key + "\" is not a text";
        return false;
    }
    *slot = keep(document, found->get<std::string>());
    return true;
}

bool buildDocument(const json &object, HostDocument *document, std::string *error)
{
    if (!object.is_object()) {
        *error = "a document must be a JSON object";
        return false;
    }
    DocumentRecord &record = document->record;
    if (!readText(object, "title", document, &record.title, error) ||
        !readText(object, "reference", document, &record.reference, error) ||
        !readText(object, "content", document, &record.content, error))
        return false;
    // The record leads back to its storage for the field look-up.
    record.hostWords[0] = document;
    auto fields = object.find("fields");
    if (fields == object.end() || fields->is_null()) return true;
    if (!fields->is_object()) {
        *error = "\"fields\" must be an object";
        return false;
    }
    for (auto field = fields->begin(); field != fields->end(); ++field) {
        std::vector<char *> values;
        if (field.value().is_array()) {
            for (const json &item : field.value())
                values.push_back(keep(document, asText(item)));
        } else if (!field.value().is_null()) {
            values.push_back(keep(document, asText(field.value())));
        }
        if (values.empty())
            continue; // a field without values is a field the document does not have
        values.push_back(nullptr);
        document->fields.emplace_back(field.key(), std::move(values));
    }
    return true;
}

// Next line (without its line feed) into *line; false at the end of the input. The wait for
// more input polls, so that signals and progress are served while a pipe is quiet.
bool readLine(DocumentReader *reader, std::string *line, bool *tooLong)
{
    *tooLong = false;
    std::string &buffer = reader->buffer;
    size_t searched = reader->offset;
    for (;;) {
        size_t end = buffer.find('\n', searched);
        if (end != std::string::npos) {
            if (!*tooLong) line->assign(buffer, reader->offset, end - reader->offset);
            reader->offset = end + 1;
            if (reader->offset > 65536 && reader->offset * 2 > buffer.size()) {
                buffer.erase(0, reader->offset);
                reader->base += static_cast<int64_t>(reader->offset);
                reader->offset = 0;
            }
            return true;
        }
        if (reader->atEnd) {
            if (reader->offset >= buffer.size()) return false;
            if (!*tooLong) line->assign(buffer, reader->offset, std::string::npos);
            reader->offset = buffer.size();
            return true;
        }
        // An over-long line is dropped as it comes, so the buffer stays bounded.
        if (buffer.size() - reader->offset > kMaxLine) {
            *tooLong = true;
            reader->base += static_cast<int64_t>(buffer.size());
            buffer.clear();
            reader->offset = 0;
        }
        searched = buffer.size();
        pollfd wait{reader->fd, POLLIN, 0};
        int ready = poll(&wait, 1, 250);
        if (ready <= 0) {
            if (reader->waiting && !reader->waiting()) return false;
            continue;
        }
        char chunk[65536];
        ssize_t n = read(reader->fd, chunk, sizeof chunk);
        if (n > 0) {
            buffer.append(chunk, static_cast<size_t>(n));
        } else if (n == 0) {
            reader->atEnd = true;
        } else if (errno != EINTR && errno != EAGAIN) {
            reader->failed = true;
            reader->atEnd = true;
        }
    }
}

} // namespace

int hostReadDocuments(DocumentReader *reader, DocumentList *list)
{
    std::string line;
    bool tooLong = false;
    for (;;) {
        if (!readLine(reader, &line, &tooLong)) return 0;
        ++reader->line;
        if (tooLong || line.find_first_not_of(" \t\r\n") != std::string::npos) break;
    }
    std::string error;
    if (tooLong) {
        list->documents.clear();
        error = "line longer than " + std::to_string(kMaxLine) + " bytes";
    } else {
        hostParseDocuments(line, list, &error);
    }
    if (!error.empty()) {
        hostLogf(HOST_LEVEL_ERROR, "alerthost", "%s:%ld: %s; line skipped",
                 reader->name == "-" ? "(standard input)" : reader->name.c_str(), reader->line,
                 error.c_str());
        return -1;
    }
    return 1;
}

// The parser's own words, without its exception name and the position the line gives.
static std::string parserReason(const std::string &what)
{
    size_t column = what.find("column ");
    size_t start = column == std::string::npos ? std::string::npos : what.find(": ", column);
    return start == std::string::npos ? what : what.substr(start + 2);
}

bool hostParseDocuments(const std::string &line, DocumentList *list, std::string *error)
{
    list->documents.clear();
    json value;
    if (nestsTooDeep(line)) {
        *error = "nesting deeper than " + std::to_string(kMaxDepth) + " levels";
        return false;
    }
    try {
        value = json::parse(line);
    } catch (const json::parse_error &failure) {
        *error = "not valid JSON at column " + std::to_string(failure.byte) + ": " +
                 parserReason(failure.what());
        return false;
    } catch (...) {
        *error = "not valid JSON";
        return false;
    }
    const json *items = &value;
    json single = json::array();
    if (!value.is_array()) {
        single.push_back(value);
        items = &single;
    }
    if (items->empty()) {
        *error = "an empty document list";
        return false;
    }
    for (const json &item : *items) {
        auto document = std::make_unique<HostDocument>();
        if (!buildDocument(item, document.get(), error)) {
            list->documents.clear();
            return false;
        }
        list->documents.push_back(std::move(document));
    }
    for (size_t i = 1; i < list->documents.size(); ++i)
        list->documents[i - 1]->record.next = &list->documents[i]->record;
    return true;
}

char **hostFieldValues(DocumentRecord *record, const char *field)
{
    if (!record || !field) return nullptr;
    auto *document = static_cast<HostDocument *>(record->hostWords[0]);
    if (!document || &document->record != record) return nullptr;
    for (auto &entry : document->fields)
        if (strcasecmp(entry.first.c_str(), field) == 0) return entry.second.data();
    // Title, reference and content answer as fields too, unless "fields" names them.
    static thread_local char *single[2];
    char *text = strcasecmp(field, "title") == 0       ? record->title
                 : strcasecmp(field, "reference") == 0 ? record->reference
                 : strcasecmp(field, "content") == 0   ? record->content
                                                       : nullptr;
    if (!text) return nullptr;
    single[0] = text;
    single[1] = nullptr;
    return single;
}

long hostCountLines(const std::string &path)
{
    struct stat info;
    if (path == "-" || stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return -1;
    FILE *file = fopen(path.c_str(), "rb");
    if (!file) return -1;
    long lines = 0;
    bool pending = false; // a last line without its line feed still counts
    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, file)) > 0) {
        for (size_t i = 0; i < n; ++i) {
            if (buffer[i] == '\n') {
                ++lines;
                pending = false;
            } else {
                pending = true;
            }
        }
    }
    fclose(file);
    return lines + (pending ? 1 : 0);
}
