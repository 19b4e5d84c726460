#!/usr/bin/env bash
# Sessions that carry many messages, against a relay a few milliseconds away: mailsink answers
# every command 2 ms after it was read. Whole processes, runs alternating: the SMTP engine
# sending 10,000 mails of 2 KB over 32 sessions with one message a session, with 100 messages
# a session, and Postfix's smtp-source -d (sessions reused) with the same 32 sessions. Prints
# each run; with ALERT_BENCH_OUT set, the seconds go to sessions.tsv for bench/table.py.
#   bench/sessions_vs_smtp_source.sh [build dir (build/release)] [runs (5)]
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-build/release}" && pwd)
runs=${2:-5}
source "$(dirname "$0")/lib.sh"
count=$(bench_size 10000 200)
once=$build/bench/bench_smtp_send_once
for binary in "$once" "$build/tools/mailsink/mailsink"; do
    [ -x "$binary" ] || { echo "missing $binary: ./alert.sh bench builds it" >&2; exit 2; }
done
[ -x /usr/sbin/smtp-source ] || { echo "smtp-source is missing: bench/run.sh installs postfix" >&2; exit 2; }

bench_workdir

"$build/tools/mailsink/mailsink" --dir mails --port 0 --port-file sink.port --reply-delay 2 \
    --max-sessions 1024 2>sink.log &
pids+=($!)
wait_port sink.port
port=$(cat sink.port)

now() { date +%s.%N; }
timed() { # command...; prints its seconds, after removing what the sink stored
    local start end
    start=$(now)
    "$@" >/dev/null
    end=$(now)
    find mails -name '*.eml' -delete
    python3 -c "print(round($end - $start, 3))"
}

for run in $(seq 1 "$runs"); do
    one=$(timed "$once" "127.0.0.1:$port" "$count" 1)
    hundred=$(timed "$once" "127.0.0.1:$port" "$count" 100)
    theirs=$(timed /usr/sbin/smtp-source -d -s 32 -m "$count" -l 2048 -f alerts@example.test \
        -t user@example.test "127.0.0.1:$port")
    echo "run $run: 1 a session ${one}s, 100 a session ${hundred}s, smtp-source -d ${theirs}s"
    [ -z "${ALERT_BENCH_OUT:-}" ] || echo "run $one $hundred $theirs" >>"$ALERT_BENCH_OUT/sessions.tsv"
done
