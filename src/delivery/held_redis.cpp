/* held_redis.cpp - held items and the mails counted per recipient in the shared Redis ledger:
 * a list of items per recipient, a sorted set of recipients by their earliest due time, and a
 * claim key per recipient (SET NX with the reservation bound), each change one script. */
#include "delivery/held_internal.h"

#include <hiredis/hiredis.h>

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <memory>

namespace
{

using Reply = std::unique_ptr<redisReply, decltype(&freeReplyObject)>;

// KEYS: items, due set, count; ARGV: item, address, due. The due set keeps the earliest.
constexpr const char *kHoldScript =
    "redis.call('RPUSH', KEYS[1], ARGV[1]) redis.call('INCR', KEYS[3]) "
    "local old = redis.call('ZSCORE', KEYS[2], ARGV[2]) "
    "if not old or tonumber(old) > tonumber(ARGV[3]) then "
    "redis.call('ZADD', KEYS[2], ARGV[3], ARGV[2]) end return 1";
// KEYS: items, claim; ARGV: owner, bound. The items, or none while another sender holds them.
constexpr const char *kClaimScript = "local holder = redis.call('GET', KEYS[2]) "
                                     "if holder and holder ~= ARGV[1] then return {} end "
                                     "redis.call('SET', KEYS[2], ARGV[1], 'EX', ARGV[2]) "
                                     "return redis.call('LRANGE', KEYS[1], 0, -1)";
// KEYS: items, claim, due set, count; ARGV: owner, claimed, address, sent. Items held since
// the claim stay, due at once.
constexpr const char *kDoneScript =
    "if redis.call('GET', KEYS[2]) ~= ARGV[1] then return 0 end "
    "redis.call('DEL', KEYS[2]) if ARGV[4] ~= '1' then return 1 end "
    "redis.call('LTRIM', KEYS[1], tonumber(ARGV[2]), -1) "
    "redis.call('DECRBY', KEYS[4], tonumber(ARGV[2])) "
    "if redis.call('LLEN', KEYS[1]) == 0 then redis.call('ZREM', KEYS[3], ARGV[3]) end "
    "return 1";

/* Lengths before the parts keep a key unambiguous whatever an address holds. */
std::string keyOf(const Ledger *ledger, const char *kind, const char *task,
                  const char *address = nullptr)
{
    std::string key = ledgerRedisPrefix(ledger) + ":" + kind;
    for (const char *part : {task, address})
        if (part != nullptr) key += ":" + std::to_string(strlen(part)) + ":" + part;
    return key;
}

Reply ask(Ledger *ledger, const std::vector<std::string> &args)
{
    return Reply(ledgerRedisAsk(ledger, args), freeReplyObject);
}

/* reason, then the user and the agent's name each after its length, then the text */
std::string encoded(const HeldItem *item)
{
    return std::to_string(item->reason) + "\n" + std::to_string(strlen(item->user)) + "\n" +
           item->user + std::to_string(strlen(item->agentName)) + "\n" + item->agentName +
           item->text;
}

bool decoded(const std::string &value, HeldRow *row)
{
    size_t at = 0;
    auto number = [&](long *out) {
        size_t line = value.find('\n', at);
        if (line == std::string::npos) return false;
        *out = strtol(value.c_str() + at, nullptr, 10);
        at = line + 1;
        return *out >= 0;
    };
    auto part = [&](std::string *out) {
        long length = 0;
        if (!number(&length) || at + (size_t)length > value.size()) return false;
        *out = value.substr(at, (size_t)length);
        at += (size_t)length;
        return true;
    };
    long reason = 0;
    if (!number(&reason) || !part(&row->user) || !part(&row->agentName)) return false;
    row->reason = (int)reason;
    row->text = value.substr(at);
    return true;
}

std::string bound(const Ledger *ledger)
{
    long long seconds = ledger->settings.reservationSeconds;
    return std::to_string(seconds > 0 ? seconds : 1);
}

int redisPrepare(Ledger *)
{
    return LEDGER_OK;
}

int redisHold(Ledger *ledger, const HeldItem *item)
{
    Reply reply =
        ask(ledger, {"EVAL", kHoldScript, "3", keyOf(ledger, "held", item->task, item->address),
                     keyOf(ledger, "due", item->task), keyOf(ledger, "heldcount", item->task),
                     encoded(item), item->address, std::to_string(item->due)});
    return reply ? LEDGER_OK : LEDGER_ESTORE;
}

int redisDue(Ledger *ledger, const char *task, long long now, std::vector<std::string> *out)
{
    Reply reply =
        ask(ledger, {"ZRANGEBYSCORE", keyOf(ledger, "due", task), "-inf", std::to_string(now)});
    if (!reply) return LEDGER_ESTORE;
    for (size_t i = 0; reply->type == REDIS_REPLY_ARRAY && i < reply->elements; i++)
        out->emplace_back(reply->element[i]->str, reply->element[i]->len);
    return LEDGER_OK;
}

int redisClaim(Ledger *ledger, const char *task, const char *address, long long,
               std::vector<HeldRow> *out)
{
    Reply reply =
        ask(ledger, {"EVAL", kClaimScript, "2", keyOf(ledger, "held", task, address),
                     keyOf(ledger, "claim", task, address), ledger->owner, bound(ledger)});
    if (!reply) return LEDGER_ESTORE;
    for (size_t i = 0; reply->type == REDIS_REPLY_ARRAY && i < reply->elements; i++) {
        HeldRow row;
        // an item this code cannot read still counts, so that the trim after the digest
        // stays in step with the list
        if (!decoded(std::string(reply->element[i]->str, reply->element[i]->len), &row))
            row.text = "(unreadable item)\n";
        out->push_back(row);
    }
    return LEDGER_OK;
}

int redisDone(Ledger *ledger, const char *task, const char *address, int claimed, int sent)
{
    Reply reply = ask(ledger, {"EVAL", kDoneScript, "4", keyOf(ledger, "held", task, address),
                               keyOf(ledger, "claim", task, address), keyOf(ledger, "due", task),
                               keyOf(ledger, "heldcount", task), ledger->owner,
                               std::to_string(claimed), address, sent ? "1" : "0"});
    return reply ? LEDGER_OK : LEDGER_ESTORE;
}

int redisCount(Ledger *ledger, const char *task, long long *count)
{
    Reply reply = ask(ledger, {"GET", keyOf(ledger, "heldcount", task)});
    if (!reply) return LEDGER_ESTORE;
    *count = reply->type == REDIS_REPLY_STRING ? atoll(reply->str) : 0;
    return LEDGER_OK;
}

int redisMailsSince(Ledger *ledger, const char *task, const char *address, long long since,
                    int *count, long long *first)
{
    Reply reply = ask(ledger, {"ZRANGEBYSCORE", keyOf(ledger, "mails", task, address),
                               "(" + std::to_string(since), "+inf", "WITHSCORES"});
    if (!reply) return LEDGER_ESTORE;
    if (reply->type != REDIS_REPLY_ARRAY) return LEDGER_OK;
    *count = (int)(reply->elements / 2);
    if (*count > 0) *first = atoll(reply->element[1]->str);
    return LEDGER_OK;
}

int redisNoteMail(Ledger *ledger, const char *task, const char *address, long long now)
{
    std::string key = keyOf(ledger, "mails", task, address);
    static std::atomic<unsigned long> serial{0};
    std::string member = std::to_string(now) + ":" + ledger->owner + ":" + std::to_string(++serial);
    Reply added = ask(ledger, {"ZADD", key, std::to_string(now), member});
    if (!added) return LEDGER_ESTORE;
    Reply trimmed =
        ask(ledger, {"ZREMRANGEBYSCORE", key, "-inf", std::to_string(now - kHeldMailWindow)});
    Reply expiry = ask(ledger, {"EXPIRE", key, std::to_string(kHeldMailWindow)});
    return trimmed && expiry ? LEDGER_OK : LEDGER_ESTORE;
}

} // namespace

const HeldOps kHeldRedisOps = {redisPrepare, redisHold,  redisDue,        redisClaim,
                               redisDone,    redisCount, redisMailsSince, redisNoteMail};
