#!/usr/bin/env bash
# What the recipient ledger and held alerts cost, side by side in one run into Postfix's
# smtp-sink: the pipeline (1,000 documents x 20 agents = 20,000 mails) with the SQLite ledger
# against none (goal 0.8x or more) and with the Redis ledger against none (goal 0.7x or more),
# then alerthost --send-due building and sending the digests of held items at three sizes
# (25,000, 50,000 and 100,000 items for a tenth as many recipients): the time per item stays
# flat when the cost grows linearly. Prints each run and the medians; with ALERT_BENCH_OUT set,
# leaves the figures in ledger.tsv.
#   bench/ledger_and_digests.sh [build dir (build/release)] [runs (3)]
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-build/release}" && pwd)
runs=${2:-3}
source "$(dirname "$0")/lib.sh"
documents=$(bench_size 1000 10)
agents=20
read -r -a sizes <<<"$(bench_size "25000 50000 100000" "100 200 400")"
bench_require alertmodule.so apps/alerthost/alerthost tools/searchsim/searchsim
[ -x /usr/bin/redis-server ] || { echo "redis-server is missing: bench/run.sh installs it" >&2; exit 2; }

bench_workdir

bench_workload "$agents" "$documents" short

bench_start_searchsim agents.json
bench_start_sink smtp-sink
port=$sink_port
redis_port=$(bench_free_port)
/usr/bin/redis-server --port "$redis_port" --bind 127.0.0.1 --dir "$work" --save "" \
    --appendonly no >redis.log &
pids+=($!)
sleep 0.5

config() { # task lines...
    bench_config 2 "$port" "ATTACHMENTTemplate=$work/mail.tpl" FIELDS=ZNECONTENT \
        FIELDMAPPINGS=CONTENT QUERYACTION=yes SMTPRETRIES=0 "$@"
}

now() { date +%s.%N; }
seconds() { python3 -c "print(round($2 - $1, 3))"; }
host() { "$build/apps/alerthost/alerthost" --no-progress "$@" >/dev/null; }
median() { printf '%s\n' "$@" | sort -n | sed -n "$((($# + 1) / 2))p"; }
note() { [ -z "${ALERT_BENCH_OUT:-}" ] || echo "$*" >>"$ALERT_BENCH_OUT/ledger.tsv"; }

config >none.cfg
sqlite_ratios=()
redis_ratios=()
for run in $(seq 1 "$runs"); do
    rm -f "$work"/ledger.db*
    config "LEDGERFILE=$work/ledger.db" >sqlite.cfg
    config "LEDGER=redis://127.0.0.1:$redis_port/run$run" >redis.cfg
    start=$(now); host --config none.cfg docs.jsonl; none=$(seconds "$start" "$(now)")
    start=$(now); host --config sqlite.cfg docs.jsonl; sqlite=$(seconds "$start" "$(now)")
    start=$(now); host --config redis.cfg docs.jsonl; redis=$(seconds "$start" "$(now)")
    note "ledger $none $sqlite $redis"
    sqlite_ratios+=("$(python3 -c "print(round($none / $sqlite, 3))")")
    redis_ratios+=("$(python3 -c "print(round($none / $redis, 3))")")
    echo "run $run: no ledger ${none}s, SQLite ledger ${sqlite}s, Redis ledger ${redis}s"
done
echo "median throughput ratio (SQLite ledger / none): $(median "${sqlite_ratios[@]}") (goal 0.8 or more)"
echo "median throughput ratio (Redis ledger / none): $(median "${redis_ratios[@]}") (goal 0.7 or more)"

# Held items written straight into the ledger's table (as the pipeline holds them), ten per
# recipient and all due, then one --send-due builds and sends every digest.
fill_held() { # ledger file, items
    python3 - "$1" "$2" <<'PY'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
items = int(sys.argv[2])
db.executemany(
    "INSERT INTO held(task, address, user, agent, time, due, reason, item) "
    "VALUES('Alert', ?, ?, ?, 0, 0, 0, ?)",
    (("r%d@example.test" % (i % (items // 10)), "r%d" % (i % (items // 10)), "Reader",
      "Storm warning %d\nhttp://example.test/doc%d\n\n" % (i, i)) for i in range(items)))
db.commit()
PY
}
for size in "${sizes[@]}"; do
    times=()
    for run in $(seq 1 "$runs"); do
        rm -f "$work"/held.db*
        config "LEDGERFILE=$work/held.db" DIGEST=daily DIGESTMAXIMUMITEMS=100 >held.cfg
        host --config held.cfg --send-due
        fill_held "$work/held.db" "$size"
        start=$(now); host --config held.cfg --send-due; took=$(seconds "$start" "$(now)")
        left=$(python3 -c "import sqlite3; print(sqlite3.connect('$work/held.db').execute('SELECT COUNT(*) FROM held').fetchone()[0])")
        [ "$left" -eq 0 ] || { echo "$left items were not sent" >&2; exit 1; }
        times+=("$took")
        note "digests $size $took"
    done
    t=$(median "${times[@]}")
    echo "digests of $size held items for $((size / 10)) recipients: median ${t}s," \
        "$(python3 -c "print(round($t * 1e6 / $size, 1))") us an item"
done
