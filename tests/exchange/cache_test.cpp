// cache_test.cpp - the answer cache: MD5 keys, eviction in storing order, DONTCACHE, method
// and encryption in the key, many executions in parallel threads; and the hash table under
// it: growth rule, removal from a chain, and the invariant checks that stop the process.
#include "query/cache.h"
#include "query/crypt.h"
#include "query/hashtable_internal.h"
#include "exchange_util.h"
#include "support/strops.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace exchangetest;
using peers::PeerConnection;
using peers::TcpPeer;

namespace
{

// The table stores void pointers, so small integers are turned into pointer values for keys and
// values. They are only compared, never dereferenced.
void *number(uintptr_t n)
{
    return reinterpret_cast<void *>(n);
}

std::string keyOf(const char *path, const char *host, int port, const char *params, int method,
                  int multipart)
{
    // The buffer is zeroed, with room for the terminator, so it converts to a std::string even if
    // nothing is written.
    char key[CACHE_KEY_LENGTH + 1] = {};
    EXPECT_EQ(responseCacheKey(path, host, port, params, method, multipart, key), 0);
    return key;
}

// Stores request "R<n>" with the given answer on a connection's cache.
void store(QueryObject *connection, int n, const std::string &answer)
{
    // Only the r=<n> parameter changes. Path, host, port, method and multipart stay fixed, so each
    // n is its own key.
    const std::string params = "&r=" + std::to_string(n);
    EXPECT_EQ(responseCacheStore(connection, "ACTION=Query", "h", 9000, params.c_str(), 0, 0,
                                 answer.c_str()),
              1);
}

// The answer stored for "R<n>", "<miss>" when none.
std::string find(QueryObject *connection, int n)
{
    const std::string params = "&r=" + std::to_string(n);
    char *answer = nullptr;
    // On a hit the cache hands out its own copy of the answer. The copy is taken here and then
    // freed.
    if (!responseCacheFind(connection, "ACTION=Query", "h", 9000, params.c_str(), 0, 0, 0, &answer))
        return "<miss>";
    std::string copy(answer);
    std::free(answer);
    return copy;
}

// A search server that answers each request with its request line inside the action element,
// so a test can tell which request an answer belongs to and whether it came from the server.
void echoRequestLine(PeerConnection &connection)
{
    // When no complete request arrives, the peer closes without answering.
    if (!connection.readHttpRequest()) return;
    const std::string request = connection.received();
    // Only the request line, up to its first CRLF, is echoed.
    const std::string line = request.substr(0, request.find("\r\n"));
    std::string escaped;
    // '&' is escaped as &amp; so the XML parser returns the literal request line inside the action
    // element.
    for (char c : line)
        escaped += c == '&' ? std::string("&amp;") : std::string(1, c);
    // connection.index() numbers the accepted connections. A repeated "#0" therefore means the
    // answer came from the cache, not from a new server round trip.
    connection.send(httpAnswer("<quilresponse><action>" + escaped + " #" +
                               std::to_string(connection.index()) +
                               "</action><response>SUCCESS</response></quilresponse>"));
    connection.close();
}

std::string action(QueryObject *connection, QueryObject *command)
{
    Object tree;
    // A failed execution maps to "<failed>", a value no expected request line can equal.
    if (execute(connection, command, &tree) != 0) return "<failed>";
    return nodeValue(tree.get(), "action");
}

} // namespace

TEST(CacheKey, IsTheMd5OfTheJoinedRequest)
{
    // Expected digests computed with Python's hashlib.
    EXPECT_EQ(keyOf("ACTION=Query", "h", 9000, "&a=1", 1, 0), "b51fd7cbb28a36e1e5e0ce6d3478819b");
    EXPECT_EQ(keyOf("", "", 0, "", 0, 0), "762369071671d5efbc8c302824221882");
    // The method is part of the key: GET (0) and POST (1) on the same request produce different
    // digests.
    EXPECT_NE(keyOf("ACTION=Query", "h", 9000, "&a=1", 0, 0),
              keyOf("ACTION=Query", "h", 9000, "&a=1", 1, 0));
    char key[CACHE_KEY_LENGTH + 1];
    // A null path fails with -1.
    EXPECT_EQ(responseCacheKey(nullptr, "h", 1, "", 0, 0, key), -1);
}

TEST(ResponseCache, EvictsInStoringOrder)
{
    {
        // Capacity 2. Storing a third request pushes out the one stored first.
        SCOPED_TRACE("R1 R2 R3: R1 goes");
        Object connection = makeConnection(9000);
        ASSERT_EQ(responseCacheAttach(connection.get(), 2), 1);
        store(connection.get(), 1, "a1");
        store(connection.get(), 2, "a2");
        store(connection.get(), 3, "a3");
        EXPECT_EQ(find(connection.get(), 1), "<miss>");
        EXPECT_EQ(find(connection.get(), 2), "a2");
        EXPECT_EQ(find(connection.get(), 3), "a3");
        EXPECT_EQ(responseCacheCount(connection.get()), 2);
    }
    {
        // The lookup of R1 does not move it, so R3 still evicts R1. Eviction follows storing
        // order, not use.
        SCOPED_TRACE("a lookup does not refresh");
        Object connection = makeConnection(9000);
        responseCacheAttach(connection.get(), 2);
        store(connection.get(), 1, "a1");
        store(connection.get(), 2, "a2");
        EXPECT_EQ(find(connection.get(), 1), "a1");
        store(connection.get(), 3, "a3");
        EXPECT_EQ(find(connection.get(), 1), "<miss>");
        EXPECT_EQ(find(connection.get(), 2), "a2");
    }
    {
        // Storing R1 again replaces its answer and makes it the newest entry, so R3 evicts R2
        // instead.
        SCOPED_TRACE("storing again refreshes and replaces");
        Object connection = makeConnection(9000);
        responseCacheAttach(connection.get(), 2);
        store(connection.get(), 1, "a1");
        store(connection.get(), 2, "a2");
        store(connection.get(), 1, "new");
        store(connection.get(), 3, "a3");
        EXPECT_EQ(find(connection.get(), 2), "<miss>");
        EXPECT_EQ(find(connection.get(), 1), "new");
        EXPECT_EQ(find(connection.get(), 3), "a3");
        EXPECT_EQ(responseCacheCount(connection.get()), 2);
    }
}

TEST(ResponseCache, AttachesOnceAndOnlyWithAPositiveSize)
{
    Object connection = makeConnection(9000);
    // A size of zero or less is refused. Without a cache, store returns 0.
    EXPECT_EQ(responseCacheAttach(connection.get(), 0), 0);
    EXPECT_EQ(responseCacheAttach(connection.get(), -3), 0);
    EXPECT_EQ(responseCacheStore(connection.get(), "p", "h", 1, "", 0, 0, "x"), 0);
    EXPECT_EQ(responseCacheAttach(connection.get(), 1), 1);
    ResponseCache *first = connection->cache;
    // A second attach keeps the first cache and its capacity of 1, which is why storing R2 leaves
    // only one entry.
    EXPECT_EQ(responseCacheAttach(connection.get(), 50), 1);
    EXPECT_EQ(connection->cache, first);
    store(connection.get(), 1, "a1");
    store(connection.get(), 2, "a2");
    EXPECT_EQ(responseCacheCount(connection.get()), 1); // capacity stays 1
    // Freeing detaches the cache and clears the pointer. Freeing for a null connection returns -1.
    EXPECT_EQ(responseCacheFree(connection.get()), 0);
    EXPECT_EQ(connection->cache, nullptr);
    EXPECT_EQ(responseCacheFree(nullptr), -1);
}

TEST(ResponseCache, ExecutionsHitMissAndEvict)
{
    TcpPeer server(echoRequestLine);
    // The cache size comes from the connection's "NQIO CACHE SIZE" option.
    Object connection = makeConnection(server.port(), {{"NQIO CACHE SIZE", "2"}});
    auto command = [](const char *r) { return makeCommand({{"NQIO COMMAND", "Query"}, {"r", r}}); };
    Object r1 = command("1"), r2 = command("2"), r3 = command("3");
    // Trace: R1 misses (#0), R1 hits (still #0, one accept). R2 and R3 miss (#1, #2), and storing
    // R3 evicts R1, so R1 misses again (#3), for four accepts.
    EXPECT_EQ(action(connection.get(), r1.get()), "GET /ACTION=Query&r=1 HTTP/1.0 #0");
    EXPECT_EQ(action(connection.get(), r1.get()), "GET /ACTION=Query&r=1 HTTP/1.0 #0");
    EXPECT_EQ(server.accepted(), 1);
    EXPECT_EQ(action(connection.get(), r2.get()), "GET /ACTION=Query&r=2 HTTP/1.0 #1");
    EXPECT_EQ(action(connection.get(), r3.get()), "GET /ACTION=Query&r=3 HTTP/1.0 #2");
    EXPECT_EQ(action(connection.get(), r1.get()), "GET /ACTION=Query&r=1 HTTP/1.0 #3");
    EXPECT_EQ(server.accepted(), 4);
}

TEST(ResponseCache, DontCacheNeitherReadsNorWrites)
{
    TcpPeer server(echoRequestLine);
    Object connection = makeConnection(server.port(), {{"NQIO CACHE SIZE", "4"}});
    Object cached = makeCommand({{"NQIO COMMAND", "Query"}, {"a", "1"}});
    Object bypass =
        makeCommand({{"NQIO COMMAND", "Query"}, {"a", "1"}, {"NQIO DONTCACHE", "true"}});
    EXPECT_EQ(action(connection.get(), cached.get()), "GET /ACTION=Query&a=1 HTTP/1.0 #0");
    // The DONTCACHE request goes to the server (#1) and does not overwrite the cached #0 answer,
    // so the cache still holds one entry.
    EXPECT_EQ(action(connection.get(), bypass.get()), "GET /ACTION=Query&a=1 HTTP/1.0 #1");
    EXPECT_EQ(action(connection.get(), cached.get()), "GET /ACTION=Query&a=1 HTTP/1.0 #0");
    EXPECT_EQ(server.accepted(), 2);
    EXPECT_EQ(responseCacheCount(connection.get()), 1);
}

TEST(ResponseCache, GetAndPostAreDifferentKeys)
{
    TcpPeer server(echoRequestLine);
    Object connection = makeConnection(server.port(), {{"NQIO CACHE SIZE", "4"}});
    Object get = makeCommand({{"NQIO COMMAND", "Query"}, {"a", "1"}});
    Object post = makeCommand({{"NQIO COMMAND", "Query"}, {"a", "1"}, {"NQIO METHOD", "1"}});
    EXPECT_EQ(action(connection.get(), get.get()), "GET /ACTION=Query&a=1 HTTP/1.0 #0");
    // POST sends its parameters in the body, so the request line has none and uses HTTP/1.1. Each
    // method is served from its own cache entry afterwards.
    EXPECT_EQ(action(connection.get(), post.get()), "POST /ACTION=Query HTTP/1.1 #1");
    EXPECT_EQ(action(connection.get(), get.get()), "GET /ACTION=Query&a=1 HTTP/1.0 #0");
    EXPECT_EQ(action(connection.get(), post.get()), "POST /ACTION=Query HTTP/1.1 #1");
    EXPECT_EQ(server.accepted(), 2);
}

TEST(ResponseCache, ParallelExecutionsOnSeparateConnections)
{
    TcpPeer server(echoRequestLine);
    // Each thread uses its own connection and cache. Only the echo server and the wrong counter
    // are shared.
    constexpr int threads = 6, rounds = 8;
    std::atomic<int> wrong{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            Object connection = makeConnection(server.port(), {{"NQIO CACHE SIZE", "2"}});
            std::string previous;
            for (int i = 0; i < rounds; ++i) {
                // Each request twice in a row (a miss, then a hit), three requests rotating
                // through two places (evictions).
                const std::string value = std::to_string(t) + "x" + std::to_string(i / 2 % 3);
                Object command = makeCommand({{"NQIO COMMAND", "Query"}, {"v", value}});
                const std::string got = action(connection.get(), command.get());
                // The answer must echo this thread's own value, which catches answers crossing
                // between threads.
                if (got.rfind("GET /ACTION=Query&v=" + value + " HTTP/1.0 #", 0) != 0) ++wrong;
                // Odd rounds repeat the previous request and must get the identical cached answer,
                // including its "#n".
                if (i % 2 == 1 && got != previous) ++wrong;
                previous = got;
            }
        });
    }
    for (auto &worker : workers)
        worker.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(server.accepted(), threads * rounds / 2);
}

TEST(ResponseCache, EncryptedCommandIsKeyedByItsEncryptedForm)
{
    // The four words match the NQIO SECKEY options given to the connection below, so the server
    // side encrypts with the client's key.
    const QueryKey key{{11, 22, 33, 44}};
    auto encryptedAnswer = [&](PeerConnection &connection) {
        if (!connection.readHttpRequest()) return;
        char *header = nullptr, *data = nullptr;
        // The header and the data are encrypted and URL-escaped separately, the form the client
        // expects inside the two encrypted elements.
        queryEncrypt(&key, "<action>QUERY</action><response>SUCCESS</response>", &header);
        queryEncrypt(&key, "<n>7</n>", &data);
        Text escapedHeader(urlEncode(header)), escapedData(urlEncode(data));
        std::free(header);
        std::free(data);
        connection.send(
            httpAnswer(std::string("<quilresponse><quil:encryptedheader>") + escapedHeader.get() +
                       "</quil:encryptedheader><responsedata><quil:encrypteddata>" +
                       escapedData.get() + "</quil:encrypteddata></responsedata></quilresponse>"));
        connection.close();
    };
    TcpPeer server(encryptedAnswer);
    Object connection = makeConnection(server.port(), {{"NQIO CACHE SIZE", "2"},
                                                       {"NQIO ENCRYPTION", "true"},
                                                       {"NQIO SECKEY1", "11"},
                                                       {"NQIO SECKEY2", "22"},
                                                       {"NQIO SECKEY3", "33"},
                                                       {"NQIO SECKEY4", "44"}});
    Object command = makeCommand({{"NQIO COMMAND", "Query"}, {"NQIO METHOD", "true"}, {"a", "1"}});
    Object tree;
    ASSERT_EQ(execute(connection.get(), command.get(), &tree), 0);
    EXPECT_EQ(nodeValue(tree.get(), "n"), "7");
    tree.reset();
    ASSERT_EQ(execute(connection.get(), command.get(), &tree), 0);
    EXPECT_EQ(nodeValue(tree.get(), "n"), "7");
    // The second execution was served from the cache.
    EXPECT_EQ(server.accepted(), 1);

    char *framed = nullptr;
    // Rebuilds the cache key of the encrypted POST: path ACTION=ENCRYPTED, the real host and port,
    // and DATA=<escaped frame>. It hits only because encrypting the same text with the same key
    // gives the same frame.
    ASSERT_EQ(queryEncrypt(&key, "ACTION=Query&a=1", &framed), 0);
    Text escaped(urlEncode(framed));
    std::free(framed);
    const std::string params = std::string("DATA=") + escaped.get();
    char *stored = nullptr;
    ASSERT_EQ(responseCacheFind(connection.get(), "ACTION=ENCRYPTED", "127.0.0.1", server.port(),
                                params.c_str(), 1, 0, 0, &stored),
              1);
    Text storedOwner(stored);
    // The cache holds the decrypted answer, rebuilt with the plain header elements and the data in
    // place of the encrypted ones.
    EXPECT_EQ(std::string(stored), "<quilresponse><action>QUERY</action><response>SUCCESS"
                                   "</response><responsedata><n>7</n></responsedata>"
                                   "</quilresponse>");
}

TEST(HashTable, GrowsToTwiceAndOneWhenTheLoadPassesFive)
{
    HashTable *table = hashTableCreate(1, nullptr, nullptr);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->maxSize, HASH_UNLIMITED);
    // Growth is checked after each insert against a load of count / table_size.
    EXPECT_FLOAT_EQ(table->max_load_factor, 5.0f);
    struct Step {
        uintptr_t count;
        uint32_t size;
    };
    // One bucket grows when the sixth entry makes the load 6 > 5, and the size becomes 2n + 1. So
    // 1 becomes 3 at 6 entries, 3 becomes 7 at 16 (16 / 3 is about 5.33), and 7 becomes 15 at 36.
    // At 76 the size becomes 31, because 75 / 15 is exactly 5 and does not grow.
    const Step steps[] = {{5, 1}, {6, 3}, {15, 3}, {16, 7}, {35, 7}, {36, 15}, {76, 31}};
    uintptr_t inserted = 0;
    for (const Step &step : steps) {
        while (inserted < step.count) {
            ++inserted;
            ASSERT_EQ(hashTableInsert(table, number(inserted), number(inserted * 10)), 0);
        }
        EXPECT_EQ(table->table_size, step.size) << "after " << step.count;
        EXPECT_FLOAT_EQ(table->load_factor, float(step.count) / float(step.size));
    }
    for (uintptr_t k = 1; k <= inserted; ++k)
        EXPECT_EQ(hashTableFind(table, number(k)), number(k * 10));
    // A duplicate key is refused with -1, and the stored value stays 30.
    EXPECT_EQ(hashTableInsert(table, number(3), number(0)), -1);
    EXPECT_EQ(hashTableFind(table, number(3)), number(30));
    hashTableFree(table);

    HashTable *texts = hashTableCreate(0, hashTextCompare, hashTextHash);
    // Asking for 0 buckets gives 11.
    EXPECT_EQ(texts->table_size, 11u);
    hashTableFree(texts);
}

TEST(HashTable, RemovesFromAnyPlaceInAChain)
{
    HashTable *table = hashTableCreate(11, nullptr, nullptr); // 1, 12, 23 share a bucket
    // Each new entry becomes the head of its chain, which is why 23, inserted last among 1, 12 and
    // 23, is the head.
    for (uintptr_t k : {1, 12, 23, 2})
        ASSERT_EQ(hashTableInsert(table, number(k), number(k)), 0);
    EXPECT_EQ(hashTableRemove(table, number(12)), number(12)); // middle of the chain
    // Removing an absent key returns null.
    EXPECT_EQ(hashTableRemove(table, number(12)), nullptr);
    EXPECT_EQ(hashTableRemove(table, number(23)), number(23)); // head
    EXPECT_EQ(hashTableFind(table, number(1)), number(1));
    EXPECT_EQ(hashTableFind(table, number(2)), number(2));
    EXPECT_EQ(table->count, 2u);
    EXPECT_FLOAT_EQ(table->load_factor, 2.0f / 11.0f);
    // Removal never shrinks the table.
    EXPECT_EQ(table->table_size, 11u);
    EXPECT_EQ(hashTableFind(nullptr, number(1)), nullptr);
    // A null table is tolerated: find gives null, insert gives -1 and free does nothing.
    EXPECT_EQ(hashTableInsert(nullptr, number(1), nullptr), -1);
    hashTableFree(table);
    hashTableFree(nullptr);

    EXPECT_EQ(hashTextHash("a"), 97u);
    // The expected values pin the hash: "a" is its character code 97, and "ab" xors 97 with 97
    // shifted left by six plus 98.
    EXPECT_EQ(hashTextHash("ab"), 97u ^ ((97u << 6) + 98u));
}

TEST(HashTableDeathTest, InvariantChecksStopTheProcess)
{
    // The threadsafe style runs each death statement in a freshly started copy of the test binary.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    HashTable *table = hashTableCreate(1, nullptr, nullptr);
    uint32_t slot = 0;
    HashEntry *previous = nullptr;
    // The expected messages are regular expressions. Each null argument of hashTableLocate stops
    // the process with its own check.
    EXPECT_DEATH(hashTableLocate(nullptr, number(1), &slot, &previous),
                 "ASSERT_a failed: ht != NULL\n");
    EXPECT_DEATH(hashTableLocate(table, nullptr, &slot, &previous),
                 "ASSERT_a failed: key != NULL\n");
    EXPECT_DEATH(hashTableLocate(table, number(1), nullptr, &previous),
                 "ASSERT_a failed: hcode != NULL\n");
    EXPECT_DEATH(hashTableLocate(table, number(1), &slot, nullptr),
                 "ASSERT_a failed: prevb != NULL\n");
    // Growing a table whose load has not passed the maximum is itself a failed check. The
    // parentheses are escaped for the regular expression.
    EXPECT_DEATH(hashTableGrow(table), "ASSERT_a failed: _HT_SHOULD_GROW\\( ht \\)\n");
    // Capped at two buckets, sixteen entries still overload the table after the last growth.
    table->maxSize = 2;
    for (uintptr_t k = 1; k <= 16; ++k)
        ASSERT_EQ(hashTableInsert(table, number(k), nullptr), 0);
    EXPECT_EQ(table->table_size, 2u);
    table->maxSize = 3;
    // With the cap raised to 3, growth is allowed but leaves 16 / 3, about 5.33, which is not
    // below 5, so the check after growth stops the process.
    EXPECT_DEATH(hashTableGrow(table),
                 "ASSERT_a failed: ht -> load_factor < ht -> max_load_factor\n");
    hashTableFree(table);
}
