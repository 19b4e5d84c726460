#!/usr/bin/env bash
# The SMTP engine beside Postfix's smtp-source: both send 10,000 single-recipient mails of
# about 2 KB over 32 sessions, one mail per connection, to the same smtp-sink on loopback.
# Prints each run's seconds, the median throughput ratio (engine / smtp-source; 1.0 or more is
# the goal) and the processor share of 32 sessions waiting on a silent server.
#   bench/mail_vs_smtp_source.sh [build dir (build/release)] [runs (5)]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
runs=${2:-5}
count=10000
bench="$build/bench/bench_mail_send"
[ -x "$bench" ] || { echo "missing $bench: ./alert.sh bench builds it" >&2; exit 2; }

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
    start=$(python3 -c 'import time; print(time.time())')
    /usr/sbin/smtp-source -s 32 -m "$count" -l 2048 -f alerts@example.test \
        -t user@example.test "127.0.0.1:$port"
    theirs=$(python3 -c "import time; print(round(time.time() - $start, 3))")
    ours=$(ALERT_SMTP_SINK="127.0.0.1:$port" "$bench" --benchmark_filter=BM_BatchToSink \
        --benchmark_format=json 2>/dev/null |
        python3 -c 'import json,sys; b=json.load(sys.stdin)["benchmarks"][0]; assert "error_message" not in b, b; print(b["real_time"] / 1000)')
    ratio=$(python3 -c "print(round($theirs / $ours, 3))")
    ratios+=("$ratio")
    echo "run $run: smtp-source ${theirs}s, engine ${ours}s, throughput ratio $ratio"
done
median=$(printf '%s\n' "${ratios[@]}" | sort -n | sed -n "$(((runs + 1) / 2))p")
echo "median throughput ratio (engine / smtp-source): $median"

"$bench" --benchmark_filter=BM_IdleSessionsCpu --benchmark_format=json 2>/dev/null |
    python3 -c 'import json,sys; b=json.load(sys.stdin)["benchmarks"][0]; print("processor share of 32 idle sessions over 10 s: %.2f%% of one core" % b["cpu_percent"])'
