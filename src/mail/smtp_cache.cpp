/* smtp_cache.cpp - the process-wide connection cache: sessions parked between batches per relay
 * identity, the leases batches take (parked sessions first, then rights to connect, never more
 * connections than the maximum in all), stale parked sessions closed when next seen, and QUIT
 * for every parked session at the end. */
#include "mail/smtp_engine.h"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "mail/mail_internal.h"
#include "support/nothrow.h"

namespace
{

// Long enough to carry a steady stream of documents from one batch to the next, short enough
// that a relay's own idle limit (often 30 s or more) never closes a session first.
constexpr int kDefaultIdleMs = 5000;
// How long the QUITs at the end wait for their replies, all together.
constexpr int kQuitWaitMs = 200;
// A batch that finds every connection held looks again at least this often.
constexpr int kWaitRoundMs = 1000;

const char kQuit[] = "QUIT\r\n";

// A session out of any batch: the cache's own copy of the relay it belongs to, and the slot
// that holds its connection (no message on it).
struct Parked {
    MailRelay *identity;
    SmtpSlot *slot;
    long long sinceMs;
};

struct Cache {
    std::mutex lock;
    std::condition_variable freed;
    std::vector<Parked> parked; // oldest first
    int held = 0;               // connections leased to batches, and those parked
    int idleMs = kDefaultIdleMs;
};

Cache &cache()
{
    static Cache instance;
    return instance;
}

// Closes parked sessions; with quit, each says QUIT first and its reply is awaited (briefly,
// all of them together). Their slots and identities are freed.
void endSessions(std::vector<Parked> &ending, bool wait)
{
    std::vector<pollfd> fds;
    for (Parked &p : ending) {
        int wantWrite = 0, error = 0;
        if (smtpIoWrite(p.slot, kQuit, sizeof kQuit - 1, &wantWrite, &error) > 0 && wait)
            fds.push_back({p.slot->conn.socket, POLLIN, 0});
    }
    long long deadline = clockNowMs() + kQuitWaitMs;
    for (size_t open = fds.size(); open > 0;) {
        long long left = deadline - clockNowMs();
        if (left <= 0 || poll(fds.data(), static_cast<nfds_t>(fds.size()), (int)left) <= 0) break;
        for (pollfd &fd : fds) {
            if (fd.fd < 0 || fd.revents == 0) continue;
            fd.fd = -1; // a reply, the end, or an error: this one is done
            open--;
        }
    }
    for (Parked &p : ending) {
        smtpCloseConnection(p.slot);
        free(p.slot);
        mailRelayRelease(&p.identity);
    }
    ending.clear();
}

// A server speaks unasked on a parked session only to end it (421, or the end of the
// connection): such a session takes no further message.
bool stillQuiet(const SmtpSlot *slot)
{
    pollfd fd{slot->conn.socket, POLLIN, 0};
    return poll(&fd, 1, 0) == 0 && !smtpTlsPending(slot);
}

bool forBatch(const MailRelay *identity, const MailBatch *batch)
{
    for (int i = 0; i < batch->relayCount; i++)
        if (mailRelaySame(identity, batch->relays[i])) return true;
    return false;
}

} // namespace

struct SmtpLease {
    std::vector<Parked> taken; // parked sessions handed to this batch, not yet on a slot
    std::vector<char> permit;  // per slot: it holds one of the batch's connections
    int fresh = 0;             // rights to connect no slot holds yet
};

namespace
{

// Sorts the parked sessions: stale ones to ending, those for the batch (up to wanted) to the
// lease, the rest stay. The cache's lock is held.
void sortParked(Cache &c, const MailBatch *batch, int wanted, SmtpLease *lease,
                std::vector<Parked> &ending)
{
    long long now = clockNowMs();
    std::vector<Parked> kept;
    kept.reserve(c.parked.size());
    for (Parked &p : c.parked) {
        if (now - p.sinceMs > c.idleMs || !stillQuiet(p.slot)) {
            ending.push_back(p);
            c.held--;
        } else if ((int)lease->taken.size() < wanted && forBatch(p.identity, batch)) {
            lease->taken.push_back(p); // its connection stays counted, now as the batch's
        } else {
            kept.push_back(p);
        }
    }
    c.parked.swap(kept);
}

// Room for the rest of wanted: sessions of other relays are closed, oldest first, rather than
// keep a batch waiting; what room there is becomes rights to connect.
void leaseRoom(Cache &c, int wanted, int maximum, SmtpLease *lease, std::vector<Parked> &ending)
{
    int missing = wanted - (int)lease->taken.size();
    size_t evicted = 0;
    while (evicted < c.parked.size() && maximum - c.held < missing) {
        ending.push_back(c.parked[evicted++]);
        c.held--;
    }
    c.parked.erase(c.parked.begin(), c.parked.begin() + (long)evicted);
    lease->fresh = std::max(0, std::min(missing, maximum - c.held));
    c.held += lease->fresh;
}

SmtpLease *openLease(const MailBatch *batch, int wanted, int maximum, int *slots)
{
    std::unique_ptr<SmtpLease> lease(new SmtpLease);
    std::vector<Parked> ending;
    Cache &c = cache();
    {
        std::unique_lock<std::mutex> guard(c.lock);
        ending.reserve(c.parked.size());
        lease->taken.reserve(c.parked.size());
        for (;;) {
            sortParked(c, batch, wanted, lease.get(), ending);
            leaseRoom(c, wanted, maximum, lease.get(), ending);
            if (!lease->taken.empty() || lease->fresh > 0) break;
            // Every connection is another batch's; each ends within its own time limits.
            c.freed.wait_for(guard, std::chrono::milliseconds(kWaitRoundMs));
            ending.reserve(ending.size() + c.parked.size());
            lease->taken.reserve(c.parked.size());
        }
    }
    *slots = (int)lease->taken.size() + lease->fresh;
    lease->permit.assign(static_cast<size_t>(*slots), 0);
    endSessions(ending, false);
    return lease.release();
}

// Moves a session the batch took onto the slot beginning its message: no greeting, the next
// envelope at once (after RSET where the last one was left open).
void seat(SmtpSlot *slot, Parked parked, const SmtpLimits *limits)
{
    SmtpConnection *conn = &slot->conn;
    *conn = parked.slot->conn;
    free(parked.slot);
    mailRelayRelease(&parked.identity);
    conn->relay = slot->txn.message->relay;
    conn->sessionLimit = std::max(1, limits->sessionMessages);
    conn->carried++;
    conn->fromCache = 1;
    conn->received = 0;
    slot->state = conn->envelopeOpen ? SMTP_SEND_RSET : SMTP_SEND_MAIL_FROM;
    conn->envelopeOpen = 0;
    slot->stepMs = clockNowMs();
}

// The slot's right to a connection of its own: a spare one of the lease, else that of a
// taken session (closed) no message of the batch could use.
void givePermit(SmtpLease *lease, size_t index)
{
    if (lease->permit[index]) return;
    if (lease->fresh > 0) {
        lease->fresh--;
    } else if (!lease->taken.empty()) {
        std::vector<Parked> ending{lease->taken.back()};
        lease->taken.pop_back();
        endSessions(ending, false);
    } else {
        smtpInvariantFailed("a slot beyond its lease", SMTP_CONNECT);
    }
    lease->permit[index] = 1;
}

bool seatable(const Parked &p, const MailMessage *message, const SmtpLimits *limits)
{
    return !message->greetOnly && mailRelaySame(p.identity, message->relay) &&
           p.slot->conn.carried < std::max(1, limits->sessionMessages);
}

} // namespace

extern "C" {

SmtpLease *smtpLeaseOpen(const MailBatch *batch, int wanted, int maximum, int *slots)
{
    if (batch == nullptr || wanted < 1 || maximum < 1 || slots == nullptr) return nullptr;
    return noThrow<SmtpLease *>(nullptr, [&] { return openLease(batch, wanted, maximum, slots); });
}

int smtpLeaseSeat(SmtpLease *lease, SmtpSlot *slot, int index, const SmtpLimits *limits)
{
    size_t at = static_cast<size_t>(index);
    for (size_t i = 0; i < lease->taken.size(); i++) {
        if (!seatable(lease->taken[i], slot->txn.message, limits)) continue;
        Parked parked = lease->taken[i];
        lease->taken.erase(lease->taken.begin() + (long)i);
        // The slot's own right, when it had one, stays with the lease for another slot.
        if (lease->permit[at]) lease->fresh++;
        lease->permit[at] = 1;
        seat(slot, parked, limits);
        return 1;
    }
    givePermit(lease, at);
    return 0;
}

int smtpLeasePark(SmtpLease *lease, SmtpSlot *slot, int index)
{
    SmtpConnection *conn = &slot->conn;
    if (lease == nullptr || conn->down || conn->socket < 0 || conn->pending != nullptr ||
        slot->txn.message->greetOnly || conn->carried >= conn->sessionLimit)
        return 0;
    Parked parked{mailRelayCopy(conn->relay), static_cast<SmtpSlot *>(calloc(1, sizeof(SmtpSlot))),
                  clockNowMs()};
    Cache &c = cache();
    bool kept = parked.identity != nullptr && parked.slot != nullptr && noThrowRan([&] {
                    std::lock_guard<std::mutex> guard(c.lock);
                    c.parked.push_back(parked);
                    // the slot's connection stays counted, now as the cache's
                    lease->permit[static_cast<size_t>(index)] = 0;
                    parked.slot->state = SMTP_IDLE;
                    parked.slot->conn = *conn;
                    parked.slot->conn.relay = parked.identity;
                    parked.slot->conn.received = 0;
                });
    if (!kept) {
        free(parked.slot);
        mailRelayRelease(&parked.identity);
        return 0;
    }
    c.freed.notify_all();
    conn->socket = -1;
    conn->tls = nullptr;
    conn->connected = 0;
    return 1;
}

void smtpLeaseClose(SmtpLease *lease)
{
    if (lease == nullptr) return;
    Cache &c = cache();
    int returned = lease->fresh;
    for (char held : lease->permit)
        returned += held;
    std::vector<Parked> ending;
    {
        std::lock_guard<std::mutex> guard(c.lock);
        c.held -= returned;
        // Sessions taken but not used go back as they were; with no room to list them, they end.
        if (!noThrowRan([&] {
                c.parked.insert(c.parked.begin(), lease->taken.begin(), lease->taken.end());
            })) {
            c.held -= (int)lease->taken.size();
            ending.swap(lease->taken);
        }
    }
    c.freed.notify_all();
    endSessions(ending, false);
    delete lease;
}

void smtpCacheSetIdleMs(int ms)
{
    std::lock_guard<std::mutex> guard(cache().lock);
    cache().idleMs = ms < 0 ? kDefaultIdleMs : ms;
}

int smtpCacheParked(void)
{
    std::lock_guard<std::mutex> guard(cache().lock);
    return (int)cache().parked.size();
}

void mailConnectionCacheClose(void)
{
    noThrowRan([] {
        Cache &c = cache();
        std::vector<Parked> ending;
        {
            std::lock_guard<std::mutex> guard(c.lock);
            ending.swap(c.parked);
            c.held -= (int)ending.size();
        }
        c.freed.notify_all();
        endSessions(ending, true);
    });
}

} // extern "C"
