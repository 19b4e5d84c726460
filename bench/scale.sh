#!/usr/bin/env bash
# The host at scale against servers a few milliseconds away: searchsim answers after 5 ms,
# mailsink holds every reply 2 ms. 1,000 documents that each match 20 agents go through
# alerthost with --workers 16 against --workers 1 (documents per second), and with 16 workers
# fed from a Redis Stream against the same file; alerthost's peak resident memory with 16
# workers. Runs alternate; medians of RUNS. With ALERT_BENCH_OUT set, the figures go to
# scale.tsv there for bench/table.py.
#   bench/scale.sh [build dir (build/release)] [runs (5)]
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
build=$(cd "${1:-build/release}" && pwd)
runs=${2:-5}
source "$(dirname "$0")/lib.sh"
documents=$(bench_size 1000 20)
agents=20
bench_require alertmodule.so apps/alerthost/alerthost tools/searchsim/searchsim \
    tools/mailsink/mailsink
for tool in redis-server redis-cli /usr/bin/time python3; do
    command -v "$tool" >/dev/null || { echo "scale: $tool is missing" >&2; exit 2; }
done

bench_workdir

bench_workload "$agents" "$documents" bare

bench_start_searchsim agents.json --delay 0.005
bench_start_sink mailsink --reply-delay 2
redis_port=$(bench_free_port)
redis-server --port "$redis_port" --bind 127.0.0.1 --save "" --appendonly no --dir "$work" \
    >redis.log 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do redis-cli -p "$redis_port" ping >/dev/null 2>&1 && break; sleep 0.05; done

bench_config 1 "$sink_port" "ATTACHMENTTemplate=$work/mail.tpl" FIELDS=ZNECONTENT \
    FIELDMAPPINGS=CONTENT QUERYACTION=yes >bench.cfg

now() { date +%s.%N; }
check() { # every document queried, every agent matched
    python3 - "$documents" "$((documents * agents))" <<'PY'
import json, sys
figures = json.load(open("stats.json"))["tasks"]["Alert"]
assert figures["AlertDocumentInputs"] == int(sys.argv[1]), figures
assert figures["AlertMatches"] == int(sys.argv[2]), figures
assert figures["AlertQueryFailures"] == 0, figures
PY
    find mails -name "*.eml" -delete
}
from_file() { # workers; prints seconds, peak KiB
    local start end
    start=$(now)
    /usr/bin/time -f %M -o rss.txt "$build/apps/alerthost/alerthost" --config bench.cfg \
        --no-progress --workers "$1" --stats-json stats.json docs.jsonl >/dev/null
    end=$(now)
    check
    echo "$(python3 -c "print(round($end - $start, 3))") $(tail -1 rss.txt)"
}
# Blocks on a MONITOR connection of its own until the group has acknowledged every entry of
# the stream, then prints Redis's clock at the last acknowledgement: one process, started
# before the host and asleep in a read while it runs, where a poll would start processes on
# the machine being measured. Writes "ready" first, once it sees every command.
acks_watch() { # stream, entries
    python3 - "$redis_port" "$1" "$2" <<'PY'
import socket, sys
port, stream, entries = int(sys.argv[1]), sys.argv[2].encode(), int(sys.argv[3])
# an idle minute means the host is gone: the host asks for entries every few seconds
server = socket.create_connection(("127.0.0.1", port), timeout=60)
server.sendall(b"MONITOR\r\n")
lines = server.makefile("rb")
if not lines.readline().startswith(b"+OK"):
    sys.exit("MONITOR refused")
print("ready", flush=True)
acknowledged = set()
# +1700000000.123456 [0 127.0.0.1:5000] "XACK" "stream" "group" "id" ...
for line in lines:
    words = line.split()
    if len(words) > 6 and words[3].upper() == b'"XACK"' and words[4] == b'"' + stream + b'"':
        acknowledged.update(words[6:])
        if len(acknowledged) >= entries:
            print(words[0].lstrip(b"+").decode(), flush=True)
            break
PY
}
from_stream() { # run number; prints seconds from start until every entry is acknowledged
    local stream=docs$1 start end pid watcher
    "$top/examples/publish.sh" docs.jsonl "$stream" -p "$redis_port" >/dev/null
    rm -f acks.txt
    acks_watch "$stream" "$documents" >acks.txt &
    watcher=$!
    wait_port acks.txt
    start=$(now)
    "$build/apps/alerthost/alerthost" --config bench.cfg --no-progress --workers 16 \
        --source "redis://127.0.0.1:$redis_port/$stream" --stats-json stats.json >/dev/null &
    pid=$!
    wait "$watcher" || { echo "the stream was not acknowledged" >&2; exit 1; }
    end=$(sed -n 2p acks.txt)
    kill -TERM "$pid"
    wait "$pid"
    check
    python3 -c "print(round($end - $start, 3))"
}

out=${ALERT_BENCH_OUT:-}
for run in $(seq 1 "$runs"); do
    read -r one _ < <(from_file 1)
    read -r sixteen rss < <(from_file 16)
    stream=$(from_stream "$run")
    echo "run $run: 1 worker ${one}s, 16 workers ${sixteen}s (peak ${rss} KiB)," \
        "16 workers from the stream ${stream}s"
    [ -z "$out" ] || echo "workers $one $sixteen $stream $rss" >>"$out/scale.tsv"
done
