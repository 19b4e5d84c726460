#!/usr/bin/env bash
# Relay sessions kept between documents, against a relay 20 ms away: mailsink holds every reply
# 20 ms, searchsim answers after 5 ms. 1,000 documents that each match 20 agents go through
# alerthost with 8 workers and 100 messages a session, with the connection cache on (32
# connections in all) and off (each document's mails over sessions of their own, up to 20 at
# once per worker), runs alternating; mails per second, and per connection: one sampler
# reads the established connections to the sink from /proc/net/tcp every 50 ms (the same for
# both runs) for their mean and peak. With ALERT_BENCH_OUT set, the figures go to cache.tsv
# for bench/table.py.
#   bench/connection_cache.sh [build dir (build/release)] [runs (5)]
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-build/release}" && pwd)
runs=${2:-5}
source "$(dirname "$0")/lib.sh"
documents=$(bench_size 1000 20)
agents=20
workers=8
bench_require alertmodule.so apps/alerthost/alerthost tools/searchsim/searchsim \
    tools/mailsink/mailsink

bench_workdir
bench_workload "$agents" "$documents" bare

bench_start_searchsim agents.json --delay 0.005
bench_start_sink mailsink --reply-delay 20 --max-sessions 1024

for cache in on off; do
    bench_config 1 "$sink_port" "ATTACHMENTTemplate=$work/mail.tpl" FIELDS=ZNECONTENT \
        FIELDMAPPINGS=CONTENT QUERYACTION=yes SMTPSESSIONMESSAGES=100 \
        "SMTPCONNECTIONCACHE=$cache" SMTPMAXIMUMCONNECTIONS=32 >"cache-$cache.cfg"
done

# Mean and peak of the connections established to the sink until the file stop appears.
cat >sample.py <<'PY'
import os, sys, time
port = "%04X" % int(sys.argv[1])
counts = []
while not os.path.exists("stop"):
    with open("/proc/net/tcp") as f:
        next(f)
        counts.append(sum(1 for line in f if line.split()[1].endswith(":" + port)
                          and line.split()[3] == "01"))
    time.sleep(0.05)
busy = [c for c in counts if c] or [0]
print("%.1f %d" % (sum(busy) / len(busy), max(busy)))
PY

now() { date +%s.%N; }
timed() { # on or off; prints seconds, mean and peak connections, after checking every mail
    local start end sampler
    rm -f stop
    python3 sample.py "$sink_port" >connections.txt &
    sampler=$!
    start=$(now)
    "$build/apps/alerthost/alerthost" --config "cache-$1.cfg" --no-progress \
        --workers "$workers" --stats-json stats.json docs.jsonl >/dev/null
    end=$(now)
    touch stop
    wait "$sampler"
    python3 - "$((documents * agents))" <<'PY'
import json, sys
figures = json.load(open("stats.json"))["tasks"]["Alert"]
assert figures["AlertMailsAccepted"] == int(sys.argv[1]), figures
PY
    find mails -name "*.eml" -delete
    echo "$(python3 -c "print(round($end - $start, 3))") $(cat connections.txt)"
}

for run in $(seq 1 "$runs"); do
    read -r on on_mean on_peak < <(timed on)
    read -r off off_mean off_peak < <(timed off)
    echo "run $run: $((documents * agents)) mails; cache on ${on}s, connections $on_mean" \
        "(peak $on_peak); cache off ${off}s, connections $off_mean (peak $off_peak)"
    [ -z "${ALERT_BENCH_OUT:-}" ] ||
        echo "cache $on $off $on_mean $off_mean $on_peak $off_peak $((documents * agents))" \
            >>"$ALERT_BENCH_OUT/cache.tsv"
done
