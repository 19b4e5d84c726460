// net_http.cpp - the request engine and the socket layer side by side with libcurl on the same
// loopback server in the same run: fresh-connection POST exchanges answered with 2 KB, and one
// 200 MB answer received whole (against the curl command writing to /dev/null). Two bare receive
// loops show what bounds the socket layer: one with the layer's own 6193-byte receive buffer,
// 4096-byte reads and a poll before each, one with the same reads on the kernel's default
// buffer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <curl/curl.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "http/http.h"
#include "net/net.h"

namespace
{

// Each benchmark iteration makes this many exchanges, and items processed counts exchanges, not
// iterations.
constexpr int exchangesPerRound = 2000;
// 200 << 20 = 209,715,200 bytes of body.
constexpr size_t bigAnswer = size_t{200} << 20;

// A loopback server answering every connection with the same bytes after reading the request
// (head and Content-Length body), then closing.
class Server
{
  public:
    explicit Server(std::string answer) : answer_(std::move(answer))
    {
        listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        // SO_REUSEADDR lets a new server bind quickly while earlier benchmarks' connections are
        // still in TIME_WAIT.
        setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (bind(listen_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
            listen(listen_, 256) != 0 ||
            getsockname(listen_, reinterpret_cast<sockaddr *>(&address), &size) != 0) {
            // Any failure aborts the whole program, since no benchmark can run without the server.
            abort();
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~Server()
    {
        stop_ = true;
        thread_.join();
        close(listen_);
    }
    int port() const { return port_; }

  private:
    void run()
    {
        std::string request;
        char piece[16384];
        // Polling with a 100 ms timeout instead of blocking in accept lets the loop test stop_ at
        // least that often, which is what lets the destructor's join return.
        while (!stop_) {
            pollfd entry{listen_, POLLIN, 0};
            if (poll(&entry, 1, 100) <= 0) {
                continue;
            }
            int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                continue;
            }
            request.clear();
            size_t end = std::string::npos;
            size_t total = 0;
            for (;;) {
                ssize_t n = recv(fd, piece, sizeof piece, 0);
                if (n <= 0) {
                    break;
                }
                request.append(piece, static_cast<size_t>(n));
                // The head's length is fixed once, at the first blank line. Content-Length is
                // taken only if found before that point; 16 is the length of "Content-Length: ".
                // For example, a head ending at offset 150 with Content-Length 66 gives total 150
                // + 4 + 66 = 220 bytes.
                if (end == std::string::npos &&
                    (end = request.find("\r\n\r\n")) != std::string::npos) {
                    size_t at = request.find("Content-Length: ");
                    if (at == std::string::npos) {
                        at = request.find("content-length: ");
                    }
                    total = end + 4 +
                            (at != std::string::npos && at < end
                                 ? strtoul(request.c_str() + at + 16, nullptr, 10)
                                 : 0);
                }
                // Stops reading once head and body are complete, or earlier when the client closes
                // or recv fails.
                if (end != std::string::npos && request.size() >= total) {
                    break;
                }
            }
            size_t done = 0;
            while (done < answer_.size()) {
                // Sends at most 1 MB per call. MSG_NOSIGNAL turns a client that has gone away into
                // an error return instead of SIGPIPE ending the process.
                ssize_t n = send(fd, answer_.data() + done,
                                 std::min<size_t>(answer_.size() - done, 1 << 20), MSG_NOSIGNAL);
                if (n <= 0) {
                    break;
                }
                done += static_cast<size_t>(n);
            }
            // The half-close tells the client the answer is complete, which matters most for the
            // 200 MB answer that is read until the server closes.
            shutdown(fd, SHUT_WR);
            close(fd);
        }
    }
    std::string answer_;
    int listen_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

std::string smallAnswer()
{
    // Content-Length 2048 matches the 2048-byte body exactly; both benchmarks check that exactly
    // 2048 bytes came back.
    return "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: 2048\r\n"
           "Connection: close\r\n\r\n" +
           std::string(2048, 'a');
}

const char *const queryBody = "&MaxResults=5000&Print=All&DatabaseMatch=Agent&Text=alert%20bench";

void BM_EnginePost(benchmark::State &state)
{
    Server server(smallAnswer());
    for (auto _ : state) {
        for (int i = 0; i < exchangesPerRound; ++i) {
            HttpRequest *request = nullptr;
            // A new request is built and freed for every exchange, so each one opens its own
            // connection like the curl side forced below.
            httpRequestCreate(&request);
            httpSetServer(request, "127.0.0.1", server.port());
            httpSetPath(request, "/ACTION=Query");
            httpSetMethod(request, "POST");
            httpSetVersion(request, "HTTP/1.1");
            httpSetContentType(request, "text/html");
            httpSetBody(request, queryBody);
            int status = 0;
            char *head = nullptr;
            char *body = nullptr;
            int length = 0;
            if (httpRequestSend(request, &status, &head, &body, &length) != 0 || length != 2048) {
                state.SkipWithError("exchange failed");
            }
            free(head);
            free(body);
            httpRequestFree(&request);
        }
    }
    state.SetItemsProcessed(state.iterations() * exchangesPerRound);
}

size_t discardBody(char *, size_t size, size_t count, void *context)
{
    *static_cast<size_t *>(context) += size * count;
    // Returning the full size tells libcurl every byte was consumed; any other value makes it
    // abort the transfer.
    return size * count;
}

void BM_CurlEasyPost(benchmark::State &state)
{
    Server server(smallAnswer());
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/ACTION=Query";
    for (auto _ : state) {
        for (int i = 0; i < exchangesPerRound; ++i) {
            CURL *curl = curl_easy_init();
            size_t received = 0;
            curl_slist *headers = curl_slist_append(nullptr, "Content-type: text/html");
            curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, queryBody);
            curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
            // FRESH_CONNECT and FORBID_REUSE make curl open and close a connection per exchange,
            // matching the engine; NOSIGNAL keeps libcurl from using signals.
            curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
            curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
            curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
            curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discardBody);
            curl_easy_setopt(curl, CURLOPT_WRITEDATA, &received);
            if (curl_easy_perform(curl) != CURLE_OK || received != 2048) {
                state.SkipWithError("curl failed");
            }
            curl_slist_free_all(headers);
            curl_easy_cleanup(curl);
        }
    }
    state.SetItemsProcessed(state.iterations() * exchangesPerRound);
}

std::string bigHttpAnswer()
{
    std::string answer =
        "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(bigAnswer) + "\r\n\r\n";
    // The answer, head included, is about 200 MB and is built once per benchmark, before its timed
    // loop.
    answer.append(bigAnswer, 'b');
    return answer;
}

void BM_NetReceiveAll200MB(benchmark::State &state)
{
    Server server(bigHttpAnswer());
    const char request[] = "GET / HTTP/1.0\r\n\r\n";
    for (auto _ : state) {
        char *answer = nullptr;
        int length = 0;
        if (netExchange("127.0.0.1", server.port(), 60, request, sizeof request - 1, &answer,
                        &length) != 0 ||
            static_cast<size_t>(length) < bigAnswer) {
            state.SkipWithError("receive failed");
        }
        free(answer);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bigAnswer));
}

size_t keepBody(char *data, size_t size, size_t count, void *context)
{
    static_cast<std::string *>(context)->append(data, size * count);
    return size * count;
}

// The same section as netReceiveAll's: one exchange whose whole answer ends up in memory.
void BM_CurlEasy200MB(benchmark::State &state)
{
    Server server(bigHttpAnswer());
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
    for (auto _ : state) {
        std::string body;
        CURL *curl = curl_easy_init();
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, keepBody);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
        // libcurl passes only the body to keepBody by default; the check allows the body to fall
        // short of bigAnswer by up to 1024 bytes.
        if (curl_easy_perform(curl) != CURLE_OK || body.size() + 1024 < bigAnswer) {
            state.SkipWithError("curl failed");
        }
        curl_easy_cleanup(curl);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bigAnswer));
}

void BM_CurlCommand200MB(benchmark::State &state)
{
    Server server(bigHttpAnswer());
    const std::string command =
        "curl -s -o /dev/null http://127.0.0.1:" + std::to_string(server.port()) + "/";
    for (auto _ : state) {
        // Each run starts a new curl process, so process start-up is inside the measured time.
        if (system(command.c_str()) != 0) {
            state.SkipWithError("curl command failed");
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bigAnswer));
}

// A receive loop without the socket layer: connect, send the request, then poll and read at
// most 4096 bytes at a time into a doubling buffer until the server closes. receiveBuffer 0
// keeps the kernel's default socket receive buffer.
void bareReceive(benchmark::State &state, int port, int receiveBuffer)
{
    const char request[] = "GET / HTTP/1.0\r\n\r\n";
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Set before connect so the size is in effect for the connection from the start; Linux doubles
    // the value given.
    if (receiveBuffer > 0) {
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        send(fd, request, sizeof request - 1, MSG_NOSIGNAL) != sizeof request - 1) {
        close(fd);
        state.SkipWithError("connect failed");
        return;
    }
    size_t capacity = 64, length = 0;
    char *buffer = static_cast<char *>(malloc(capacity));
    for (;;) {
        pollfd entry{fd, POLLIN, 0};
        // A read-ready wait of up to 60 seconds before each recv; a timeout ends the loop like a
        // close does.
        if (poll(&entry, 1, 60000) <= 0) {
            break;
        }
        // Keeps room for one 4096-byte read plus a byte. Starting from 64: at length 0, 4097 > 64
        // gives capacity 8192; at length 4096, 8193 > 8192 gives 16384, so capacity roughly
        // doubles as the answer grows.
        if (length + 4096 + 1 > capacity) {
            capacity = (length + 4096) * 2;
            buffer = static_cast<char *>(realloc(buffer, capacity));
        }
        ssize_t n = recv(fd, buffer + length, 4096, 0);
        if (n <= 0) {
            break;
        }
        length += static_cast<size_t>(n);
    }
    close(fd);
    free(buffer);
    // length includes the HTTP head as well as the body, so a complete answer is always at least
    // bigAnswer.
    if (length < bigAnswer) {
        state.SkipWithError("receive failed");
    }
}

void BM_BareLoop6193Buffer200MB(benchmark::State &state)
{
    Server server(bigHttpAnswer());
    for (auto _ : state) {
        // 6193 is the receive buffer size this benchmark attributes to the socket layer, so this
        // loop isolates the buffer's effect from the layer's own code.
        bareReceive(state, server.port(), 6193);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bigAnswer));
}

void BM_BareLoopDefaultBuffer200MB(benchmark::State &state)
{
    Server server(bigHttpAnswer());
    for (auto _ : state) {
        bareReceive(state, server.port(), 0);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bigAnswer));
}

// Wall time: the work is split between this process, the server thread and the kernel.
BENCHMARK(BM_EnginePost)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1);
// MinTime(1) runs each POST benchmark for at least one second, so several rounds of 2000 exchanges
// are averaged.
BENCHMARK(BM_CurlEasyPost)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1);
// A single iteration each for the 200 MB transfers, since one already moves the whole answer.
BENCHMARK(BM_NetReceiveAll200MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_BareLoop6193Buffer200MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_BareLoopDefaultBuffer200MB)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK(BM_CurlEasy200MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_CurlCommand200MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

} // namespace

BENCHMARK_MAIN();
