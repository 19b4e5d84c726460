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
    int leases = 0;             // batches with a lease open, waiting ones included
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

// Gives back the count of connections closed after they left the cache's list: only once they
// are closed may another batch open new ones in their stead.
void releaseClosed(int count)
{
    if (count == 0) return;
    Cache &c = cache();
    {
        std::lock_guard<std::mutex> guard(c.lock);
        c.held -= count;
    }
    c.freed.notify_all();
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
    const MailBatch *batch;
    int wanted;                // connections the batch could use at once
    int maximum;               // connections of all batches and the cache together
    std::vector<Parked> taken; // parked sessions handed to this batch, not yet on a slot
    std::vector<char> permit;  // per slot: it holds one of the batch's connections
    int fresh = 0;             // rights to connect no slot holds yet
    long long askedMs = -1;    // when the cache was last asked for more
};

namespace
{

// What the batch holds: sessions taken, rights to connect, and the slots' connections.
int holdings(const SmtpLease *lease)
{
    int held = (int)lease->taken.size() + lease->fresh;
    for (char slot : lease->permit)
        held += slot;
    return held;
}

// How many more the batch may take: up to its even share of the maximum among the batches
// open now. A batch that took every free connection would leave the others waiting, and a
// session carries its batch's messages back to back (one round trip each) where one connection
// a message costs two; the cache's lock is held.
int stillWanted(const Cache &c, const SmtpLease *lease)
{
    int open = std::max(1, c.leases);
    int share = std::max(1, (lease->maximum + open - 1) / open);
    return std::min(lease->wanted, share) - holdings(lease);
}

// Sorts the parked sessions: those for the batch (as many as it still wants) to the lease,
// stale ones to ending, the rest stay. A stale session's count goes to the lease while it
// wants more, else to *release once it is closed. The cache's lock is held.
void sortParked(Cache &c, SmtpLease *lease, std::vector<Parked> &ending, int *release)
{
    long long now = clockNowMs();
    int missing = stillWanted(c, lease);
    std::vector<Parked> kept;
    kept.reserve(c.parked.size());
    size_t before = ending.size();
    for (Parked &p : c.parked) {
        if (now - p.sinceMs >= c.idleMs || !stillQuiet(p.slot)) {
            ending.push_back(p);
        } else if (missing > 0 && forBatch(p.identity, lease->batch)) {
            lease->taken.push_back(p); // its connection stays counted, now as the batch's
            missing--;
        } else {
            kept.push_back(p);
        }
    }
    c.parked.swap(kept);
    int stale = (int)(ending.size() - before);
    int transferred = std::min(stale, std::max(0, missing));
    lease->fresh += transferred;
    *release += stale - transferred;
}

// Room for the rest the batch wants: sessions of other relays are closed, oldest first, their
// counts the lease's, rather than keep a batch waiting; room left within the maximum becomes
// rights to connect as well.
void leaseRoom(Cache &c, SmtpLease *lease, std::vector<Parked> &ending)
{
    int missing = stillWanted(c, lease);
    size_t evicted = 0;
    while (evicted < c.parked.size() && lease->maximum - c.held < missing) {
        ending.push_back(c.parked[evicted++]);
        lease->fresh++;
        missing--;
    }
    c.parked.erase(c.parked.begin(), c.parked.begin() + (long)evicted);
    int room = std::max(0, std::min(missing, lease->maximum - c.held));
    lease->fresh += room;
    c.held += room;
}

// Takes what the cache can give the batch now; the cache's lock is held.
void takeMore(Cache &c, SmtpLease *lease, std::vector<Parked> &ending, int *release)
{
    ending.reserve(ending.size() + c.parked.size());
    lease->taken.reserve(lease->taken.size() + c.parked.size());
    sortParked(c, lease, ending, release);
    leaseRoom(c, lease, ending);
}

SmtpLease *openLease(const MailBatch *batch, int wanted, int maximum)
{
    std::unique_ptr<SmtpLease> lease(new SmtpLease{batch, wanted, maximum, {}, {}, 0, -1});
    lease->permit.assign(static_cast<size_t>(wanted), 0);
    std::vector<Parked> ending;
    int release = 0;
    Cache &c = cache();
    {
        std::unique_lock<std::mutex> guard(c.lock);
        c.leases++;
        try {
            for (takeMore(c, lease.get(), ending, &release); holdings(lease.get()) == 0;
                 takeMore(c, lease.get(), ending, &release)) {
                // Every connection is another batch's; each ends within its own time limits.
                c.freed.wait_for(guard, std::chrono::milliseconds(kWaitRoundMs));
            }
        } catch (...) {
            c.leases--;
            throw;
        }
    }
    endSessions(ending, false);
    releaseClosed(release);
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
    conn->sessionsFault = 1;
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

SmtpLease *smtpLeaseOpen(const MailBatch *batch, int wanted, int maximum)
{
    if (batch == nullptr || wanted < 1 || maximum < 1) return nullptr;
    return noThrow<SmtpLease *>(nullptr, [&] { return openLease(batch, wanted, maximum); });
}

int smtpLeaseMayStart(SmtpLease *lease, int index)
{
    if (lease->permit[static_cast<size_t>(index)] || lease->fresh > 0 || !lease->taken.empty())
        return 1;
    // A batch that began with few connections takes more as other batches give theirs back;
    // its idle slots ask once a millisecond at most.
    long long now = clockNowMs();
    if (now == lease->askedMs) return 0;
    lease->askedMs = now;
    std::vector<Parked> ending;
    int release = 0;
    Cache &c = cache();
    bool ran = noThrowRan([&] {
        std::lock_guard<std::mutex> guard(c.lock);
        takeMore(c, lease, ending, &release);
    });
    endSessions(ending, false);
    releaseClosed(release);
    return ran && (lease->fresh > 0 || !lease->taken.empty());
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
        c.leases--;
        // Sessions taken but not used go back as they were; with no room to list them, they end.
        if (!noThrowRan([&] {
                c.parked.insert(c.parked.begin(), lease->taken.begin(), lease->taken.end());
            }))
            ending.swap(lease->taken);
    }
    c.freed.notify_all();
    int closed = (int)ending.size();
    endSessions(ending, false);
    releaseClosed(closed);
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
        }
        int closed = (int)ending.size();
        endSessions(ending, true);
        releaseClosed(closed);
    });
}

} // extern "C"
