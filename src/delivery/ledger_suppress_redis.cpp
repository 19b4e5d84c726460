/* ledger_suppress_redis.cpp - the suppression list in the ledger's Redis: one hash
 * PREFIX:suppression of "TASK<TAB>ADDRESS" to "REASON<TAB>TIME<TAB>NOTE", and a sorted set
 * PREFIX:softbounce:ADDRESS of temporary bounces by time that expires with its window. */
#include "delivery/suppress_internal.h"

#include <hiredis/hiredis.h>

#include <stdlib.h>

#include <memory>

namespace
{

using Reply = std::unique_ptr<redisReply, decltype(&freeReplyObject)>;

// Wraps the reply so freeReplyObject runs on every return path; callers treat a null reply as a
// store failure.
Reply ask(Ledger *ledger, const std::vector<std::string> &args)
{
    return Reply(ledgerRedisAsk(ledger, args), freeReplyObject);
}

std::string listKey(Ledger *ledger)
{
    return ledgerRedisPrefix(ledger) + ":suppression";
}

std::string bounceKey(Ledger *ledger, const std::string &address)
{
    return ledgerRedisPrefix(ledger) + ":softbounce:" + address;
}

std::string text(const redisReply *reply)
{
    // A nil field or any non-string reply becomes "", which rowOf rejects because it has no tab.
    return reply != nullptr && reply->type == REDIS_REPLY_STRING
               ? std::string(reply->str, reply->len)
               : "";
}

/* "TASK\tADDRESS" and "REASON\tTIME\tNOTE" back into a row; false for a field that is not ours. */
bool rowOf(const std::string &field, const std::string &value, Suppression *row)
{
    // The field splits at its first tab and the value at its first two, so the note keeps any
    // later tabs: "2\t900\tmailbox full" gives reason 2, time 900 and note "mailbox full".
    size_t tab = field.find('\t');
    size_t first = value.find('\t');
    size_t second = first == std::string::npos ? first : value.find('\t', first + 1);
    if (tab == std::string::npos || second == std::string::npos) return false;
    row->task = field.substr(0, tab);
    row->address = field.substr(tab + 1);
    row->reason = atoi(value.substr(0, first).c_str());
    row->time = atoll(value.substr(first + 1, second - first - 1).c_str());
    row->note = value.substr(second + 1);
    return true;
}

int redisSuppress(Ledger *ledger, const Suppression &row)
{
    std::string value =
        std::to_string(row.reason) + "\t" + std::to_string(row.time) + "\t" + row.note;
    return ask(ledger, {"HSET", listKey(ledger), row.task + "\t" + row.address, value})
               ? LEDGER_OK
               : LEDGER_ESTORE;
}

int redisSuppressed(Ledger *ledger, const std::string &task, const std::string &address,
                    int *reason)
{
    // The task's own field comes before the every-task field, so its reason wins when both exist.
    Reply reply = ask(ledger, {"HMGET", listKey(ledger), task + "\t" + address,
                               SUPPRESS_EVERY_TASK "\t" + address});
    if (!reply) return LEDGER_ESTORE;
    for (size_t i = 0; reply->type == REDIS_REPLY_ARRAY && i < reply->elements; i++) {
        Suppression row;
        // Only the value decides a match; the row built here is thrown away.
        if (rowOf(task + "\t" + address, text(reply->element[i]), &row)) {
            *reason = row.reason;
            break;
        }
    }
    // No match leaves *reason untouched and still succeeds.
    return LEDGER_OK;
}

int redisList(Ledger *ledger, std::vector<Suppression> *rows)
{
    Reply reply = ask(ledger, {"HGETALL", listKey(ledger)});
    if (!reply) return LEDGER_ESTORE;
    // HGETALL answers field, value, field, value; requiring i + 1 keeps each pair whole.
    for (size_t i = 0; reply->type == REDIS_REPLY_ARRAY && i + 1 < reply->elements; i += 2) {
        Suppression row;
        if (rowOf(text(reply->element[i]), text(reply->element[i + 1]), &row)) rows->push_back(row);
    }
    return LEDGER_OK;
}

int redisUnsuppress(Ledger *ledger, const std::string &address, int *removed)
{
    // Fields join task and address, so finding every task that suppresses an address means
    // scanning the whole hash.
    std::vector<Suppression> rows;
    int code = redisList(ledger, &rows);
    if (code != LEDGER_OK) return code;
    std::vector<std::string> drop = {"HDEL", listKey(ledger)};
    for (const Suppression &row : rows)
        if (row.address == address) drop.push_back(row.task + "\t" + row.address);
    // The first two arguments are the command and the key; with no match HDEL is skipped and
    // *removed is left as it was.
    if (drop.size() > 2) {
        Reply reply = ask(ledger, drop);
        if (!reply) return LEDGER_ESTORE;
        *removed = (int)reply->integer;
    }
    // The address's soft bounces are cleared whether or not it was suppressed.
    return ask(ledger, {"DEL", bounceKey(ledger, address)}) ? LEDGER_OK : LEDGER_ESTORE;
}

int redisSoftBounce(Ledger *ledger, const std::string &address, long long now,
                    long long windowSeconds, int *count)
{
    static unsigned int s_serial = 0;
    std::string key = bounceKey(ledger, address);
    // Time, a random number and a process-wide serial make each member unique, so two bounces in
    // one second do not collapse into one ZADD member.
    std::string member = std::to_string(now) + ":" + std::to_string(random()) + ":" +
                         std::to_string(__atomic_add_fetch(&s_serial, 1, __ATOMIC_RELAXED));
    // With now 1000 and window 300, a bounce at 700 is removed and one at 701 is kept; EXPIRE then
    // lets a set that gets no new bounce vanish after the window.
    if (!ask(ledger, {"ZREMRANGEBYSCORE", key, "-inf", std::to_string(now - windowSeconds)}) ||
        !ask(ledger, {"ZADD", key, std::to_string(now), member}) ||
        !ask(ledger, {"EXPIRE", key, std::to_string(windowSeconds)}))
        return LEDGER_ESTORE;
    // The count includes the bounce just added.
    Reply reply = ask(ledger, {"ZCARD", key});
    if (!reply) return LEDGER_ESTORE;
    *count = (int)reply->integer;
    return LEDGER_OK;
}

} // namespace

const SuppressOps kRedisSuppression = {redisSuppress, redisSuppressed, redisUnsuppress, redisList,
                                       redisSoftBounce};
