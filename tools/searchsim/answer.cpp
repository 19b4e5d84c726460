/* answer.cpp - the simulator's XML answers (success with hits, error records) and their
 * conversion into the configured character set, with numeric references for characters
 * that the set lacks. */
#include "sim.h"
#include "charsets/charsets.h"

#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace
{

// Bound to the quil prefix on the root element, which the hit elements use.
constexpr const char *kNamespace = "urn:alert:searchsim:response";

// Next code point of UTF-8 text at *i; malformed bytes give U+FFFD one byte at a time.
uint32_t nextCodePoint(const std::string &text, size_t *i)
{
    auto byte = [&](size_t at) { return static_cast<unsigned char>(text[at]); };
    unsigned char first = byte(*i);
    // The lead byte fixes the length, e.g. 0xC3 >> 5 == 6 gives a two-byte sequence. Continuation
    // or invalid lead bytes give 0.
    int length = first < 0x80         ? 1
                 : (first >> 5) == 6  ? 2
                 : (first >> 4) == 14 ? 3
                 : (first >> 3) == 30 ? 4
                                      : 0;
    uint32_t value = length == 1   ? first
                     : length == 2 ? first & 0x1F
                     : length == 3 ? first & 0x0F
                                   : first & 0x07;
    // A truncated sequence at the end of the text consumes just its lead byte.
    if (length == 0 || *i + length > text.size()) {
        ++*i;
        return 0xFFFD;
    }
    for (int k = 1; k < length; ++k) {
        unsigned char next = byte(*i + k);
        // On a bad continuation byte only the lead byte is skipped, so the next byte is examined
        // again as a possible start.
        if ((next & 0xC0) != 0x80) {
            ++*i;
            return 0xFFFD;
        }
        value = (value << 6) | (next & 0x3F);
    }
    static constexpr uint32_t kMinimum[5] = {0, 0, 0x80, 0x800, 0x10000};
    // Rejects overlong forms, values past U+10FFFF and surrogates. For example, C0 80 decodes to
    // 0, which is below kMinimum[2] = 0x80, so it becomes U+FFFD.
    if (value < kMinimum[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        ++*i;
        return 0xFFFD;
    }
    *i += static_cast<size_t>(length);
    return value;
}

// Expects c to be at most U+10FFFF, which nextCodePoint guarantees for everything it returns.
void appendUtf8(std::string *out, uint32_t c)
{
    if (c < 0x80) {
        out->push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out->push_back(static_cast<char>(0xC0 | (c >> 6)));
        out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out->push_back(static_cast<char>(0xE0 | (c >> 12)));
        out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out->push_back(static_cast<char>(0xF0 | (c >> 18)));
        out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// Escaped text content: markup characters as entities, bytes XML forbids left out,
// malformed UTF-8 as U+FFFD.
std::string escape(const std::string &text)
{
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        uint32_t c = nextCodePoint(text, &i);
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            // Control characters below 0x20 other than tab, LF and CR are dropped; U+FFFD from
            // malformed input passes through.
            if (c >= 0x20 || c == '\t' || c == '\n' || c == '\r') appendUtf8(&out, c);
        }
    }
    return out;
}

// Field names become element names only when they are plain XML names.
bool isElementName(const std::string &name)
{
    // A name must start with a letter or underscore and hold only letters, digits, '_', '-' and
    // '.'. A colon is not allowed, so an agent field cannot forge a quil element.
    if (name.empty() || !(isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_'))
        return false;
    for (unsigned char c : name)
        if (!(isalnum(c) || c == '_' || c == '-' || c == '.')) return false;
    // Names starting with "xml" in any case are reserved in XML and are refused.
    return strncasecmp(name.c_str(), "xml", 3) != 0;
}

// Only the value is escaped; callers pass fixed names or names that isElementName accepted.
void element(std::string *out, const std::string &name, const std::string &value)
{
    *out += "<" + name + ">" + escape(value) + "</" + name + ">\n";
}

// The declaration and the root's start tag.
std::string prefix(const std::string &charset)
{
    // The charset name is written as given, so the declaration names the set that simEncode
    // converts into.
    return "<?xml version=\"1.0\" encoding=\"" + charset + "\"?>\n<quilresponse xmlns:quil=\"" +
           kNamespace + "\">\n";
}

std::string header(const std::string &action, const std::string &response)
{
    std::string out;
    element(&out, "action", action);
    element(&out, "response", response);
    return out;
}

// Closes the root element that prefix opens.
constexpr const char *kSuffix = "</quilresponse>\n";

// Where the conversion tables live: unpacked once into a private temporary directory,
// removed again at exit, so the simulator leaves nothing in the directory it runs in.
std::string g_tableDirectory;
// simPrepareCharset and simEncode both pass through this flag, so unpacking happens at most once
// per process.
std::once_flag g_tablesOnce;

// Registered with atexit once the tables exist. It deletes every entry not starting with '.' and
// then the directory itself.
void removeTables()
{
    DIR *dir = opendir(g_tableDirectory.c_str());
    if (dir) {
        while (dirent *entry = readdir(dir))
            if (entry->d_name[0] != '.') unlink((g_tableDirectory + "/" + entry->d_name).c_str());
        closedir(dir);
    }
    rmdir(g_tableDirectory.c_str());
}

// ensureCharsetTables runs with the new temporary directory as the working directory, and the
// previous one is restored through its descriptor. On any early failure g_tableDirectory stays
// empty, which callers read as "no tables".
void unpackTables()
{
    char pattern[] = "/tmp/searchsim-tables-XXXXXX";
    int here = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (here < 0 || !mkdtemp(pattern) || chdir(pattern) != 0) {
        if (here >= 0) close(here);
        return;
    }
    ensureCharsetTables();
    if (fchdir(here) != 0) {
        // The process keeps working with absolute paths only; nothing more to do.
    }
    close(here);
    // Set only after the tables were produced, so a non-empty value means the directory is usable.
    g_tableDirectory = pattern;
    atexit(removeTables);
}

// Converts a single character. Success needs both a zero code and non-empty output. The buffer
// from convertCharset is freed in every case.
bool convertOne(const std::string &utf8, int target, const ConversionContext *context,
                std::string *out)
{
    char *converted = nullptr;
    int length = 0;
    int code = convertCharset(CHARSET_UTF8, target, utf8.data(), static_cast<int>(utf8.size()),
                              &converted, &length, context);
    if (code == 0 && converted && length > 0) out->append(converted, static_cast<size_t>(length));
    free(converted);
    return code == 0 && length > 0;
}

} // namespace

bool simPrepareCharset(const std::string &charset, std::string *error)
{
    int id = charsetIdFromName(charset.c_str());
    // UTF-8 and Latin-1 are handled in this file without tables.
    if (id == CHARSET_UTF8 || id == CHARSET_ISO_8859_1) return true;
    std::call_once(g_tablesOnce, unpackTables);
    if (g_tableDirectory.empty()) {
        *error = "cannot unpack the character-set tables into a temporary directory";
        return false;
    }
    // Only -3 is treated as failure; other results from loadCharsetTables are accepted.
    if (loadCharsetTables(id, g_tableDirectory.c_str()) == -3) {
        *error = std::string("the tables of ") + charset + " cannot be loaded";
        return false;
    }
    return true;
}

void simListCharsets()
{
    // Lists every known set except UCS-2, matching what simCharsetSupported accepts.
    for (int id = 0; id < CHARSET_COUNT; ++id)
        if (id != CHARSET_UCS2) puts(charsetName(id));
}

bool simCharsetSupported(const std::string &name, std::string *canonical)
{
    int id = charsetIdFromName(name.c_str());
    // UCS-2 is not ASCII-compatible: the declaration itself could not be read as written.
    if (id < 0 || id == CHARSET_UCS2) return false;
    *canonical = charsetName(id);
    return true;
}

bool simEncode(const std::string &utf8, const std::string &charset, std::string *out,
               std::string *error)
{
    int target = charsetIdFromName(charset.c_str());
    out->clear();
    // Even for UTF-8 the text is re-encoded through nextCodePoint, so malformed input leaves as
    // U+FFFD.
    if (target == CHARSET_UTF8) {
        size_t i = 0;
        while (i < utf8.size())
            appendUtf8(out, nextCodePoint(utf8, &i));
        return true;
    }
    bool latin1 = target == CHARSET_ISO_8859_1;
    ConversionContext *context = nullptr;
    if (!latin1) {
        std::call_once(g_tablesOnce, unpackTables);
        context =
            conversionContextCreate(g_tableDirectory.empty() ? nullptr : g_tableDirectory.c_str());
        if (!context) {
            *error = "no memory for the conversion";
            return false;
        }
    }
    size_t i = 0;
    while (i < utf8.size()) {
        uint32_t c = nextCodePoint(utf8, &i);
        // ASCII passes unchanged for every target, which relies on the targets being
        // ASCII-compatible.
        if (c < 0x80) {
            out->push_back(static_cast<char>(c));
            continue;
        }
        if (latin1 && c <= 0xFF) {
            out->push_back(static_cast<char>(c));
            continue;
        }
        std::string character;
        appendUtf8(&character, c);
        // Characters the target lacks become decimal numeric references, e.g. U+20AC in Latin-1
        // becomes "&#8364;".
        if (latin1 || !convertOne(character, target, context, out))
            *out += "&#" + std::to_string(c) + ";";
    }
    conversionContextFree(&context);
    return true;
}

SimAnswer simSuccessAnswer(const std::string &action, const std::vector<Hit> &hits,
                           const std::string &charset)
{
    // The four pieces stay separate so simEncryptAnswer can replace header and data while keeping
    // prefix and suffix, and simJoinAnswer can concatenate them.
    SimAnswer answer{prefix(charset), header(action, "SUCCESS"), "", kSuffix};
    std::string &out = answer.data;
    element(&out, "quil:numhits", std::to_string(hits.size()));
    for (const Hit &hit : hits) {
        const Agent &agent = *hit.agent;
        out += "<quil:hit>\n";
        element(&out, "quil:reference", agent.username);
        element(&out, "quil:weight", std::to_string(hit.weight));
        std::string links;
        for (const std::string &word : hit.links)
            links += (links.empty() ? "" : ",") + word;
        element(&out, "quil:links", links);
        element(&out, "USERNAME", agent.username);
        element(&out, "EMAILADDRESS", agent.email);
        element(&out, "NAME", agent.name);
        element(&out, "TRAINING", agent.training);
        // A negative attachment value means the agent gave none, and the element is left out.
        if (agent.attachment >= 0) element(&out, "attachment", agent.attachment ? "true" : "false");
        // Fields whose names are not valid XML names are skipped. A multi-valued field gives one
        // element per value.
        for (const auto &field : agent.fields)
            if (isElementName(field.first))
                for (const std::string &value : field.second)
                    element(&out, field.first, value);
        out += "</quil:hit>\n";
    }
    return answer;
}

SimAnswer simErrorAnswer(const std::string &action, const std::string &errorId,
                         const std::string &errorString, const std::string &description,
                         const std::string &errorCode, const std::string &charset)
{
    // Same envelope as a success answer, with "ERROR" as the response and an error block as the
    // data.
    SimAnswer answer{prefix(charset), header(action, "ERROR"), "", kSuffix};
    std::string &out = answer.data;
    out += "<error>\n";
    element(&out, "errorid", errorId);
    element(&out, "errorstring", errorString);
    element(&out, "errordescription", description);
    element(&out, "errorcode", errorCode);
    out += "</error>\n";
    return answer;
}

std::string simJoinAnswer(const SimAnswer &answer)
{
    // Plain form of the answer; the encrypted form is assembled in crypt.cpp from the same pieces.
    return answer.prefix + answer.header + "<responsedata>\n" + answer.data + "</responsedata>\n" +
           answer.suffix;
}
