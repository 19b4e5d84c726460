#!/usr/bin/env bash
# The whole pipeline beside Postfix's smtp-source: alerthost with the alert module runs 1,000
# documents that each match the 20 agents of searchsim (20,000 alert mails) into smtp-sink, and
# smtp-source sends 20,000 messages of the same size over 32 sessions to the same sink.
# Prints each run's seconds and messages per second, the median throughput ratio (pipeline /
# smtp-source; 0.5 or more is the goal) and alerthost's peak resident memory. With
# ALERT_BENCH_OUT set to a folder, also runs alerthost alone on 100 to 2,000 documents (three
# rounds over the sizes) and leaves every figure there (pipeline.tsv) for bench/run.sh.
#   bench/pipeline_vs_smtp_source.sh [build dir (build/release)] [runs (3)]
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-build/release}" && pwd)
runs=${2:-3}
source "$(dirname "$0")/lib.sh"
documents=$(bench_size 1000 10)
agents=20
mails=$((documents * agents))
sizes=()
[ -z "${ALERT_BENCH_OUT:-}" ] || read -ra sizes <<<"$(bench_size '100 200 500 1000 2000' '5 10')"
bench_require alertmodule.so apps/alerthost/alerthost tools/searchsim/searchsim \
    tools/mailsink/mailsink

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
if [ ! -x /usr/sbin/smtp-source ] || [ ! -x /usr/sbin/smtp-sink ]; then
    # The tools only: no mail system is configured or started.
    echo "postfix postfix/main_mailer_type select No configuration" | $sudo debconf-set-selections
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends postfix
fi
[ -x /usr/bin/time ] ||
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends time

bench_workdir

# Agents that all match every document; a template of a typical alert's size.
bench_workload "$agents" "$((documents > 2000 ? documents : 2000))" pipeline
printf 'ZNETITLE\r\n' >attach.tpl

bench_start_searchsim agents.json

config() { # smtp port, log level
    bench_config "$2" "$1" "ATTACHMENTTemplate=$work/attach.tpl" FIELDS=ZNECONTENT \
        FIELDMAPPINGS=CONTENT QUERYACTION=yes
}

# One document into mailsink first: it proves the road works and gives the mail size.
bench_start_sink mailsink
config "$sink_port" 5 >check.cfg
head -1 docs.jsonl >one.jsonl
head -"$documents" docs.jsonl >compare.jsonl
"$build/apps/alerthost/alerthost" --config check.cfg --no-progress one.jsonl >/dev/null
stored=$(find mails -name '*.eml' | wc -l)
[ "$stored" -eq "$agents" ] || { echo "expected $agents mails, the sink holds $stored" >&2; exit 1; }
size=$(cat mails/*.eml | grep -av '^X-Envelope-' | wc -c)
size=$((size / agents))
echo "mail size about $size bytes; $mails mails per side"

bench_start_sink smtp-sink
port=$sink_port
config "$port" 2 >bench.cfg

# The clock read by date: a python3 start would add a tenth of a second to every figure.
now() { date +%s.%N; }
check() { # documents: every document was queried and every agent mailed
    python3 - "$1" "$(($1 * agents))" <<'PY'
import json, sys
figures = json.load(open("stats.json"))["tasks"]["Alert"]
assert figures["AlertDocumentInputs"] == int(sys.argv[1]), figures
assert figures["AlertMatches"] == int(sys.argv[2]), figures
assert figures["AlertQueryFailures"] == 0, figures
PY
}
ratios=()
peak=0
for run in $(seq 1 "$runs"); do
    start=$(now)
    /usr/sbin/smtp-source -s 32 -m "$mails" -l "$size" -f alerts@example.test \
        -t user@example.test "127.0.0.1:$port"
    end=$(now)
    theirs=$(python3 -c "print(round($end - $start, 3))")
    start=$(now)
    /usr/bin/time -f %M -o rss.txt "$build/apps/alerthost/alerthost" --config bench.cfg \
        --no-progress --stats-json stats.json compare.jsonl >/dev/null
    end=$(now)
    ours=$(python3 -c "print(round($end - $start, 3))")
    check "$documents"
    rss=$(tail -1 rss.txt)
    [ -z "${ALERT_BENCH_OUT:-}" ] ||
        echo "compare $theirs $ours" >>"$ALERT_BENCH_OUT/pipeline.tsv"
    [ "$rss" -gt "$peak" ] && peak=$rss
    ratio=$(python3 -c "print(round($theirs / $ours, 3))")
    ratios+=("$ratio")
    echo "run $run: smtp-source ${theirs}s ($(python3 -c "print(round($mails / $theirs))") msg/s)," \
        "pipeline ${ours}s ($(python3 -c "print(round($mails / $ours))") msg/s), ratio $ratio"
done
median=$(printf '%s\n' "${ratios[@]}" | sort -n | sed -n "$(((runs + 1) / 2))p")
echo "median throughput ratio (pipeline / smtp-source): $median (goal 0.5 or more)"
echo "alerthost peak resident memory: $((peak / 1024)) MiB"

[ ${#sizes[@]} -eq 0 ] && exit 0
rounds=$(bench_size 3 1)
echo "alerthost alone on ${sizes[*]} documents, $rounds rounds"
for _ in $(seq 1 "$rounds"); do
    for n in "${sizes[@]}"; do
        head -"$n" docs.jsonl >size.jsonl
        start=$(now)
        /usr/bin/time -v -o rss.txt "$build/apps/alerthost/alerthost" --config bench.cfg \
            --no-progress --stats-json stats.json size.jsonl >/dev/null
        end=$(now)
        ours=$(python3 -c "print(round($end - $start, 3))")
        check "$n"
        rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' rss.txt)
        echo "scale $n $ours $rss" >>"$ALERT_BENCH_OUT/pipeline.tsv"
        echo "$n documents: ${ours}s, peak ${rss} KiB"
    done
done
