/* http.cpp - reading one HTTP request: request line, the few headers that matter, the body
 * by Content-Length, and the parameters from the path, a form body or a multipart body. */
#include "sim.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace
{

// Most bytes buffered without finding the end of the header before the request is refused as too
// large.
constexpr size_t kMaxHead = 65536;
// Ceiling on Content-Length, 16 MiB.
constexpr size_t kMaxBody = 16 * 1024 * 1024;

int hexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "name=value" segments separated by '&'; segments without '=' are names with empty values.
void addFormParams(const std::string &text, HttpRequest *request)
{
    size_t position = 0;
    // Uses <= so the segment after a trailing '&' is still visited. For example, "a=1&&b" gives
    // a="1", skips the empty segment and gives b="".
    while (position <= text.size()) {
        size_t end = text.find('&', position);
        if (end == std::string::npos) end = text.size();
        std::string segment = text.substr(position, end - position);
        if (!segment.empty()) {
            size_t equals = segment.find('=');
            std::string name = simUrlDecode(segment.substr(0, equals));
            std::string value =
                equals == std::string::npos ? "" : simUrlDecode(segment.substr(equals + 1));
            // Segments with an empty name, such as "=x", are dropped.
            if (!name.empty()) request->params.emplace_back(name, value);
        }
        position = end + 1;
    }
}

// Each part runs from after a delimiter to the CRLF before the next one, and its headers end at
// the first blank line. Only the name from those headers is used. A missing blank line or next
// delimiter ends parsing and keeps the parts read so far.
void addMultipartParams(const std::string &body, const std::string &boundary, HttpRequest *request)
{
    std::string delimiter = "--" + boundary;
    size_t position = body.find(delimiter);
    while (position != std::string::npos) {
        position += delimiter.size();
        // "--" right after a delimiter marks the closing delimiter.
        if (body.compare(position, 2, "--") == 0) return;
        size_t headEnd = body.find("\r\n\r\n", position);
        if (headEnd == std::string::npos) return;
        std::string head = body.substr(position, headEnd - position);
        size_t next = body.find("\r\n" + delimiter, headEnd + 4);
        if (next == std::string::npos) return;
        size_t nameAt = head.find("name=\"");
        if (nameAt != std::string::npos) {
            size_t nameEnd = head.find('"', nameAt + 6);
            std::string name = head.substr(nameAt + 6, nameEnd - nameAt - 6);
            if (!name.empty())
                request->params.emplace_back(name, body.substr(headEnd + 4, next - headEnd - 4));
        }
        // Skips the CRLF so position lands on the next delimiter, which the loop head then steps
        // over.
        position = next + 2;
    }
}

// Starts at the line after the request line. It matches the name case-insensitively only when a
// colon follows it directly, then trims leading spaces and tabs and trailing CR and spaces, so
// "content-length:  12\r" gives "12".
std::string headerValue(const std::string &head, const char *name)
{
    size_t length = strlen(name);
    size_t position = head.find('\n');
    while (position != std::string::npos && position + 1 < head.size()) {
        size_t start = position + 1;
        size_t end = head.find('\n', start);
        std::string line = head.substr(start, end == std::string::npos ? end : end - start);
        if (line.size() > length && strncasecmp(line.c_str(), name, length) == 0 &&
            line[length] == ':') {
            std::string value = line.substr(length + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
                value.erase(0, 1);
            while (!value.empty() && (value.back() == '\r' || value.back() == ' '))
                value.pop_back();
            return value;
        }
        position = end;
    }
    return "";
}

} // namespace

// '+' becomes a space, and %XX is decoded only when two hex digits follow. Anything else, such as
// "%zz", is copied literally.
std::string simUrlDecode(const std::string &text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out.push_back(' ');
        } else if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
                   hexValue(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// Returns the first parameter whose name matches case-insensitively. Path parameters are added
// before body parameters, so they win.
const std::string *simParam(const HttpRequest &request, const char *name)
{
    for (const auto &param : request.params)
        if (strcasecmp(param.first.c_str(), name) == 0) return &param.second;
    return nullptr;
}

// Returns 1 for a complete request, 0 when more bytes are needed, -1 when malformed and -2 when
// too large.
int simParseRequest(const std::string &buffer, HttpRequest *request)
{
    size_t headEnd = buffer.find("\r\n\r\n");
    size_t bodyStart = headEnd == std::string::npos ? headEnd : headEnd + 4;
    size_t bareEnd = buffer.find("\n\n");
    // A bare LF blank line is accepted too; whichever blank line comes first ends the header.
    if (bareEnd != std::string::npos && (headEnd == std::string::npos || bareEnd < headEnd)) {
        headEnd = bareEnd;
        bodyStart = bareEnd + 2;
    }
    // Without a header end, more input is awaited until kMaxHead is exceeded.
    if (headEnd == std::string::npos) return buffer.size() > kMaxHead ? -2 : 0;
    std::string head = buffer.substr(0, headEnd);
    size_t lineEnd = head.find('\n');
    std::string line = head.substr(0, lineEnd);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t first = line.find(' ');
    size_t last = line.rfind(' ');
    // Needs a method, a target and an HTTP version, separated by the first and last spaces.
    if (first == std::string::npos || last == first || line.compare(last + 1, 5, "HTTP/") != 0)
        return -1;
    request->method = line.substr(0, first);
    request->target = line.substr(first + 1, last - first - 1);
    // The absolute form that requests through a proxy (and reference downloads) use.
    if (strncasecmp(request->target.c_str(), "http://", 7) == 0) {
        size_t slash = request->target.find('/', 7);
        request->target = slash == std::string::npos ? "/" : request->target.substr(slash);
    }
    if (request->target.empty() || request->target[0] != '/') return -1;
    request->contentType = headerValue(head, "Content-Type");
    std::string length = headerValue(head, "Content-Length");
    size_t bodyLength = 0;
    if (!length.empty()) {
        char *end = nullptr;
        unsigned long long value = strtoull(length.c_str(), &end, 10);
        // Trailing characters are refused. A leading minus is refused because strtoull would turn
        // it into a huge positive value.
        if (*end != '\0' || length[0] == '-') return -1;
        if (value > kMaxBody) return -2;
        bodyLength = static_cast<size_t>(value);
    }
    // An incomplete body waits for more input. Bytes beyond Content-Length are ignored.
    if (buffer.size() - bodyStart < bodyLength) return 0;
    request->body = buffer.substr(bodyStart, bodyLength);

    // The path is parsed first, so its parameters take precedence in simParam.
    simParsePath(request->target.substr(1), request);
    size_t boundaryAt = request->contentType.find("boundary=");
    // Multipart is used only when a boundary is given. Any other non-empty body is read as a form,
    // whatever its Content-Type.
    if (strncasecmp(request->contentType.c_str(), "multipart/form-data", 19) == 0 &&
        boundaryAt != std::string::npos)
        addMultipartParams(request->body, request->contentType.substr(boundaryAt + 9), request);
    else if (!request->body.empty())
        addFormParams(request->body, request);
    // An ACTION= path prefix wins over an ACTION parameter.
    if (request->action.empty()) {
        const std::string *action = simParam(*request, "ACTION");
        if (action) request->action = *action;
    }
    return 1;
}

// Handles both "ACTION=SEARCH&Text=x" and "ACTION=SEARCH?Text=x" path forms: the action comes from
// the path prefix and the rest is read as form parameters. Other paths contribute only what
// follows '?'.
void simParsePath(const std::string &path, HttpRequest *request)
{
    std::string params;
    size_t cut = path.find_first_of("?&");
    if (strncasecmp(path.c_str(), "ACTION=", 7) == 0) {
        request->action = simUrlDecode(path.substr(7, cut == std::string::npos ? cut : cut - 7));
        params = cut == std::string::npos ? "" : path.substr(cut + 1);
    } else if (path.find('?') != std::string::npos) {
        params = path.substr(path.find('?') + 1);
    }
    addFormParams(params, request);
}

std::string simHttpResponse(int status, const std::string &contentType, const std::string &body)
{
    // Any status not listed keeps its number but is sent with the "Internal Server Error" reason.
    const char *reason = status == 200   ? "OK"
                         : status == 400 ? "Bad Request"
                         : status == 403 ? "Forbidden"
                         : status == 404 ? "Not Found"
                         : status == 405 ? "Method Not Allowed"
                         : status == 413 ? "Payload Too Large"
                                         : "Internal Server Error";
    // Every response closes the connection, and Content-Length comes from the body size.
    return "HTTP/1.1 " + std::to_string(status) + " " + reason +
           "\r\nContent-Type: " + contentType +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
           body;
}
