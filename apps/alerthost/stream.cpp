/* stream.cpp - documents from a Redis Stream through a consumer group: entries read for the
 * free workers, acknowledged once their chain returned, entries of vanished consumers claimed,
 * poison entries moved to the dead-letter stream, and a lost connection retried. */
#include "alerthost.h"
#include "support/clock.h"

#include <hiredis/hiredis.h>

#include <memory>
#include <set>
#include <unistd.h>

namespace
{

using Reply = std::unique_ptr<redisReply, decltype(&freeReplyObject)>;

// How long a read waits for new entries: short while documents are in hand, so that their
// acknowledgements do not wait behind it.
constexpr int kBlockIdleMs = 500, kBlockBusyMs = 20;
constexpr int kPendingEveryMs = 1000;
constexpr int64_t kBackoffFirstMs = 100, kBackoffLastMs = 2000;

struct StreamRun {
    const StreamSource *source;
    HostPool *pool;
    RunTotals *totals;
    std::function<bool()> serve;
    redisContext *redis = nullptr;
    bool groupReady = false;
    bool groupSeen = false; // the group existed once in this run: created again, data was lost
    bool outage = false;
    bool fatal = false; // no retry can mend it (credentials refused): the run ends
    std::string claimCursor = "0-0";
    int64_t lastClaimMs = -1000000000;
    int64_t lastPendingMs = 0;
    std::mutex finishedLock;
    std::vector<std::string> finished; // entries whose chain returned, not yet acknowledged
    std::set<std::string> held;        // entries handed to our workers, not yet acknowledged
};

std::string where(const StreamSource &source)
{
    // Never the URL: it may hold the password.
    return source.host + ":" + std::to_string(source.port) + "/" + source.stream;
}

// Sends the commands in one write and reads their replies in order: one round trip. A reply
// missing (null) means the connection is gone.
std::vector<Reply> commands(StreamRun *run, const std::vector<std::vector<std::string>> &list)
{
    std::vector<Reply> replies;
    bool sent = run->redis != nullptr;
    for (const auto &args : list) {
        std::vector<const char *> argv;
        std::vector<size_t> lengths;
        for (const std::string &arg : args) {
            argv.push_back(arg.data());
            lengths.push_back(arg.size());
        }
        sent = sent && redisAppendCommandArgv(run->redis, static_cast<int>(argv.size()),
                                              argv.data(), lengths.data()) == REDIS_OK;
    }
    for (size_t i = 0; i < list.size(); ++i) {
        void *reply = nullptr;
        if (sent && redisGetReply(run->redis, &reply) != REDIS_OK) sent = false;
        replies.emplace_back(sent ? static_cast<redisReply *>(reply) : nullptr, freeReplyObject);
    }
    return replies;
}

Reply command(StreamRun *run, const std::vector<std::string> &args)
{
    return std::move(commands(run, {args})[0]);
}

void lostConnection(StreamRun *run, const std::string &why)
{
    if (!run->outage)
        hostLogf(HOST_LEVEL_ERROR, "alerthost", "redis %s unreachable (%s); retrying",
                 where(*run->source).c_str(), why.c_str());
    run->outage = true;
    if (run->redis) redisFree(run->redis);
    run->redis = nullptr;
    run->groupReady = false;
}

// Credentials the server refuses (or a server that wants some) stay refused however often
// they are tried: the run ends with the cause instead of retrying for ever.
void failAuthentication(StreamRun *run, const std::string &text)
{
    hostLogf(HOST_LEVEL_ERROR, "alerthost", "redis %s: authentication failed: %s",
             where(*run->source).c_str(), text.c_str());
    run->fatal = true;
    g_hostStopWanted = 1;
}

bool refusesCredentials(StreamRun *run, const std::string &text)
{
    for (const char *code : {"NOAUTH", "WRONGPASS", "ERR invalid password", "NOPERM"})
        if (text.rfind(code, 0) == 0) {
            failAuthentication(run, text);
            return true;
        }
    return false;
}

// A reply that is not an error; a missing one means the connection is gone. An error reply
// naming a missing group has the group created again (a Redis that lost its data).
bool usable(StreamRun *run, const Reply &reply)
{
    if (!reply) {
        lostConnection(run, run->redis && run->redis->errstr[0] ? run->redis->errstr : "closed");
        return false;
    }
    if (reply->type != REDIS_REPLY_ERROR) return true;
    std::string text = reply->str ? reply->str : "";
    if (text.rfind("NOGROUP", 0) == 0)
        run->groupReady = false;
    else if (!refusesCredentials(run, text))
        hostLogf(HOST_LEVEL_ERROR, "alerthost", "redis %s: %s", where(*run->source).c_str(),
                 text.c_str());
    return false;
}

bool connectOnce(StreamRun *run)
{
    const StreamSource &source = *run->source;
    run->redis = redisConnectWithTimeout(source.host.c_str(), source.port, timeval{2, 0});
    if (!run->redis || run->redis->err) {
        lostConnection(run, run->redis ? run->redis->errstr : "out of memory");
        return false;
    }
    redisSetTimeout(run->redis, timeval{10, 0});
    if (!source.password.empty()) {
        std::vector<std::string> auth = {"AUTH"};
        if (!source.user.empty()) auth.push_back(source.user);
        auth.push_back(source.password);
        Reply reply = command(run, auth);
        if (reply && reply->type == REDIS_REPLY_ERROR) {
            failAuthentication(run, reply->str ? reply->str : "");
            redisFree(run->redis);
            run->redis = nullptr;
            return false;
        }
        if (!reply) {
            lostConnection(run, "closed");
            return false;
        }
    }
    return true;
}

// The group in place. Created where this run had seen it before, it vanished with the data
// behind it (a Redis restarted without persistence): its entries, pending or not yet read,
// are gone, which an error line says (the caller then does not call the outage over).
bool ensureGroup(StreamRun *run, bool *recreated)
{
    const StreamSource &source = *run->source;
    // From the stream's first entry: what was published before any host started counts.
    Reply reply =
        command(run, {"XGROUP", "CREATE", source.stream, source.group, "0", "MKSTREAM"});
    if (!reply) return usable(run, reply);
    bool exists = reply->type == REDIS_REPLY_ERROR &&
                  std::string(reply->str ? reply->str : "").rfind("BUSYGROUP", 0) == 0;
    if (reply->type == REDIS_REPLY_ERROR && !exists) return usable(run, reply);
    *recreated = !exists && run->groupSeen;
    if (*recreated)
        hostLogf(HOST_LEVEL_ERROR, "alerthost",
                 "redis %s: consumer group %s vanished and was created again; the stream's data "
                 "was lost (no persistence?)",
                 where(source).c_str(), source.group.c_str());
    run->groupSeen = true;
    run->groupReady = true;
    return true;
}

// Connected with the group in place; on failure waits the backoff (serving signals).
bool ensureConnected(StreamRun *run, int64_t *backoffMs)
{
    if (run->redis && run->groupReady) return true;
    bool recreated = false;
    if ((run->redis || connectOnce(run)) && ensureGroup(run, &recreated)) {
        if (run->outage && !recreated)
            hostLogf(HOST_LEVEL_INFO, "alerthost", "redis %s reachable again",
                     where(*run->source).c_str());
        run->outage = false;
        *backoffMs = kBackoffFirstMs;
        return true;
    }
    if (run->fatal) return false;
    for (int64_t waited = 0; waited < *backoffMs && !g_hostStopWanted; waited += 50) {
        usleep(50000);
        run->serve();
    }
    *backoffMs = std::min(*backoffMs * 2, kBackoffLastMs);
    return false;
}

// The entries finished since the last call, taken out of the list; an XACK for them, or no
// command when there are none.
std::vector<std::string> takeFinished(StreamRun *run, std::vector<std::string> *ids)
{
    {
        std::lock_guard<std::mutex> hold(run->finishedLock);
        ids->swap(run->finished);
    }
    if (ids->empty()) return {};
    std::vector<std::string> args = {"XACK", run->source->stream, run->source->group};
    args.insert(args.end(), ids->begin(), ids->end());
    return args;
}

// Kept for the next connection: a finished document is acknowledged late, never lost.
void keepFinished(StreamRun *run, const std::vector<std::string> &ids)
{
    std::lock_guard<std::mutex> hold(run->finishedLock);
    run->finished.insert(run->finished.end(), ids.begin(), ids.end());
}

// The acknowledged entries are no longer ours to keep from a claim.
void release(StreamRun *run, const std::vector<std::string> &ids)
{
    std::lock_guard<std::mutex> hold(run->finishedLock);
    for (const std::string &id : ids)
        run->held.erase(id);
}

void acknowledge(StreamRun *run)
{
    std::vector<std::string> ids;
    std::vector<std::string> args = takeFinished(run, &ids);
    if (args.empty()) return;
    if (usable(run, command(run, args)))
        release(run, ids);
    else
        keepFinished(run, ids);
}

// Moves an entry to STREAM:dead with its fields and the reason, then acknowledges it.
void deadLetter(StreamRun *run, const std::string &id, const redisReply *fields,
                const std::string &reason)
{
    const StreamSource &source = *run->source;
    std::vector<std::string> args = {"XADD", source.stream + ":dead", "*"};
    for (size_t i = 0; fields && fields->type == REDIS_REPLY_ARRAY && i + 1 < fields->elements;
         i += 2)
        for (size_t j = i; j < i + 2; ++j)
            args.emplace_back(fields->element[j]->str ? fields->element[j]->str : "",
                              fields->element[j]->str ? fields->element[j]->len : 0);
    args.insert(args.end(), {"reason", reason});
    if (!usable(run, command(run, args))) return; // still pending: tried again when claimed
    hostPoolSkip(run->pool);
    hostLogf(HOST_LEVEL_ERROR, "alerthost", "stream entry %s moved to %s:dead: %s", id.c_str(),
             source.stream.c_str(), reason.c_str());
    usable(run, command(run, {"XACK", source.stream, source.group, id}));
}

// One entry [id, fields]: its document to a worker, or to the dead letters.
void takeEntry(StreamRun *run, const redisReply *entry)
{
    std::string id, document;
    int kind = hostStreamEntry(entry, &id, &document);
    if (kind == HOST_ENTRY_MALFORMED) return;
    if (kind == HOST_ENTRY_DELETED) {
        // Deleted from the stream while pending: nothing left to process.
        usable(run, command(run, {"XACK", run->source->stream, run->source->group, id}));
        return;
    }
    const redisReply *fields = entry->element[1];
    HostJob job;
    std::string error = "no doc field";
    if (kind != HOST_ENTRY_DOCUMENT || !hostParseDocuments(document, &job.list, &error)) {
        deadLetter(run, id, fields, "malformed document: " + error);
        return;
    }
    job.done = [run, id] {
        std::lock_guard<std::mutex> hold(run->finishedLock);
        run->finished.push_back(id);
    };
    // Not acknowledged: it stays pending, and is claimed again once idle for --claim-idle.
    job.undone = [run, id] {
        std::lock_guard<std::mutex> hold(run->finishedLock);
        run->held.erase(id);
    };
    {
        std::lock_guard<std::mutex> hold(run->finishedLock);
        run->held.insert(id);
    }
    hostPoolSubmit(run->pool, std::move(job), run->serve);
}

// Times the entry was delivered, from the group's pending list; 0 when unknown.
long long deliveries(StreamRun *run, const std::string &id)
{
    Reply reply = command(run, {"XPENDING", run->source->stream, run->source->group, id, id, "1"});
    if (!usable(run, reply) || reply->type != REDIS_REPLY_ARRAY || reply->elements < 1) return 0;
    const redisReply *item = reply->element[0];
    if (item->type != REDIS_REPLY_ARRAY || item->elements < 4) return 0;
    return item->element[3]->integer;
}

bool isHeld(StreamRun *run, const std::string &id)
{
    std::lock_guard<std::mutex> hold(run->finishedLock);
    return run->held.count(id) > 0;
}

// One line for a takeover: how many idle entries (of a consumer that went away) came to this
// one; our own, still in hand, are not counted.
void logTakeover(StreamRun *run, const redisReply *entries)
{
    size_t taken = 0;
    for (size_t i = 0; entries->type == REDIS_REPLY_ARRAY && i < entries->elements; ++i) {
        const redisReply *entry = entries->element[i];
        if (entry->type == REDIS_REPLY_ARRAY && entry->elements >= 2 && entry->element[0]->str &&
            !isHeld(run, entry->element[0]->str))
            taken++;
    }
    if (taken > 0)
        hostLogf(HOST_LEVEL_INFO, "alerthost",
                 "redis %s: claimed %zu entries idle for more than %lld ms",
                 where(*run->source).c_str(), taken, (long long)run->source->claimIdleMs);
}

// Takes over entries that waited longer than --claim-idle on a consumer that went away.
void claimIdle(StreamRun *run, int free)
{
    const StreamSource &source = *run->source;
    Reply reply = command(run, {"XAUTOCLAIM", source.stream, source.group, source.consumer,
                                std::to_string(source.claimIdleMs), run->claimCursor, "COUNT",
                                std::to_string(free)});
    if (!usable(run, reply) || reply->type != REDIS_REPLY_ARRAY || reply->elements < 2) return;
    run->claimCursor = reply->element[0]->str ? reply->element[0]->str : "0-0";
    const redisReply *entries = reply->element[1];
    logTakeover(run, entries);
    for (size_t i = 0; i < entries->elements; ++i) {
        const redisReply *entry = entries->element[i];
        if (entry->type != REDIS_REPLY_ARRAY || entry->elements < 2 || !entry->element[0]->str)
            continue;
        std::string id = entry->element[0]->str;
        if (isHeld(run, id)) continue; // in our own hands, or finished and not yet acknowledged
        long long count = deliveries(run, id);
        if (count > source.maxDeliveries)
            deadLetter(run, id, entry->element[1],
                       "delivered " + std::to_string(count) + " times");
        else
            takeEntry(run, entry);
    }
}

// Acknowledges what finished and reads new entries for the free workers, in one round trip.
void acknowledgeAndRead(StreamRun *run, int free)
{
    const StreamSource &source = *run->source;
    int block = hostPoolBusy(run->pool) > 0 ? kBlockBusyMs : kBlockIdleMs;
    std::vector<std::string> ids;
    std::vector<std::vector<std::string>> list;
    std::vector<std::string> ack = takeFinished(run, &ids);
    if (!ack.empty()) list.push_back(ack);
    list.push_back({"XREADGROUP", "GROUP", source.group, source.consumer, "COUNT",
                    std::to_string(free), "BLOCK", std::to_string(block), "STREAMS",
                    source.stream, ">"});
    std::vector<Reply> replies = commands(run, list);
    if (!ack.empty()) {
        if (usable(run, replies[0]))
            release(run, ids);
        else
            keepFinished(run, ids);
    }
    const Reply &reply = replies.back();
    if (!usable(run, reply) || reply->type != REDIS_REPLY_ARRAY) return; // NIL: nothing new
    for (size_t s = 0; s < reply->elements; ++s) {
        const redisReply *stream = reply->element[s];
        if (stream->type != REDIS_REPLY_ARRAY || stream->elements < 2) continue;
        for (size_t i = 0; i < stream->element[1]->elements; ++i)
            takeEntry(run, stream->element[1]->element[i]);
    }
}

// Entries delivered to this consumer and not yet acknowledged, for the metrics.
void countPending(StreamRun *run)
{
    Reply reply = command(run, {"XPENDING", run->source->stream, run->source->group});
    if (!usable(run, reply) || reply->type != REDIS_REPLY_ARRAY || reply->elements < 4) return;
    long long mine = 0;
    const redisReply *consumers = reply->element[3];
    for (size_t i = 0; consumers->type == REDIS_REPLY_ARRAY && i < consumers->elements; ++i) {
        const redisReply *pair = consumers->element[i];
        if (pair->elements == 2 && pair->element[0]->str &&
            run->source->consumer == pair->element[0]->str && pair->element[1]->str)
            mine = atoll(pair->element[1]->str);
    }
    std::lock_guard<std::mutex> hold(run->pool->lock);
    run->pool->streamPending = mine;
}

void step(StreamRun *run)
{
    int64_t now = clockNowMs();
    if (now - run->lastPendingMs >= kPendingEveryMs) {
        run->lastPendingMs = now;
        countPending(run);
    }
    int free = hostPoolFree(run->pool);
    if (free <= 0) {
        hostPoolWaitFree(run->pool, 200);
        return;
    }
    int64_t claimEvery = std::max<int64_t>(100, std::min<int64_t>(run->source->claimIdleMs / 2, 10000));
    if (now - run->lastClaimMs >= claimEvery) {
        run->lastClaimMs = now;
        claimIdle(run, free);
        free = hostPoolFree(run->pool);
        if (free <= 0 || !run->redis) return;
    }
    acknowledgeAndRead(run, free);
}

} // namespace

void hostRunStream(HostPool *pool, const StreamSource &source, RunTotals *totals,
                   const std::function<bool()> &serve)
{
    StreamRun run;
    run.source = &source;
    run.pool = pool;
    run.totals = totals;
    run.serve = serve;
    hostLogf(HOST_LEVEL_INFO, "alerthost", "reading redis %s as %s of group %s",
             where(source).c_str(), source.consumer.c_str(), source.group.c_str());
    int64_t backoffMs = kBackoffFirstMs;
    while (!g_hostStopWanted) {
        if (!serve()) break;
        if (ensureConnected(&run, &backoffMs)) step(&run);
    }
    // Only finished documents are acknowledged; the rest stay pending for another consumer.
    hostPoolDrain(pool, serve);
    for (int attempt = 0; attempt < 3 && !run.fatal; ++attempt) {
        if (run.redis || connectOnce(&run)) acknowledge(&run);
        std::lock_guard<std::mutex> hold(run.finishedLock);
        if (run.finished.empty()) break;
    }
    if (run.redis) redisFree(run.redis);
    totals->inputFailed = totals->inputFailed || run.fatal;
    totals->fatal = run.fatal;
    totals->documents = hostPoolDocuments(pool);
    totals->skippedLines = hostPoolSkipped(pool);
}
