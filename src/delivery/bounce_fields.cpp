/* bounce_fields.cpp - what the text of a bounce says: the recipient blocks of an RFC 3464
 * delivery-status part, and the status code and recipient of the plain forms MTAs send
 * ("<addr>: host said: 550 5.1.1 ...", "failed: addr ... 550 ..."). */
#include "delivery/bounce_internal.h"

#include <ctype.h>
#include <string.h>

#include <vector>

namespace
{

bool sameNoCase(const std::string &a, const char *b)
{
    return strcasecmp(a.c_str(), b) == 0;
}

std::string trimmed(const std::string &text)
{
    // Spaces, tabs, CR and LF count as blank. A text made only of them gives "".
    size_t start = text.find_first_not_of(" \t\r\n");
    if (start == std::string::npos) return "";
    size_t end = text.find_last_not_of(" \t\r\n");
    return text.substr(start, end - start + 1);
}

/* "rfc822; <ann@x.org>" -> "ann@x.org"; "" without an address type or without an '@'. */
std::string addressOf(const std::string &value)
{
    size_t semicolon = value.find(';');
    // Without a ';' there is no address type, so the value is refused. Likewise "rfc822;bob" gives
    // "" because it has no '@'.
    if (semicolon == std::string::npos) return "";
    std::string address = trimmed(value.substr(semicolon + 1));
    if (address.size() >= 2 && address.front() == '<' && address.back() == '>')
        address = address.substr(1, address.size() - 2);
    // Any control character, space, DEL, angle bracket or comma left after stripping the outer
    // brackets refuses the address.
    for (char c : address)
        if ((unsigned char)c <= ' ' || c == 0x7F || c == '<' || c == '>' || c == ',') return "";
    return address.find('@') != std::string::npos ? address : "";
}

// A block keeps fields in order with duplicate names kept. field() returns the first value with
// the wanted name.
typedef std::vector<std::pair<std::string, std::string>> Block;

/* The text's blocks of fields, continuation lines joined, split at blank lines. */
std::vector<Block> blocksOf(const std::string &text)
{
    std::vector<Block> blocks(1);
    size_t at = 0;
    // The test uses <= so a last line with no final newline is still read. Setting at past the end
    // is what stops the loop.
    while (at <= text.size()) {
        size_t end = text.find('\n', at);
        std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? text.size() + 1 : end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (trimmed(line).empty()) {
            // A blank line opens a new block only when the current one has fields, so runs of
            // blank lines never make empty blocks.
            if (!blocks.back().empty()) blocks.emplace_back();
        } else if ((line[0] == ' ' || line[0] == '\t') && !blocks.back().empty()) {
            blocks.back().back().second += " " + trimmed(line);
        } else {
            size_t colon = line.find(':');
            // A line without a colon is dropped.
            if (colon == std::string::npos) continue;
            blocks.back().emplace_back(trimmed(line.substr(0, colon)),
                                       trimmed(line.substr(colon + 1)));
        }
    }
    return blocks;
}

std::string field(const Block &block, const char *name)
{
    for (const auto &entry : block)
        if (sameNoCase(entry.first, name)) return entry.second;
    return "";
}

bool statusStart(const std::string &text, size_t at)
{
    return at == 0 || !(isalnum((unsigned char)text[at - 1]) || text[at - 1] == '.');
}

/* The first word of text at a word's start that bounceStatusOf accepts, or "". */
std::string firstEnhancedCode(const std::string &text)
{
    for (size_t at = 0; at < text.size(); at++) {
        char c = text[at];
        if ((c != '2' && c != '4' && c != '5') || !statusStart(text, at)) continue;
        size_t end = at;
        while (end < text.size() && (isdigit((unsigned char)text[end]) || text[end] == '.'))
            end++;
        std::string word = text.substr(at, end - at);
        // Trailing dots are cut so that a sentence end such as "5.1.1." still matches. Success
        // codes (class 2) are passed over.
        while (!word.empty() && word.back() == '.')
            word.pop_back();
        std::string status = bounceStatusOf(word);
        // Worked example for "550 5.1.1 User unknown". At offset 0 the word "550" fails
        // bounceStatusOf. At offset 1 the '5' follows a digit, so it is skipped. At offset 4 the
        // word "5.1.1" is accepted.
        if (!status.empty() && status[0] != '2') return status;
    }
    return "";
}

/* A three-digit 4xx or 5xx reply code standing as a word: "4.0.0" or "5.0.0". */
std::string firstReplyCode(const std::string &text)
{
    for (size_t at = 0; at + 3 <= text.size(); at++) {
        if ((text[at] != '4' && text[at] != '5') || !statusStart(text, at)) continue;
        if (!isdigit((unsigned char)text[at + 1]) || !isdigit((unsigned char)text[at + 2]))
            continue;
        char after = at + 3 < text.size() ? text[at + 3] : ' ';
        // The code must be followed by a space or a dash, or end the text. So "550 no such user"
        // gives "5.0.0", while "4211" gives nothing.
        if (after == ' ' || after == '-') return std::string(1, text[at]) + ".0.0";
    }
    return "";
}

/* A word with an '@' stripped of the punctuation around it, as an address, or "". */
std::string wordAddress(const std::string &text, size_t at)
{
    size_t start = at, end = at;
    while (start > 0 && !isspace((unsigned char)text[start - 1]) && text[start - 1] != '<')
        start--;
    while (end < text.size() && !isspace((unsigned char)text[end]) && text[end] != '>')
        end++;
    std::string word = text.substr(start, end - start);
    while (!word.empty() && strchr(":;,.\"'()[]", word.back()))
        word.pop_back();
    while (!word.empty() && strchr(":;,\"'()[]", word.front()))
        word.erase(0, 1);
    // The "x;" prefix lets addressOf apply its character checks. An address that starts or ends
    // with '@' is refused.
    std::string address = addressOf("x;" + word);
    return !address.empty() && address.front() != '@' && address.back() != '@' ? address : "";
}

void addOnce(std::vector<std::string> *addresses, const std::string &address, size_t maximum)
{
    // Nothing is added once maximum is reached, and duplicates are found with letter case ignored.
    if (address.empty() || addresses->size() >= maximum) return;
    for (const std::string &known : *addresses)
        if (strcasecmp(known.c_str(), address.c_str()) == 0) return;
    addresses->push_back(address);
}

} // namespace

std::string bounceStatusOf(const std::string &word)
{
    if (word.empty() || (word[0] != '2' && word[0] != '4' && word[0] != '5')) return "";
    int dots = 0, digits = 0;
    for (size_t i = 1; i < word.size(); i++) {
        if (word[i] == '.') {
            // Every number must have at least one digit. In "5..1" the second dot comes after zero
            // digits, so the word is refused.
            if (++dots > 2 || (i > 1 && digits == 0)) return "";
            digits = 0;
        } else if (isdigit((unsigned char)word[i]) && ++digits <= 3) {
            continue;
        } else {
            return "";
        }
    }
    // Worked example for "5.1.1": there are two dots, the last number has one digit, and word[1]
    // is '.', so the word is returned unchanged.
    return dots == 2 && digits > 0 && word[1] == '.' ? word : "";
}

bool bounceStatusFields(const std::string &text, BounceFinding *found)
{
    std::vector<Block> blocks = blocksOf(text);
    const Block *chosen = nullptr;
    // Block 0 is skipped, since the text's first block holds message-wide fields rather than a
    // recipient.
    for (size_t i = 1; i < blocks.size(); i++) {
        const Block &block = blocks[i];
        std::string status = bounceStatusOf(
            field(block, "Status").substr(0, field(block, "Status").find_first_of(" \t(")));
        if (status.empty()) continue;
        std::string action = field(block, "Action");
        bool failed = sameNoCase(action, "failed") || sameNoCase(action, "delayed");
        // The first block with a valid status is kept. A later failed or delayed block replaces it
        // and ends the search.
        if (chosen == nullptr || failed) chosen = &block;
        if (failed) break;
    }
    if (chosen == nullptr) return false;
    std::string status = field(*chosen, "Status");
    found->status = bounceStatusOf(status.substr(0, status.find_first_of(" \t(")));
    // Original-Recipient is preferred over Final-Recipient. A block with neither still succeeds,
    // leaving the recipient empty.
    found->recipient = addressOf(field(*chosen, "Original-Recipient"));
    if (found->recipient.empty()) found->recipient = addressOf(field(*chosen, "Final-Recipient"));
    return true;
}

bool bouncePlainText(const std::string &text, BounceFinding *found)
{
    found->status = firstEnhancedCode(text);
    if (found->status.empty()) found->status = firstReplyCode(text);
    if (found->status.empty()) return false;
    std::vector<std::string> addresses;
    // Only the first address is wanted here, so the scan stops after one.
    bounceAddressesIn(text, &addresses, 1);
    if (!addresses.empty()) found->recipient = addresses[0];
    return true;
}

void bounceAddressesIn(const std::string &text, std::vector<std::string> *addresses, size_t maximum)
{
    // Each '@' starts one candidate. Several '@' inside the same word produce the same address,
    // which addOnce then drops.
    for (size_t at = text.find('@'); at != std::string::npos && addresses->size() < maximum;
         at = text.find('@', at + 1))
        addOnce(addresses, wordAddress(text, at), maximum);
}
