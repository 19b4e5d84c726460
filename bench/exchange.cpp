// A cached answer must be served at least 100x faster than the same query over loopback, and
// encrypting plus decrypting 1 MB must cost at most 3x zlib's compress plus uncompress of the
// same text: compare Serve/cached:1 with Serve/cached:0 (Execute adds the parse both paths
// share), and Crypt with Zlib.
#include "query/cache.h"
#include "query/crypt.h"
#include "query/exchange.h"
#include "query/query.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>

namespace
{

// The whole reply, status line and headers included, that the loopback server writes to every
// connection; Serve strips the head at the first blank line and stores only the XML body in the
// cache, so both paths hand back the same text.
const std::string answerText =
    "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n\r\n"
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><quilresponse><action>QUERY</action>"
    "<response>SUCCESS</response><responsedata><quil:numhits>1</quil:numhits><quil:hit>"
    "<quil:reference>agent-1</quil:reference><quil:weight>88</quil:weight></quil:hit>"
    "</responsedata></quilresponse>";

// A loopback search server answering every request with the same answer, until stopped.
class LoopbackServer
{
  public:
    // Binding to port 0 lets the kernel pick a free loopback port, which getsockname then reads
    // back into address. If any of bind, listen or getsockname fails, the constructor returns
    // early: port_ stays 0 and no serving thread is started.
    LoopbackServer()
    {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(listener_, reinterpret_cast<sockaddr *>(&address), length) != 0 ||
            listen(listener_, 64) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            return;
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // shutdown on the listening socket makes an accept blocked in serve return with an error, so
    // the loop gets to test stopping_ again; join is guarded because the thread never started when
    // the constructor returned early.
    ~LoopbackServer()
    {
        stopping_ = true;
        shutdown(listener_, SHUT_RDWR);
        close(listener_);
        if (thread_.joinable()) thread_.join();
    }
    int port() const { return port_; }

  private:
    // Reads each request only until the blank line that ends its head, ignores any body, writes
    // the fixed reply once and closes, so every exchange uses a fresh connection.
    void serve()
    {
        while (!stopping_) {
            int client = accept(listener_, nullptr, nullptr);
            // A failed accept, including the one caused by shutdown in the destructor, goes back
            // to the stopping_ test rather than serving.
            if (client < 0) continue;
            std::string request;
            char buffer[4096];
            ssize_t n;
            while (request.find("\r\n\r\n") == std::string::npos &&
                   (n = read(client, buffer, sizeof buffer)) > 0)
                request.append(buffer, static_cast<size_t>(n));
            (void)!write(client, answerText.data(), answerText.size());
            close(client);
        }
    }
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

void Execute(benchmark::State &state)
{
    // Static, so one server and port are shared by both the cached:0 and cached:1 runs and live
    // until the program exits.
    static LoopbackServer server;
    const bool cached = state.range(0) != 0;
    QueryObject *connection = nullptr, *command = nullptr;
    queryObjectCreate(QUERY_CONNECTION, &connection);
    querySetString(connection, "NQIO HOST", "127.0.0.1");
    querySetLong(connection, "NQIO PORT", server.port());
    querySetLong(connection, "NQIO RETRIES", 1);
    // This cache size is the only setting that differs between the cached:1 and cached:0 runs;
    // everything else in the connection and command is identical.
    if (cached) querySetLong(connection, "NQIO CACHE SIZE", 16);
    queryObjectCreate(QUERY_COMMAND, &command);
    querySetString(command, "NQIO COMMAND", "Query");
    querySetBool(command, "NQIO METHOD", 1);
    querySetString(command, "MaxResults", "5000");
    querySetString(command, "Text", "red cars and fast boats");
    for (auto _ : state) {
        QueryObject *tree = nullptr;
        // A non-zero result marks the run as failed but the loop goes on; the tree is freed either
        // way, and freeing a null tree pointer is expected to be harmless.
        if (queryExecute(connection, command, &tree) != 0) state.SkipWithError("execute failed");
        queryObjectFree(&tree);
    }
    queryObjectFree(&command);
    queryObjectFree(&connection);
}
BENCHMARK(Execute)->ArgName("cached")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The serving step alone, without the parse both paths share: one attempt over loopback
// against one cache lookup of the same request.
void Serve(benchmark::State &state)
{
    static LoopbackServer server;
    const bool cached = state.range(0) != 0;
    QueryObject *connection = nullptr;
    queryObjectCreate(QUERY_CONNECTION, &connection);
    // The cache is attached to the connection in both runs; only cached:1 reads from it.
    responseCacheAttach(connection, 16);
    const char *path = "ACTION=Query", *params = "&MaxResults=5000&Text=red%20cars";
    const std::string body = answerText.substr(answerText.find("\r\n\r\n") + 4);
    // The request is stored under the same path, host, port, parameters and trailing arguments
    // that responseCacheFind passes below; changing any of them on one side only turns every
    // lookup into a miss.
    responseCacheStore(connection, path, "127.0.0.1", server.port(), params, 1, 0, body.c_str());
    for (auto _ : state) {
        char *answer = nullptr;
        if (cached) {
            if (!responseCacheFind(connection, path, "127.0.0.1", server.port(), params, 1, 0, 0,
                                   &answer))
                state.SkipWithError("miss");
        } else {
            answer = querySendOnce("127.0.0.1", server.port(), path, params, 1, 0, 1, 0, nullptr,
                                   nullptr, nullptr);
            if (!answer) state.SkipWithError("no answer");
        }
        free(answer);
    }
    queryObjectFree(&connection);
}
BENCHMARK(Serve)->ArgName("cached")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The MD5 key of the same request alone: the share of a cached lookup that the key costs.
void CacheKey(benchmark::State &state)
{
    // One extra byte beyond CACHE_KEY_LENGTH for the terminating NUL.
    char key[CACHE_KEY_LENGTH + 1];
    for (auto _ : state) {
        // Port 9000 is only an input to the key; no connection is made here.
        if (responseCacheKey("ACTION=Query", "127.0.0.1", 9000, "&MaxResults=5000&Text=red%20cars",
                             1, 0, key) != 0)
            state.SkipWithError("no key");
        benchmark::DoNotOptimize(key);
    }
}
BENCHMARK(CacheKey)->Unit(benchmark::kMicrosecond);

// About 1 MB of answer-like text: records with words and numbers from a fixed vocabulary.
const std::string &megabyte()
{
    // Built once on first call and then reused by both Crypt and Zlib, so both compress and
    // encrypt the same bytes.
    static const std::string text = [] {
        const char *words[] = {"alert",  "profile", "document", "weight",  "reference",
                               "market", "energy",  "report",   "quarter", "river"};
        // A fixed seed gives the same text on every run, so results compare across runs.
        std::mt19937 random(3);
        std::string out;
        // Stops at the first record that reaches 1 << 20 = 1,048,576 bytes, so the text overshoots
        // a megabyte by less than one record of about a hundred bytes.
        while (out.size() < (1u << 20)) {
            out += "<quil:hit><quil:reference>";
            out += words[random() % 10];
            out += std::to_string(random() % 100000);
            out += "</quil:reference><quil:weight>" + std::to_string(random() % 100) +
                   "</quil:weight></quil:hit>\n";
        }
        return out;
    }();
    return text;
}

void Crypt(benchmark::State &state)
{
    const QueryKey key{{1, 2, 3, 4}};
    const std::string &text = megabyte();
    for (auto _ : state) {
        char *framed = nullptr, *plain = nullptr;
        if (queryEncrypt(&key, text.c_str(), &framed) != 0 ||
            queryDecrypt(&key, framed, &plain) != 0)
            state.SkipWithError("round trip failed");
        benchmark::DoNotOptimize(plain);
        // Both buffers are freed each iteration, so allocation is part of the measured cost.
        free(framed);
        free(plain);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(Crypt)->Unit(benchmark::kMillisecond);

void Zlib(benchmark::State &state)
{
    const std::string &text = megabyte();
    // compressBound gives the worst-case compressed size, so compress cannot run out of room; the
    // restore buffer is exactly the text's length.
    std::string compressed(compressBound(text.size()), '\0');
    std::string restored(text.size(), '\0');
    for (auto _ : state) {
        // Reset each iteration because compress and uncompress overwrite these with the lengths
        // they actually produced.
        uLongf size = compressed.size(), back = restored.size();
        if (compress(reinterpret_cast<Bytef *>(compressed.data()), &size,
                     reinterpret_cast<const Bytef *>(text.data()), text.size()) != Z_OK ||
            uncompress(reinterpret_cast<Bytef *>(restored.data()), &back,
                       reinterpret_cast<const Bytef *>(compressed.data()), size) != Z_OK)
            state.SkipWithError("zlib failed");
        benchmark::DoNotOptimize(restored.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(Zlib)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
