/* spool_format.cpp - the text of a spool file: a version, the length and CRC-32C of the rest,
 * then the fields (task, envelope, attempts, times, last state), a blank line and the mail.
 * Read strictly: a file cut, edited or damaged is named as such, never sent as it reads. */
#include "delivery/record_count.h"
#include "delivery/spool.h"
#include "delivery/spool_internal.h"
#include "support/nothrow.h"
#include "support/strbuf.h"
#include "support/strops.h"

#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <array>
#if defined(__x86_64__)
#include <nmmintrin.h>
#endif
#include <new>
#include <string>
#include <string_view>

namespace
{

const char *const kStateNames[] = {"new", "accepted", "failed", "deferred", "uncertain"};
constexpr int kStates = 5;

constexpr char kVersionLine[] = "version: 2\n";
constexpr char kVersionKey[] = "version: ";
constexpr char kLengthKey[] = "length: ";
constexpr char kChecksumKey[] = "crc32c: ";

// The fields in the order the writer puts them; "to" repeats, "copy" is written only for a
// copy kept for recipients the others' transaction left behind.
enum Field { TASK, FROM, TO, ATTEMPTS, FIRST, NEXT, STATE, COPY, FIELDS };
constexpr const char *kFieldNames[FIELDS] = {"task", "from",  "to",  "attempts",
                                             "first", "next", "state", "copy"};
constexpr char kCopyValue[] = "recipients";

constexpr std::array<uint32_t, 256> crcTable()
{
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i;
        for (int k = 0; k < 8; k++)
            c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1; // Castagnoli, reflected
        table[i] = c;
    }
    return table;
}
constexpr std::array<uint32_t, 256> kCrcTable = crcTable();

// What made a text no spool file; stays empty while it reads well.
struct Reading {
    std::string why;
    bool fail(const char *text)
    {
        if (why.empty()) why = text;
        return false;
    }
};

int stateNamed(std::string_view name)
{
    for (int i = 0; i < kStates; i++)
        if (name == kStateNames[i]) return i;
    return -1;
}

int fieldNamed(std::string_view name)
{
    for (int i = 0; i < FIELDS; i++)
        if (name == kFieldNames[i]) return i;
    return -1;
}

bool setText(char **slot, std::string_view value)
{
    *slot = strDupN(value.data(), (int)value.size());
    if (*slot == nullptr) throw std::bad_alloc();
    return true;
}

/* One "key: value" line into the entry; the fields come in the writer's order, each once
 * ("to" once or more). *last: the field before. */
bool readField(std::string_view line, SpoolEntry *e, int *last, Reading *r)
{
    size_t colon = line.find(": ");
    int field = colon == std::string_view::npos ? -1 : fieldNamed(line.substr(0, colon));
    if (field < 0) return r->fail("a header line that is no field of a spool file");
    if (field != *last + 1 && !(field == TO && *last == TO))
        return r->fail(field <= *last ? "a field given twice or out of its place"
                                      : "a field is missing");
    *last = field;
    std::string_view value = line.substr(colon + 2);
    long long number = 0;
    switch (field) {
    case TASK:
        return setText(&e->task, value);
    case FROM:
        if (!mailIsMailbox(std::string(value).c_str()))
            return r->fail("the sender is not a plain mail address");
        return setText(&e->from, value);
    case TO:
        if (!mailIsMailbox(std::string(value).c_str()))
            return r->fail("a recipient is not a plain mail address");
        if (stringListAddCopy(e->to, std::string(value).c_str()) != STRBUF_OK)
            throw std::bad_alloc();
        return true;
    case ATTEMPTS:
        if (!deliveryReadCount(value, INT_MAX, &number))
            return r->fail("the attempts are no number");
        e->attempts = (int)number;
        return true;
    case FIRST:
    case NEXT:
        if (!deliveryReadCount(value, LLONG_MAX, &number)) return r->fail("a time is no number");
        (field == FIRST ? e->first : e->next) = number;
        return true;
    case STATE:
        e->state = stateNamed(value);
        return e->state >= 0 || r->fail("the state is not known");
    default:
        e->recipientCopy = value == kCopyValue;
        return e->recipientCopy || r->fail("the copy line is not known");
    }
}

/* The fields, the blank line and the mail. */
bool readFields(std::string_view text, SpoolEntry *e, Reading *r)
{
    size_t end = text.find("\n\n");
    if (end == std::string_view::npos) return r->fail("the header is cut");
    e->to = stringListCreate(1);
    if (e->to == nullptr) throw std::bad_alloc();
    int last = -1;
    for (size_t at = 0; at <= end;) {
        size_t eol = text.find('\n', at);
        if (!readField(text.substr(at, eol - at), e, &last, r)) return false;
        at = eol + 1;
    }
    if (last < STATE) return r->fail("a field is missing");
    std::string_view mail = text.substr(end + 2);
    if (mail.empty()) return r->fail("the mail is missing");
    return setText(&e->text, mail);
}

/* The text after "key" up to its line's end, moving at past the line; false when the line is
 * not there. */
bool headLine(std::string_view content, size_t *at, const char *key, std::string_view *value)
{
    size_t keyLength = strlen(key);
    size_t eol = content.find('\n', *at);
    if (eol == std::string_view::npos || content.compare(*at, keyLength, key) != 0) return false;
    *value = content.substr(*at + keyLength, eol - *at - keyLength);
    *at = eol + 1;
    return true;
}

bool readCurrent(std::string_view content, SpoolEntry *e, Reading *r)
{
    size_t at = strlen(kVersionLine);
    std::string_view length, checksum;
    long long named = 0;
    if (!headLine(content, &at, kLengthKey, &length) ||
        !deliveryReadCount(length, LLONG_MAX, &named))
        return r->fail("the length line is missing or damaged");
    if (!headLine(content, &at, kChecksumKey, &checksum) || checksum.size() != 8 ||
        checksum.find_first_not_of("0123456789abcdef") != std::string_view::npos)
        return r->fail("the checksum line is missing or damaged");
    std::string_view rest = content.substr(at);
    if ((unsigned long long)named != rest.size())
        return r->fail((unsigned long long)named > rest.size() ? "the file is cut short"
                                                               : "the file is longer than it says");
    char actual[9];
    snprintf(actual, sizeof actual, "%08x", (unsigned)spoolChecksum(rest.data(), rest.size()));
    if (checksum != actual) return r->fail("the checksum does not match");
    return readFields(rest, e, r);
}

bool read(std::string_view content, SpoolEntry *e, Reading *r)
{
    if (content.find('\0') != std::string_view::npos) return r->fail("the file holds a NUL byte");
    if (content.compare(0, strlen(kVersionLine), kVersionLine) == 0)
        return readCurrent(content, e, r);
    if (content.compare(0, strlen(kVersionKey), kVersionKey) == 0)
        return r->fail("the format version is not known");
    // Written before files carried a version: no length or checksum to prove it whole, so
    // only its fields are checked.
    if (content.compare(0, 6, "task: ") == 0) return readFields(content, e, r);
    return r->fail("not a spool file");
}

/* The fields, the blank line and the mail, as the checksum covers them. */
std::string fieldsOf(const SpoolEntry *e)
{
    std::string out = std::string("task: ") + e->task + "\nfrom: " + e->from + "\n";
    for (int i = 0; e->to != nullptr && i < e->to->count; i++)
        if (e->to->items[i] != nullptr) out += std::string("to: ") + e->to->items[i] + "\n";
    int state = e->state >= 0 && e->state < kStates ? e->state : 0;
    out += "attempts: " + std::to_string(e->attempts) + "\nfirst: " + std::to_string(e->first) +
           "\nnext: " + std::to_string(e->next) + "\nstate: " + kStateNames[state] + "\n";
    if (e->recipientCopy) out += std::string("copy: ") + kCopyValue + "\n";
    return out + "\n" + e->text;
}

void releaseFields(SpoolEntry *e)
{
    char **texts[] = {&e->task, &e->from, &e->text};
    for (char **text : texts) {
        free(*text);
        *text = nullptr;
    }
    stringListFree(e->to);
    e->to = nullptr;
}

} // namespace

uint32_t spoolChecksumPortable(const char *bytes, size_t length)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < length; i++)
        crc = kCrcTable[(crc ^ (unsigned char)bytes[i]) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

#if defined(__x86_64__)
/* The processor's own CRC-32C, eight bytes an instruction: every mail is summed when it is
 * spooled and again when it is claimed, and the table takes a byte at a time. */
__attribute__((target("sse4.2"))) static uint32_t checksumSse42(const char *bytes, size_t length)
{
    uint64_t crc = 0xFFFFFFFFu;
    size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        uint64_t word;
        memcpy(&word, bytes + i, sizeof word);
        crc = _mm_crc32_u64(crc, word);
    }
    uint32_t rest = (uint32_t)crc;
    for (; i < length; i++)
        rest = _mm_crc32_u8(rest, (unsigned char)bytes[i]);
    return rest ^ 0xFFFFFFFFu;
}
#endif

extern "C" {

uint32_t spoolChecksum(const char *bytes, size_t length)
{
#if defined(__x86_64__)
    static const bool hardware = __builtin_cpu_supports("sse4.2");
    if (hardware) return checksumSse42(bytes, length);
#endif
    return spoolChecksumPortable(bytes, length);
}

char *spoolFormat(const SpoolEntry *entry, size_t *length)
{
    if (entry->task == nullptr || entry->from == nullptr || entry->text == nullptr) return nullptr;
    return noThrow<char *>(nullptr, [&]() -> char * {
        std::string rest = fieldsOf(entry);
        char head[96];
        snprintf(head, sizeof head, "%s%s%zu\n%s%08x\n", kVersionLine, kLengthKey, rest.size(),
                 kChecksumKey, (unsigned)spoolChecksum(rest.data(), rest.size()));
        std::string whole = head + rest;
        char *text = (char *)malloc(whole.size() + 1);
        if (text == nullptr) return nullptr;
        memcpy(text, whole.c_str(), whole.size() + 1);
        *length = whole.size();
        return text;
    });
}

int spoolParse(const char *content, size_t length, SpoolEntry *entry, char **why)
{
    *why = nullptr;
    Reading reading;
    bool parsed =
        noThrow(false, [&] { return read(std::string_view(content, length), entry, &reading); });
    if (parsed) return 0;
    releaseFields(entry);
    entry->attempts = 0;
    entry->first = entry->next = 0;
    entry->state = MAIL_DELIVERY_NOT_SENT;
    entry->recipientCopy = 0;
    *why = strDup(reading.why.empty() ? "out of memory" : reading.why.c_str());
    return reading.why.empty() ? SPOOL_NO_MEMORY : SPOOL_DAMAGED;
}

} // extern "C"
