// libFuzzer target: the spool file reader, checksum included. Input: the bytes of a spool file.
// A text that reads names plain addresses only, and is written back as a text that reads to
// the same entry (for a file of the current version: the very bytes read); one that does not
// read gives its code and reason and leaves the entry empty, never a part of it.
#include "delivery/spool.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{

constexpr char kVersionLine[] = "version: 2\n";

bool sameEntry(const SpoolEntry &a, const SpoolEntry &b)
{
    if (strcmp(a.task, b.task) != 0 || strcmp(a.from, b.from) != 0 || strcmp(a.text, b.text) != 0 ||
        a.attempts != b.attempts || a.first != b.first || a.next != b.next || a.state != b.state ||
        a.to->count != b.to->count)
        return false;
    for (int i = 0; i < a.to->count; i++)
        if (strcmp(a.to->items[i], b.to->items[i]) != 0) return false;
    return true;
}

bool plainEnvelope(const SpoolEntry &entry)
{
    bool plain = mailIsMailbox(entry.from) && entry.to != nullptr && entry.to->count > 0;
    for (int i = 0; plain && i < entry.to->count; i++)
        plain = mailIsMailbox(entry.to->items[i]);
    return plain;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *content = reinterpret_cast<const char *>(data);
    SpoolEntry entry{};
    entry.fd = -1;
    char *why = nullptr;
    int result = spoolParse(content, size, &entry, &why);
    if (result != 0) {
        if ((result != SPOOL_DAMAGED && result != SPOOL_NO_MEMORY) || why == nullptr ||
            entry.task != nullptr || entry.from != nullptr || entry.to != nullptr ||
            entry.text != nullptr || entry.attempts != 0 || entry.next != 0)
            std::abort();
        std::free(why);
        return 0;
    }
    if (why != nullptr || !plainEnvelope(entry)) std::abort();
    size_t length = 0;
    char *written = spoolFormat(&entry, &length);
    if (written == nullptr) std::abort();
    bool current =
        size >= strlen(kVersionLine) && memcmp(content, kVersionLine, strlen(kVersionLine)) == 0;
    if (current && (length != size || memcmp(written, content, size) != 0)) std::abort();
    SpoolEntry again{};
    again.fd = -1;
    if (spoolParse(written, length, &again, &why) != 0 || !sameEntry(entry, again)) std::abort();
    std::free(written);
    spoolRelease(&again);
    spoolRelease(&entry);
    return 0;
}
