/* dkim_ed25519.cpp - Ed25519 DKIM signatures (RFC 8463) made here: the system's DKIM library
 * signs with such a key but keeps the key it loads for every mail (a leak per message in a
 * host that runs for months). Relaxed canonicalisation of the signed headers and the body
 * (RFC 6376, 3.4.2 and 3.4.4), SHA-256, and the signature over the header hash. */
#include "mail/dkim_internal.h"

#include <cstring>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/sha.h>

namespace
{

constexpr int kFoldWidth = 76;

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

std::string base64(const unsigned char *bytes, size_t length)
{
    std::string out(4 * ((length + 2) / 3) + 1, '\0');
    int written = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(&out[0]), bytes,
                                  static_cast<int>(length));
    out.resize(written > 0 ? static_cast<size_t>(written) : 0);
    return out;
}

std::string sha256(const std::string &data)
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char *>(data.data()), data.size(), digest);
    return std::string(reinterpret_cast<char *>(digest), sizeof digest);
}

// Runs of blanks as one blank, none at the end; line ends (unfolding) count as blanks.
std::string squeezed(const std::string &text)
{
    std::string out;
    bool blank = false;
    for (char c : text) {
        if (isBlank(c) || c == '\r' || c == '\n') {
            blank = true;
            continue;
        }
        if (blank && !out.empty()) out += ' ';
        blank = false;
        out += c;
    }
    return out;
}

// "name:value" as relaxed canonicalisation writes a header field (without its line end).
std::string relaxedHeader(const std::string &field)
{
    size_t colon = field.find(':');
    std::string name = field.substr(0, colon);
    while (!name.empty() && isBlank(name.back()))
        name.pop_back();
    for (char &c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return name + ":" + squeezed(field.substr(colon + 1));
}

std::string relaxedBody(const std::string &body)
{
    std::string out, empties;
    for (size_t at = 0; at < body.size();) {
        size_t end = body.find("\r\n", at);
        if (end == std::string::npos) end = body.size();
        std::string line;
        bool blank = false;
        for (size_t i = at; i < end; i++) {
            if (isBlank(body[i])) {
                blank = true;
                continue;
            }
            if (blank) line += ' ';
            blank = false;
            line += body[i];
        }
        // empty lines count only when something follows them
        if (line.empty()) {
            empties += "\r\n";
        } else {
            out += empties + line + "\r\n";
            empties.clear();
        }
        at = end + 2;
    }
    return out;
}

/* The header fields of the text in order, each with its folds; false without a header. */
bool splitHeader(const std::string &text, std::vector<std::string> *fields, std::string *body)
{
    size_t end = text.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    *body = text.substr(end + 4);
    for (size_t at = 0; at < end + 2;) {
        size_t line = text.find("\r\n", at);
        bool continues = isBlank(text[at]) && !fields->empty();
        if (continues)
            fields->back() += text.substr(at - 2, line - at + 2);
        else
            fields->push_back(text.substr(at, line - at));
        at = line + 2;
    }
    return true;
}

std::string nameOf(const std::string &field)
{
    std::string name = field.substr(0, field.find(':'));
    for (char &c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return name;
}

/* Appends the words to the folded header, a new line (CR LF and a tab) where one would pass
 * the width. */
void fold(std::string *header, size_t *column, const std::string &word, bool breakBefore)
{
    if (breakBefore || *column + word.size() > kFoldWidth) {
        *header += "\r\n\t";
        *column = 8;
    } else if (!header->empty() && header->back() != ':') {
        *header += ' ';
        (*column)++;
    }
    *header += word;
    *column += word.size();
}

} // namespace

std::string dkimEd25519Signature(EVP_PKEY *key, const std::string &domain,
                                 const std::string &selector, const std::string &text,
                                 long long now)
{
    std::vector<std::string> fields;
    std::string body;
    if (!splitHeader(text, &fields, &body)) return std::string();
    // each listed name signs its last occurrence, as verifiers take them from the bottom
    std::string signedData, names;
    for (const char *const *name = kDkimSignedHeaders; *name != nullptr; name++)
        for (size_t i = fields.size(); i-- > 0;)
            if (nameOf(fields[i]) == *name) {
                signedData += relaxedHeader(fields[i]) + "\r\n";
                names += (names.empty() ? "" : ":") + fields[i].substr(0, fields[i].find(':'));
                break;
            }
    std::string header;
    size_t column = sizeof "DKIM-Signature: " - 1;
    const std::string tags[] = {"v=1;",
                                "a=ed25519-sha256;",
                                "c=relaxed/relaxed;",
                                "d=" + domain + ";",
                                "s=" + selector + ";",
                                "t=" + std::to_string(now) + ";"};
    for (const std::string &tag : tags)
        fold(&header, &column, tag, false);
    std::string list = "h=" + names + ";";
    for (size_t at = 0; at < list.size();) {
        size_t colon = list.find(':', at);
        size_t end = colon == std::string::npos ? list.size() : colon + 1;
        fold(&header, &column, list.substr(at, end - at), false);
        at = end;
    }
    fold(&header, &column,
         "bh=" +
             base64(reinterpret_cast<const unsigned char *>(sha256(relaxedBody(body)).data()),
                    SHA256_DIGEST_LENGTH) +
             ";",
         false);
    fold(&header, &column, "b=", true);
    signedData += relaxedHeader("DKIM-Signature: " + header);
    std::string hash = sha256(signedData);
    unsigned char signature[64];
    size_t length = sizeof signature;
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    bool made =
        context != nullptr && EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key) == 1 &&
        EVP_DigestSign(context, signature, &length,
                       reinterpret_cast<const unsigned char *>(hash.data()), hash.size()) == 1;
    EVP_MD_CTX_free(context);
    if (!made) return std::string();
    std::string value = base64(signature, length);
    header += value.substr(0, 60) + "\r\n\t " + value.substr(60);
    return header;
}
