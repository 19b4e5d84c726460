// mail_send.cpp - the SMTP engine's throughput against a sink (ALERT_SMTP_SINK=host:port, for
// instance Postfix's smtp-sink started by bench/mail_vs_smtp_source.sh) and the processor time
// of an engine whose 32 sessions wait on a server that never answers.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "bench_mail.h"
#include "mail/mail.h"
#include "mail/smtp.h"
#include "mail/smtp_engine.h"
#include "net/net.h"

namespace
{


bool sinkAddress(std::string *host, int *port)
{
    const char *sink = getenv("ALERT_SMTP_SINK");
    if (sink == nullptr) return false;
    std::string text = sink;
    size_t colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    *host = text.substr(0, colon);
    *port = atoi(text.c_str() + colon + 1);
    return *port > 0;
}

void BM_BatchToSink(benchmark::State &state)
{
    std::string host;
    int port = 0;
    if (!sinkAddress(&host, &port)) {
        state.SkipWithError("ALERT_SMTP_SINK is not set");
        return;
    }
    netStartup();
    const int count = static_cast<int>(state.range(0));
    for (auto _ : state) {
        // Building the batch is paused out of the timing; only mailBatchSend below is measured.
        state.PauseTiming();
        MailBatch *batch = nullptr;
        if (mailBatchCreate(&batch, count + 2) != 0) {
            state.SkipWithError("no batch");
            return;
        }
        for (int i = 0; i < count; i++) {
            MailMessage *m = benchNewMail(host, port, i);
            if (m == nullptr || mailBatchAdd(batch, m) != 0) {
                state.SkipWithError("no mail");
                return;
            }
        }
        state.ResumeTiming();
        int rc = mailBatchSend(batch, 32);
        // Counting the per-mail statuses is also untimed; the run fails unless every one of the
        // count mails was accepted.
        state.PauseTiming();
        int accepted = 0;
        for (int i = 0; i < count; i++) {
            int status = 0;
            if (mailBatchGetDeliveryStatus(batch, i, &status, nullptr) == 0 &&
                status == MAIL_DELIVERY_ACCEPTED)
                accepted++;
        }
        mailBatchFree(&batch);
        state.ResumeTiming();
        if (rc != 0 || accepted != count) {
            state.SkipWithError("not every mail was accepted");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * count);
}
// 10,000 is the size compared with smtp-source; the others show the cost per mail as it grows.
BENCHMARK(BM_BatchToSink)
    ->Arg(10000)
    ->Arg(1000)
    ->Arg(2000)
    ->Arg(5000)
    ->Arg(20000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

// User plus system time of the whole process, so work done by engine threads is counted too; the
// microsecond parts may sum past a second, which the division handles.
double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// 32 sessions connect to a socket that accepts (in the kernel) and never says a word; four
// tries of 2.5 seconds each make the 10 seconds of waiting.
void BM_IdleSessionsCpu(benchmark::State &state)
{
    netStartup();
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // Port 0 lets the kernel choose; the backlog of 512 lets all 32 connections complete in the
    // kernel although nothing ever accepts them.
    if (bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        listen(listener, 512) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr *>(&address), &size) != 0) {
        state.SkipWithError("no listener");
        close(listener);
        return;
    }
    int port = ntohs(address.sin_port);
    for (auto _ : state) {
        MailBatch *batch = nullptr;
        if (mailBatchCreate(&batch, 40) != 0) break;
        for (int i = 0; i < 32; i++) {
            MailMessage *m = benchNewMail("127.0.0.1", port, i);
            // A mail the batch refuses is freed here, because the batch owns only mails it
            // accepted.
            if (m != nullptr && mailBatchAdd(batch, m) != 0) mailFree(&m);
        }
        SmtpLimits limits = smtpLimits(2500, 100000);
        double before = cpuSeconds();
        benchmark::DoNotOptimize(smtpBatchSend(batch, 32, &limits));
        double used = cpuSeconds() - before;
        // Divides by a fixed 10 seconds, the four 2.5-second tries, not by the measured wall time;
        // for example 0.05 s of CPU reports 0.5 percent.
        state.counters["cpu_percent"] = 100.0 * used / 10.0;
        mailBatchFree(&batch);
    }
    close(listener);
}
BENCHMARK(BM_IdleSessionsCpu)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

} // namespace

BENCHMARK_MAIN();
