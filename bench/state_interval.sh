#!/usr/bin/env bash
# The cost of writing the resumable state after every document: the pipeline (1,000 documents
# x 20 agents into mailsink, spool on, 4 workers) with --state-interval 0 against
# --state-interval 1000, alternating in one run. Prints each run and the median throughput
# ratio (goal: 0.95 or more, else the interval's default stays above 0); with ALERT_BENCH_OUT
# set, leaves the figures in state.tsv.
#   bench/state_interval.sh [build dir (build/release)] [runs (3)]
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-build/release}" && pwd)
runs=${2:-3}
source "$(dirname "$0")/lib.sh"
documents=$(bench_size 1000 10)
agents=20
bench_require alertmodule.so apps/alerthost/alerthost tools/searchsim/searchsim tools/mailsink/mailsink

bench_workdir

bench_workload "$agents" "$documents" short

bench_start_searchsim agents.json
bench_start_sink mailsink

bench_config 2 "$sink_port" "ATTACHMENTTemplate=$work/mail.tpl" FIELDS=ZNECONTENT \
    FIELDMAPPINGS=CONTENT QUERYACTION=yes "SPOOLDIRECTORY=$work/spool" >bench.cfg

now() { date +%s.%N; }
seconds() { python3 -c "print(round($2 - $1, 3))"; }
run() { # interval; prints seconds
    local start
    rm -f state.json
    find mails -name '*.eml' -delete 2>/dev/null || true
    start=$(now)
    "$build/apps/alerthost/alerthost" --config bench.cfg --no-progress --state state.json \
        --state-interval "$1" docs.jsonl >/dev/null
    seconds "$start" "$(now)"
}

ratios=()
for round in $(seq 1 "$runs"); do
    every=$(run 0)
    second=$(run 1000)
    [ -z "${ALERT_BENCH_OUT:-}" ] || echo "state $second $every" >>"$ALERT_BENCH_OUT/state.tsv"
    ratios+=("$(python3 -c "print(round($second / $every, 3))")")
    echo "run $round: state after every document ${every}s, at most once a second ${second}s"
done
median() { printf '%s\n' "$@" | sort -n | sed -n "$((($# + 1) / 2))p"; }
echo "median throughput ratio (every document / once a second): $(median "${ratios[@]}") (goal 0.95 or more)"
