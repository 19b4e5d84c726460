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
for binary in alertmodule.so apps/alerthost/alerthost tools/searchsim/searchsim \
    tools/mailsink/mailsink; do
    [ -e "$build/$binary" ] || { echo "missing $build/$binary: ./alert.sh bench builds it" >&2; exit 2; }
done
for tool in redis-server redis-cli /usr/bin/time python3; do
    command -v "$tool" >/dev/null || { echo "scale: $tool is missing" >&2; exit 2; }
done

bench_workdir

bench_workload "$agents" "$documents" bare

"$build/tools/searchsim/searchsim" --agents agents.json --port 0 --port-file search.port \
    --delay 0.005 2>search.log &
pids+=($!)
"$build/tools/mailsink/mailsink" --dir mails --port 0 --port-file sink.port --reply-delay 2 \
    2>sink.log &
pids+=($!)
wait_port search.port
wait_port sink.port
redis_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
redis-server --port "$redis_port" --bind 127.0.0.1 --save "" --appendonly no --dir "$work" \
    >redis.log 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do redis-cli -p "$redis_port" ping >/dev/null 2>&1 && break; sleep 0.05; done

bench_config 1 "$(cat sink.port)" "ATTACHMENTTemplate=$work/mail.tpl" FIELDS=ZNECONTENT \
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
# One redis-cli a poll, so that the polling takes little from the host being measured; the
# stream has no deleted entries, so the group's lag is exact.
group_done() { # stream
    local info
    info=$(redis-cli -p "$redis_port" XINFO GROUPS "$1" 2>/dev/null) || return 1
    [ "$(echo "$info" | sed -n '/^pending$/{n;p}')" = 0 ] &&
        [ "$(echo "$info" | sed -n '/^lag$/{n;p}')" = 0 ]
}
from_stream() { # run number; prints seconds from start until every entry is acknowledged
    local stream=docs$1 start end pid
    "$top/examples/publish.sh" docs.jsonl "$stream" -p "$redis_port" >/dev/null
    start=$(now)
    "$build/apps/alerthost/alerthost" --config bench.cfg --no-progress --workers 16 \
        --source "redis://127.0.0.1:$redis_port/$stream" --stats-json stats.json >/dev/null &
    pid=$!
    until group_done "$stream"; do sleep 0.05; done
    end=$(now)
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
