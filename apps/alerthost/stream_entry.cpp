/* stream_entry.cpp - what one entry of a Redis Stream reply holds for the consumer: its id
 * and its "doc" field, each taken whole with its length (a NUL inside cuts nothing short and
 * makes no other name match). */
#include "alerthost.h"

#include <hiredis/hiredis.h>

#include <cstring>

namespace
{

bool isText(const redisReply *reply)
{
    return reply != nullptr && reply->str != nullptr &&
           (reply->type == REDIS_REPLY_STRING || reply->type == REDIS_REPLY_STATUS);
}

bool named(const redisReply *reply, const char *name)
{
    return isText(reply) && reply->len == strlen(name) && memcmp(reply->str, name, reply->len) == 0;
}

} // namespace

int hostStreamEntry(const redisReply *entry, std::string *id, std::string *document)
{
    id->clear();
    document->clear();
    if (entry == nullptr || entry->type != REDIS_REPLY_ARRAY || entry->elements < 2 ||
        !isText(entry->element[0]) || entry->element[0]->len == 0 ||
        memchr(entry->element[0]->str, '\0', entry->element[0]->len) != nullptr)
        return HOST_ENTRY_MALFORMED;
    id->assign(entry->element[0]->str, entry->element[0]->len);
    const redisReply *fields = entry->element[1];
    if (fields == nullptr || fields->type != REDIS_REPLY_ARRAY) return HOST_ENTRY_DELETED;
    for (size_t i = 0; i + 1 < fields->elements; i += 2) {
        if (!named(fields->element[i], "doc")) continue;
        const redisReply *value = fields->element[i + 1];
        if (!isText(value)) break;
        document->assign(value->str, value->len);
        return HOST_ENTRY_DOCUMENT;
    }
    return HOST_ENTRY_NO_DOCUMENT;
}
