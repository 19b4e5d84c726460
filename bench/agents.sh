#!/usr/bin/env bash
# One document that matches 1,000, 10,000 and 100,000 agents, through alerthost into Postfix's
# smtp-sink: per-agent mails (MAXIMUMMAILSPERDOCUMENT at its largest, 19,999), one list mail
# (SENDTOLIST), and beside them in the same run the same document with one mail at most, which
# costs the query, the answer and the walk over it but builds no mails: what the two modes add
# to it is their own cost. Whole processes: alerthost's processor time (user + system; the wall
# time is mostly searchsim building a 100,000-hit answer), its wall time and peak resident
# memory, sizes interleaved. With ALERT_BENCH_OUT set, the figures go to agents.tsv there
# ("agents MODE AGENTS CPU_SECONDS WALL_SECONDS PEAK_KIB") for bench/table.py.
#   bench/agents.sh [build dir (build/release)] [runs (5)]
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-build/release}" && pwd)
runs=${2:-5}
source "$(dirname "$0")/lib.sh"
read -ra sizes <<<"$(bench_size '1000 10000 100000' '10 100')"
for binary in alertmodule.so apps/alerthost/alerthost tools/searchsim/searchsim; do
    [ -e "$build/$binary" ] || { echo "missing $build/$binary: ./alert.sh bench builds it" >&2; exit 2; }
done
[ -x /usr/sbin/smtp-sink ] || { echo "smtp-sink is missing: bench/run.sh installs postfix" >&2; exit 2; }
[ -x /usr/bin/time ] || { echo "GNU time is missing: bench/run.sh installs it" >&2; exit 2; }

bench_workdir

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
sink_user=()
[ "$(id -u)" -eq 0 ] && sink_user=(-u nobody)
/usr/sbin/smtp-sink "${sink_user[@]}" "127.0.0.1:$port" 1024 &
pids+=($!)

# One searchsim per size, each over its own agents; every agent matches the document.
for n in "${sizes[@]}"; do
    mkdir "$n"
    (cd "$n" && bench_workload "$n" 1 short)
    "$build/tools/searchsim/searchsim" --agents "$n/agents.json" --port 0 \
        --port-file "$n/search.port" 2>"$n/search.log" &
    pids+=($!)
done
for n in "${sizes[@]}"; do wait_port "$n/search.port"; done
sleep 0.5 # smtp-sink has had its time to listen

config() { # size, task lines...
    local n=$1
    shift
    # bench_config names the files of the folder in work: each size's own
    (cd "$n" && work=$work/$n && bench_config 2 "$port" FIELDS=ZNECONTENT \
        FIELDMAPPINGS=CONTENT QUERYACTION=yes "ATTACHMENTTemplate=$work/mail.tpl" \
        "Queryparameters=MaxResults=$n" SMTPSESSIONMESSAGES=100 "$@")
}
for n in "${sizes[@]}"; do
    config "$n" MAXIMUMMAILSPERDOCUMENT=1 >"$n/none.cfg"
    config "$n" MAXIMUMMAILSPERDOCUMENT=19999 >"$n/agent.cfg"
    config "$n" SENDTOLIST=on >"$n/list.cfg"
done

now() { date +%s.%N; }
run_one() { # size, mode: prints processor seconds, wall seconds and peak KiB
    local n=$1 mode=$2 start end
    start=$(now)
    /usr/bin/time -f '%U %S %M' -o "$n/rss.txt" "$build/apps/alerthost/alerthost" --config "$n/$mode.cfg" \
        --no-progress --stats-json "$n/stats.json" "$n/docs.jsonl" >/dev/null
    end=$(now)
    local usage
    read -ra usage <"$n/rss.txt"
    python3 - "$n" "$mode" "$start" "$end" "${usage[@]}" <<'PY'
import json, sys
n, mode, start, end, user, system, rss = sys.argv[1:]
figures = json.load(open(n + "/stats.json"))["tasks"]["Alert"]
assert figures["AlertMatches"] == int(n), figures
assert figures["AlertQueryFailures"] == 0, figures
print("%.2f %.3f %s" % (float(user) + float(system), float(end) - float(start), rss))
PY
}

for run in $(seq 1 "$runs"); do
    for n in "${sizes[@]}"; do
        for mode in none agent list; do
            figures=$(run_one "$n" "$mode")
            read -r cpu wall rss <<<"$figures"
            [ -z "${ALERT_BENCH_OUT:-}" ] ||
                echo "agents $mode $n $cpu $wall $rss" >>"$ALERT_BENCH_OUT/agents.tsv"
            echo "run $run: $n agents, $mode: ${cpu}s CPU, ${wall}s wall, peak $((rss / 1024)) MiB"
        done
    done
done
