// libFuzzer target: any byte string as what Redis answers the stream consumer (RESP, read by
// hiredis as the consumer reads it), each reply walked as an XREADGROUP answer and taken as
// one entry itself. An entry's id and document are its fields' bytes, whole; a document that
// does not parse gives an error and no document list, never a part of one.
#include "alerthost.h"

#include <hiredis/hiredis.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace
{

// The first "doc" value of the entry's fields as bytes, found without the consumer's code.
bool docOf(const redisReply *fields, std::string *document)
{
    for (size_t i = 0; i + 1 < fields->elements; i += 2) {
        const redisReply *name = fields->element[i], *value = fields->element[i + 1];
        if ((name->type != REDIS_REPLY_STRING && name->type != REDIS_REPLY_STATUS) ||
            name->len != 3 || memcmp(name->str, "doc", 3) != 0)
            continue;
        if (value->type != REDIS_REPLY_STRING && value->type != REDIS_REPLY_STATUS) return false;
        document->assign(value->str, value->len);
        return true;
    }
    return false;
}

void takeEntry(const redisReply *entry)
{
    std::string id, document;
    int kind = hostStreamEntry(entry, &id, &document);
    if (kind == HOST_ENTRY_MALFORMED) {
        if (!id.empty() || !document.empty()) std::abort();
        return;
    }
    const redisReply *key = entry->element[0];
    if (id.size() != key->len || memcmp(id.data(), key->str, key->len) != 0 ||
        id.find('\0') != std::string::npos)
        std::abort();
    std::string expected;
    bool hasDoc =
        entry->element[1]->type == REDIS_REPLY_ARRAY && docOf(entry->element[1], &expected);
    if ((kind == HOST_ENTRY_DOCUMENT) != hasDoc || document != expected) std::abort();
    if (kind != HOST_ENTRY_DOCUMENT) return;
    DocumentList list;
    std::string error;
    bool parsed = hostParseDocuments(document, &list, &error);
    if (parsed == list.documents.empty() || (!parsed && error.empty())) std::abort();
}

// [[stream, [entry, ...]], ...] as XREADGROUP answers.
void walk(const redisReply *reply)
{
    takeEntry(reply);
    if (reply->type != REDIS_REPLY_ARRAY) return;
    for (size_t s = 0; s < reply->elements; ++s) {
        const redisReply *stream = reply->element[s];
        if (stream->type != REDIS_REPLY_ARRAY || stream->elements < 2) continue;
        const redisReply *entries = stream->element[1];
        for (size_t i = 0; entries->type == REDIS_REPLY_ARRAY && i < entries->elements; ++i)
            takeEntry(entries->element[i]);
    }
}

// Whether a line announces an aggregate of more than kElements: hiredis (0.14) allocates the
// room for all of them before a byte of them arrives, which only a hostile server asks for.
constexpr long kElements = 1 << 16;
bool announcesHuge(const uint8_t *data, size_t size)
{
    for (size_t i = 0; i < size; i++) {
        if ((i > 0 && data[i - 1] != '\n') || !strchr("*%~>|", data[i]) || data[i] == 0) continue;
        long count = 0;
        for (size_t j = i + 1; j < size && data[j] >= '0' && data[j] <= '9' && count <= kElements;
             j++)
            count = count * 10 + (data[j] - '0');
        if (count > kElements) return true;
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    if (!hostLogOpen("/dev/null", HOST_LEVEL_ERROR, false)) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (announcesHuge(data, size)) return 0;
    redisReader *reader = redisReaderCreate();
    if (reader == nullptr) std::abort();
    if (redisReaderFeed(reader, reinterpret_cast<const char *>(data), size) == REDIS_OK) {
        void *reply = nullptr;
        for (int n = 0; n < 64 && redisReaderGetReply(reader, &reply) == REDIS_OK && reply; n++) {
            walk(static_cast<redisReply *>(reply));
            freeReplyObject(reply);
            reply = nullptr;
        }
    }
    redisReaderFree(reader);
    return 0;
}
