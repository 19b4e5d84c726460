#!/usr/bin/env bash
# The outbound spool's cost, side by side in one run into Postfix's smtp-sink: the pipeline
# (1,000 documents x 20 agents = 20,000 mails) with the spool on against the spool off (goal:
# 0.9x or more), and a flush pass over a 20,000-mail backlog (alerthost --flush-spool) through
# the relay connection cache against sending those 20,000 mails directly (the pipeline with the
# spool off and each document's own sessions, the default; goal: 1.0x or more).
# The backlog is built by the pipeline against a port nobody listens on. Prints each run and
# the median ratios; with ALERT_BENCH_OUT set, leaves the figures in spool.tsv.
#   bench/spool_vs_direct.sh [build dir (build/release)] [runs (3)]
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-build/release}" && pwd)
runs=${2:-3}
source "$(dirname "$0")/lib.sh"
documents=$(bench_size 1000 10)
agents=20
mails=$((documents * agents))
bench_require alertmodule.so apps/alerthost/alerthost tools/searchsim/searchsim

bench_workdir

bench_workload "$agents" "$documents" short

bench_start_searchsim agents.json
bench_start_sink smtp-sink
port=$sink_port

config() { # smtp port, spool folder ("" for none), more task lines
    bench_config 2 "$1" "ATTACHMENTTemplate=$work/mail.tpl" FIELDS=ZNECONTENT \
        FIELDMAPPINGS=CONTENT QUERYACTION=yes SMTPRETRIES=0 "SPOOLDIRECTORY=$2" "${@:3}"
}
config "$port" "" >off.cfg
config "$port" "$work/spool" >on.cfg
config "$(bench_free_port)" "$work/spool" >down.cfg
config "$port" "$work/spool" SMTPCONNECTIONCACHE=on SMTPSESSIONMESSAGES=100 >flush.cfg

now() { date +%s.%N; }
seconds() { python3 -c "print(round($2 - $1, 3))"; }
host() { "$build/apps/alerthost/alerthost" --no-progress "$@" >/dev/null || [ $? -eq 4 ]; }
# mails waiting: one per *.msg file, one per mark "-" in a *.jnl journal
pending() {
    python3 - "$work/spool" <<'EOF'
import os, sys
folder, waiting = sys.argv[1], 0
for name in os.listdir(folder) if os.path.isdir(folder) else []:
    if name.startswith('.'):
        continue
    if name.endswith('.msg'):
        waiting += 1
    elif name.endswith('.jnl'):
        # "J" and the count of mails in 10 digits on the first line, then one mark a mail
        head = open(os.path.join(folder, name), 'rb').read()
        waiting += head[13:13 + int(head[2:12])].count(b'-')
print(waiting)
EOF
}

spool_ratios=()
flush_ratios=()
for run in $(seq 1 "$runs"); do
    rm -rf "$work/spool"
    start=$(now); host --config off.cfg docs.jsonl; off=$(seconds "$start" "$(now)")
    start=$(now); host --config on.cfg docs.jsonl; on=$(seconds "$start" "$(now)")
    [ "$(pending)" -eq 0 ] || { echo "the spool kept $(pending) mails" >&2; exit 1; }
    host --config down.cfg docs.jsonl
    [ "$(pending)" -eq "$mails" ] || { echo "backlog of $(pending), not $mails" >&2; exit 1; }
    start=$(now); host --config flush.cfg --flush-spool "$work/spool"; flush=$(seconds "$start" "$(now)")
    [ "$(pending)" -eq 0 ] || { echo "the flush left $(pending) mails" >&2; exit 1; }
    [ -z "${ALERT_BENCH_OUT:-}" ] || {
        echo "spool $off $on" >>"$ALERT_BENCH_OUT/spool.tsv"
        echo "flush $off $flush" >>"$ALERT_BENCH_OUT/spool.tsv"
    }
    spool_ratios+=("$(python3 -c "print(round($off / $on, 3))")")
    flush_ratios+=("$(python3 -c "print(round($off / $flush, 3))")")
    echo "run $run: spool off ${off}s, spool on ${on}s, flush of $mails ${flush}s"
done
median() { printf '%s\n' "$@" | sort -n | sed -n "$((($# + 1) / 2))p"; }
echo "median throughput ratio (spool on / spool off): $(median "${spool_ratios[@]}") (goal 0.9 or more)"
echo "median throughput ratio (flush / direct sending): $(median "${flush_ratios[@]}") (goal 1.0 or more)"
