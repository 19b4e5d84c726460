/* ledger_redis.cpp - the shared ledger: one Redis key per (task, agent, document) that expires
 * with the retention, reserved with SET NX (or taken over by compare-and-set), so several hosts
 * on one stream never alert one person twice. A lost connection is tried again with backoff. */
#include "delivery/ledger_internal.h"
#include "support/clock.h"

#include <hiredis/hiredis.h>

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <unordered_map>
#include <vector>

namespace
{

// Replaces the value only when it is still the one judged; deletes it when ARGV[2] is empty.
constexpr const char *kSwapScript =
    "if redis.call('GET', KEYS[1]) ~= ARGV[1] then return 0 end "
    "if ARGV[2] == '' then redis.call('DEL', KEYS[1]) "
    "else redis.call('SET', KEYS[1], ARGV[2], 'EX', ARGV[3]) end return 1";

constexpr long long kFirstBackoffMs = 1000;
constexpr long long kLongestBackoffMs = 60000;

struct RedisStore {
    std::string host;
    int port = 0;
    std::string user;
    std::string password;
    std::string prefix;
    redisContext *context = nullptr;
    long long retryAtMs = 0;
    long long backoffMs = kFirstBackoffMs;
    // the value each reservation of this ledger wrote, by key, until recorded or released
    std::unordered_map<std::string, std::string> reserved;
};

using Reply = std::unique_ptr<redisReply, decltype(&freeReplyObject)>;

RedisStore *storeOf(Ledger *ledger)
{
    return static_cast<RedisStore *>(ledger->store);
}

/* redis://[USER:PASSWORD@]HOST:PORT/PREFIX; false when a part is missing. */
bool parseUrl(const std::string &url, RedisStore *store)
{
    std::string rest = url.substr(strlen("redis://"));
    size_t slash = rest.find('/');
    if (slash == std::string::npos || slash + 1 >= rest.size()) return false;
    store->prefix = rest.substr(slash + 1);
    std::string authority = rest.substr(0, slash);
    size_t at = authority.rfind('@');
    if (at != std::string::npos) {
        std::string credentials = authority.substr(0, at);
        size_t colon = credentials.find(':');
        store->user = credentials.substr(0, colon);
        store->password = colon == std::string::npos ? "" : credentials.substr(colon + 1);
        authority = authority.substr(at + 1);
    }
    size_t colon = authority.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    store->host = authority.substr(0, colon);
    char *end = nullptr;
    long port = strtol(authority.c_str() + colon + 1, &end, 10);
    store->port = (int)port;
    return *end == '\0' && port > 0 && port < 65536;
}

timeval waitOf(const Ledger *ledger)
{
    int ms = ledger->settings.connectMilliseconds;
    return timeval{ms / 1000, (ms % 1000) * 1000};
}

Reply command(redisContext *context, const std::vector<std::string> &args)
{
    std::vector<const char *> argv;
    std::vector<size_t> lengths;
    for (const std::string &arg : args) {
        argv.push_back(arg.data());
        lengths.push_back(arg.size());
    }
    return Reply(static_cast<redisReply *>(
                     redisCommandArgv(context, (int)argv.size(), argv.data(), lengths.data())),
                 freeReplyObject);
}

/* Connects, authenticates and pings; 0, or LEDGER_EOPEN with the cause (refused, time-out,
 * the server's own reply). */
int connect(Ledger *ledger)
{
    RedisStore *store = storeOf(ledger);
    redisContext *context =
        redisConnectWithTimeout(store->host.c_str(), store->port, waitOf(ledger));
    if (context == nullptr)
        return ledgerFail(ledger, LEDGER_EOPEN, "%s: out of memory", ledger->name.c_str());
    if (context->err) {
        ledgerFail(ledger, LEDGER_EOPEN, "%s: %s", ledger->name.c_str(), context->errstr);
        redisFree(context);
        return LEDGER_EOPEN;
    }
    redisSetTimeout(context, waitOf(ledger));
    std::vector<std::string> hello = {"PING"};
    if (!store->password.empty())
        hello = store->user.empty()
                    ? std::vector<std::string>{"AUTH", store->password}
                    : std::vector<std::string>{"AUTH", store->user, store->password};
    Reply reply = command(context, hello);
    if (!reply || reply->type == REDIS_REPLY_ERROR) {
        ledgerFail(ledger, LEDGER_EOPEN, "%s: %s", ledger->name.c_str(),
                   reply ? reply->str : context->errstr);
        redisFree(context);
        return LEDGER_EOPEN;
    }
    store->context = context;
    store->backoffMs = kFirstBackoffMs;
    return LEDGER_OK;
}

/* The connection, made again when lost and its backoff has passed; null while it is down. */
redisContext *connection(Ledger *ledger)
{
    RedisStore *store = storeOf(ledger);
    if (store->context != nullptr) return store->context;
    long long now = clockNowMs();
    if (now < store->retryAtMs) {
        ledgerFail(ledger, LEDGER_ESTORE, "%s: not connected", ledger->name.c_str());
        return nullptr;
    }
    if (connect(ledger) == LEDGER_OK) return store->context;
    store->retryAtMs = now + store->backoffMs;
    store->backoffMs = std::min(store->backoffMs * 2, kLongestBackoffMs);
    return nullptr;
}

/* A command's reply; null with the connection dropped (and the cause kept) when none came. */
Reply ask(Ledger *ledger, const std::vector<std::string> &args)
{
    RedisStore *store = storeOf(ledger);
    redisContext *context = connection(ledger);
    if (context == nullptr) return Reply(nullptr, freeReplyObject);
    Reply reply = command(context, args);
    if (reply && reply->type != REDIS_REPLY_ERROR) return reply;
    ledgerFail(ledger, LEDGER_ESTORE, "%s: %s", ledger->name.c_str(),
               reply ? reply->str : context->errstr);
    if (!reply) {
        redisFree(context);
        store->context = nullptr;
        store->retryAtMs = clockNowMs() + store->backoffMs;
    }
    return Reply(nullptr, freeReplyObject);
}

/* Lengths before the parts keep the key unambiguous whatever a user name holds. */
std::string keyOf(Ledger *ledger, const LedgerEntry *entry)
{
    std::string key = storeOf(ledger)->prefix + ":ledger";
    for (const char *part : {entry->task, entry->user, entry->document})
        key += ":" + std::to_string(strlen(part)) + ":" + part;
    return key;
}

/* state TAB fingerprint TAB time TAB owner TAB spool */
std::string valueOf(int state, const std::string &fingerprint, long long time,
                    const std::string &owner, const std::string &spool)
{
    return std::to_string(state) + "\t" + fingerprint + "\t" + std::to_string(time) + "\t" + owner +
           "\t" + spool;
}

LedgerRow rowOf(const std::string &value)
{
    LedgerRow row;
    std::string parts[5];
    size_t start = 0;
    for (int i = 0; i < 5; i++) {
        size_t tab = value.find('\t', start);
        parts[i] = value.substr(start, tab == std::string::npos ? std::string::npos : tab - start);
        if (tab == std::string::npos) break;
        start = tab + 1;
    }
    row.state = atoi(parts[0].c_str());
    row.fingerprint = parts[1];
    row.time = atoll(parts[2].c_str());
    row.owner = parts[3];
    row.spool = parts[4];
    return row;
}

std::string retention(const Ledger *ledger)
{
    return std::to_string(ledger->settings.retentionSeconds > 0 ? ledger->settings.retentionSeconds
                                                                : 1);
}

/* Replaces old by value (value empty: deletes); 1 done, 0 another sender changed it first,
 * or LEDGER_ESTORE. */
int swap(Ledger *ledger, const std::string &key, const std::string &old, const std::string &value)
{
    Reply reply = ask(ledger, {"EVAL", kSwapScript, "1", key, old, value, retention(ledger)});
    if (!reply) return LEDGER_ESTORE;
    return reply->type == REDIS_REPLY_INTEGER && reply->integer == 1;
}

int redisReserve(Ledger *ledger, const LedgerEntry *entry, long long now, int *verdict)
{
    RedisStore *store = storeOf(ledger);
    std::string key = keyOf(ledger, entry);
    std::string value = valueOf(LEDGER_STATE_RESERVED, entry->fingerprint, now, ledger->owner, "");
    // a record that expires between the two steps is tried once more
    for (int attempt = 0; attempt < 2; attempt++) {
        Reply set = ask(ledger, {"SET", key, value, "NX", "EX", retention(ledger)});
        if (!set) return LEDGER_ESTORE;
        if (set->type == REDIS_REPLY_STATUS) {
            *verdict = LEDGER_SEND;
            store->reserved[key] = value;
            return LEDGER_OK;
        }
        Reply get = ask(ledger, {"GET", key});
        if (!get) return LEDGER_ESTORE;
        if (get->type != REDIS_REPLY_STRING) continue;
        std::string old(get->str, get->len);
        *verdict = ledgerJudge(ledger, rowOf(old), entry, now);
        if (*verdict != LEDGER_SEND) return LEDGER_OK;
        int swapped = swap(ledger, key, old, value);
        if (swapped < 0) return swapped;
        *verdict = swapped ? LEDGER_SEND : LEDGER_HELD;
        if (swapped) store->reserved[key] = value;
        return LEDGER_OK;
    }
    *verdict = LEDGER_HELD;
    return LEDGER_OK;
}

/* Rewrites this ledger's own reservation of the entry; value empty drops it. */
int rewrite(Ledger *ledger, const LedgerEntry *entry, int state, const char *spool, bool drop)
{
    RedisStore *store = storeOf(ledger);
    std::string key = keyOf(ledger, entry);
    auto found = store->reserved.find(key);
    if (found == store->reserved.end()) return LEDGER_OK;
    LedgerRow row = rowOf(found->second);
    std::string value =
        drop ? "" : valueOf(state, row.fingerprint, row.time, row.owner, spool ? spool : row.spool);
    int swapped = swap(ledger, key, found->second, value);
    if (swapped < 0) return swapped;
    if (drop || state != LEDGER_STATE_RESERVED)
        store->reserved.erase(found);
    else
        found->second = value;
    return LEDGER_OK;
}

int redisSetSpool(Ledger *ledger, const LedgerEntry *entry, const char *spoolName)
{
    return rewrite(ledger, entry, LEDGER_STATE_RESERVED, spoolName, false);
}

int redisRecord(Ledger *ledger, const LedgerEntry *entry, int state)
{
    return rewrite(ledger, entry, state, nullptr, false);
}

int redisRelease(Ledger *ledger, const LedgerEntry *entry)
{
    return rewrite(ledger, entry, 0, nullptr, true);
}

// Every reservation is atomic on its own; a batch needs no transaction.
int redisNothing(Ledger *)
{
    return LEDGER_OK;
}

void redisClose(Ledger *ledger)
{
    RedisStore *store = storeOf(ledger);
    if (store == nullptr) return;
    if (store->context != nullptr) redisFree(store->context);
    delete store;
    ledger->store = nullptr;
}

constexpr LedgerOps kRedisOps = {redisNothing, redisNothing, redisReserve, redisSetSpool,
                                 redisRecord,  redisRelease, redisClose};

} // namespace

int ledgerOpenRedis(Ledger *ledger, const char *url)
{
    RedisStore *store = new RedisStore();
    ledger->store = store;
    ledger->ops = &kRedisOps;
    bool parsed = parseUrl(url, store);
    // the name lines show never carries the credentials
    ledger->name =
        parsed ? "redis://" + store->host + ":" + std::to_string(store->port) + "/" + store->prefix
               : "redis://";
    int code = parsed ? connect(ledger)
                      : ledgerFail(ledger, LEDGER_EOPEN,
                                   "LEDGER must be redis://[USER:PASSWORD@]HOST:PORT/PREFIX");
    if (code != LEDGER_OK) {
        redisClose(ledger);
        ledger->ops = nullptr;
    }
    return code;
}

redisReply *ledgerRedisAsk(Ledger *ledger, const std::vector<std::string> &args)
{
    return ask(ledger, args).release();
}

const std::string &ledgerRedisPrefix(Ledger *ledger)
{
    return storeOf(ledger)->prefix;
}
