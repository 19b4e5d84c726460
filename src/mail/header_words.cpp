/* header_words.cpp - header values as receivers read them: ASCII folded at its blanks, text
 * outside ASCII as RFC 2047 encoded words (UTF-8, Q or B, whichever is shorter) folded so that
 * no line passes 78 characters, and
 * RFC 2231 file name parameters, split into numbered sections when one line would be too long. */
#include "mail/mail_internal.h"

#include <string>

namespace
{

constexpr size_t kLineLimit = 78;
constexpr size_t kWordLimit = 75; // RFC 2047: an encoded word is at most 75 characters
constexpr char kWordStart[] = "=?UTF-8?";
constexpr char kHex[] = "0123456789ABCDEF";

bool hasHighByte(const std::string &text)
{
    for (unsigned char c : text)
        if (c > 127) return true;
    return false;
}

// Bytes of the UTF-8 character starting at i; a stray byte counts as a character of its own,
// so no character is ever split between two words.
size_t characterLength(const std::string &text, size_t i)
{
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    size_t n = 1;
    while (n < length && i + n < text.size() &&
           (static_cast<unsigned char>(text[i + n]) & 0xC0) == 0x80)
        n++;
    return n;
}

bool isQLiteral(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '!' ||
           c == '*' || c == '+' || c == '-' || c == '/';
}

std::string qEncode(const std::string &bytes)
{
    std::string out;
    for (unsigned char c : bytes) {
        if (c == ' ')
            out += '_';
        else if (isQLiteral(c))
            out += static_cast<char>(c);
        else
            out += {'=', kHex[c >> 4], kHex[c & 15]};
    }
    return out;
}

std::string bEncode(const std::string &bytes)
{
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? alphabet[(v >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? alphabet[v & 63] : '=';
    }
    return out;
}

std::string encodeWord(const std::string &bytes, bool useB)
{
    return std::string(kWordStart) + (useB ? "B?" : "Q?") +
           (useB ? bEncode(bytes) : qEncode(bytes)) + "?=";
}

// Whole characters are added to a word while it still fits its line.
std::string encodedWords(const std::string &text, size_t nameLength)
{
    bool useB = bEncode(text).size() < qEncode(text).size();
    std::string out, pending;
    size_t room = kLineLimit - nameLength; // the first word shares its line with the name
    for (size_t i = 0; i < text.size();) {
        size_t n = characterLength(text, i);
        std::string candidate = pending + text.substr(i, n);
        size_t limit = room < kWordLimit ? room : kWordLimit;
        if (!pending.empty() && encodeWord(candidate, useB).size() > limit) {
            out += encodeWord(pending, useB) + "\r\n ";
            room = kLineLimit - 1;
            pending = text.substr(i, n);
        } else {
            pending = candidate;
        }
        i += n;
    }
    if (!pending.empty()) out += encodeWord(pending, useB);
    return out;
}

// An ASCII value folded before a blank wherever its line would pass 78 characters; a word
// longer than a line stays whole (only a blank may start a continuation line).
std::string foldedAscii(const std::string &text, size_t nameLength)
{
    std::string out;
    size_t column = nameLength;
    for (size_t i = 0; i < text.size();) {
        size_t next = text.find(' ', i + 1);
        if (next == std::string::npos) next = text.size();
        size_t length = next - i;
        if (text[i] == ' ' && length > 1 && column > 1 && column + length > kLineLimit) {
            out += "\r\n";
            column = 0;
        }
        out.append(text, i, length);
        column += length;
        i = next;
    }
    return out;
}

bool isAttributeChar(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string::npos;
}

char *copyOut(const std::string &text)
{
    return strDupN(text.data(), static_cast<int>(text.size()));
}

} // namespace

extern "C" {

char *mailEncodeHeaderValue(const char *value, int nameLength)
{
    if (value == nullptr) return nullptr;
    try {
        std::string text = value;
        if (!hasHighByte(text)) return copyOut(foldedAscii(text, static_cast<size_t>(nameLength)));
        return copyOut(encodedWords(text, static_cast<size_t>(nameLength)));
    } catch (...) {
        return nullptr;
    }
}

char *mailFileNameParameter(const char *name)
{
    if (name == nullptr) return nullptr;
    try {
        std::string text = name;
        if (!hasHighByte(text)) return copyOut(" filename=\"" + text + "\"");
        std::string encoded = "UTF-8''";
        for (unsigned char c : text) {
            if (isAttributeChar(c))
                encoded += static_cast<char>(c);
            else
                encoded += {'%', kHex[c >> 4], kHex[c & 15]};
        }
        // "Content-Disposition: attachment;" takes 32 characters of the first line.
        if (32 + 11 + encoded.size() <= kLineLimit) return copyOut(" filename*=" + encoded);
        std::string out;
        for (size_t at = 0, section = 0; at < encoded.size(); section++) {
            std::string head = " filename*" + std::to_string(section) + "*=";
            size_t take = kLineLimit - head.size() - 1; // room for the ";" after it
            if (at + take < encoded.size()) {           // never split a %XX escape
                if (encoded[at + take - 1] == '%')
                    take -= 1;
                else if (encoded[at + take - 2] == '%')
                    take -= 2;
            }
            out += "\r\n" + head + encoded.substr(at, take);
            at += take;
            if (at < encoded.size()) out += ";";
        }
        return copyOut(out);
    } catch (...) {
        return nullptr;
    }
}

} // extern "C"
