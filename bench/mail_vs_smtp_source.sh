#!/usr/bin/env bash
# The SMTP engine beside Postfix's smtp-source: both send 10,000 single-recipient mails of
# about 2 KB over 32 sessions, one mail per connection, to the same smtp-sink on loopback, and
# both are timed as whole processes (bench_smtp_send_once builds its mails and sends them, as
# smtp-source does). Prints each run's seconds, the median throughput ratio (engine /
# smtp-source; 1.0 or more is the goal) and the processor share of 32 sessions waiting on a
# silent server. With
# ALERT_BENCH_OUT set to a folder, also sends batches of 1,000 to 20,000 mails (three runs each)
# and leaves every figure there (smtp.tsv, smtp_scale.json) for bench/run.sh's table.
#   bench/mail_vs_smtp_source.sh [build dir (build/release)] [runs (5)]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
runs=${2:-5}
source "$(dirname "$0")/lib.sh"
count=$(bench_size 10000 200)
bench="$build/bench/bench_mail_send"
once="$build/bench/bench_smtp_send_once"
for binary in "$bench" "$once"; do
    [ -x "$binary" ] || { echo "missing $binary: ./alert.sh bench builds it" >&2; exit 2; }
done

if [ ! -x /usr/sbin/smtp-source ] || [ ! -x /usr/sbin/smtp-sink ]; then
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    # The tools only: no mail system is configured or started.
    echo "postfix postfix/main_mailer_type select No configuration" | $sudo debconf-set-selections
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends postfix
fi

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
sink_user=()
[ "$(id -u)" -eq 0 ] && sink_user=(-u nobody)
/usr/sbin/smtp-sink "${sink_user[@]}" "127.0.0.1:$port" 1024 &
sink=$!
trap 'kill $sink 2>/dev/null; wait $sink 2>/dev/null || true' EXIT
sleep 0.5

ratios=()
for run in $(seq 1 "$runs"); do
    start=$(date +%s.%N)
    /usr/sbin/smtp-source -s 32 -m "$count" -l 2048 -f alerts@example.test \
        -t user@example.test "127.0.0.1:$port"
    end=$(date +%s.%N)
    theirs=$(python3 -c "print(round($end - $start, 3))")
    start=$(date +%s.%N)
    "$once" "127.0.0.1:$port" "$count"
    end=$(date +%s.%N)
    ours=$(python3 -c "print(round($end - $start, 3))")
    ratio=$(python3 -c "print(round($theirs / $ours, 3))")
    ratios+=("$ratio")
    [ -z "${ALERT_BENCH_OUT:-}" ] || echo "compare $theirs $ours" >>"$ALERT_BENCH_OUT/smtp.tsv"
    echo "run $run: smtp-source ${theirs}s, engine ${ours}s, throughput ratio $ratio"
done
median=$(printf '%s\n' "${ratios[@]}" | sort -n | sed -n "$(((runs + 1) / 2))p")
echo "median throughput ratio (engine / smtp-source): $median"

idle=$("$bench" --benchmark_filter=BM_IdleSessionsCpu --benchmark_format=json 2>/dev/null |
    python3 -c 'import json,sys; b=json.load(sys.stdin)["benchmarks"][0]; print("%.3f" % b["cpu_percent"])')
echo "processor share of 32 idle sessions over 10 s: $idle% of one core"
[ -z "${ALERT_BENCH_OUT:-}" ] && exit 0
echo "idle $idle" >>"$ALERT_BENCH_OUT/smtp.tsv"
echo "batches of 1,000 to 20,000 mails, three runs each, sizes interleaved"
ALERT_SMTP_SINK="127.0.0.1:$port" "$bench" \
    --benchmark_filter="$(bench_size 'BM_BatchToSink/(1000|2000|5000|10000|20000)/' 'BM_BatchToSink/1000/')" \
    --benchmark_repetitions="$(bench_size 3 1)" \
    --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
    --benchmark_out_format=json \
    --benchmark_out="$ALERT_BENCH_OUT/smtp_scale.json"
