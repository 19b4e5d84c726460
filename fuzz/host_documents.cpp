// libFuzzer target: any byte string as the pipeline host's JSON Lines input, read document
// list by document list from a descriptor as the host reads a file, with every document's
// title, reference, content and fields looked up as the module's field callback would.
// Malformed lines must be skipped with a log line, never crash, leak or stop the reading.
#include "alerthost.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace
{

// Every text of a field's null-terminated array, read to its end.
void readValues(DocumentRecord *record, const char *field)
{
    char **values = hostFieldValues(record, field);
    for (; values && *values; ++values)
        if (std::strlen(*values) > 1u << 30) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Skipped lines are reported at level 1; the text goes nowhere, its formatting still runs.
    if (!hostLogOpen("/dev/null", HOST_LEVEL_ERROR, false)) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    int fd = memfd_create("documents", 0);
    if (fd < 0) return 0;
    if (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)) std::abort();
    if (lseek(fd, 0, SEEK_SET) != 0) std::abort();

    DocumentReader reader;
    reader.name = "fuzz.jsonl";
    reader.fd = fd;
    DocumentList list;
    long lines = 0;
    for (int result; (result = hostReadDocuments(&reader, &list)) != 0;) {
        if (++lines > static_cast<long>(size) + 1) std::abort(); // no line is read twice
        if (result != 1) continue;
        for (DocumentRecord *record = list.first(); record; record = record->next) {
            readValues(record, "title");
            readValues(record, "reference");
            readValues(record, "CONTENT");
            auto *document = static_cast<HostDocument *>(record->hostWords[0]);
            for (auto &field : document->fields)
                readValues(record, field.first.c_str());
            readValues(record, "missing");
        }
    }
    if (reader.failed) std::abort();
    close(fd);
    return 0;
}
