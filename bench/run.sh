#!/usr/bin/env bash
# Every benchmark beside its peer in one run, then one table of the figures against the goals
# (bench/table.py) and the scaling tables. Builds nothing: ./alert.sh bench makes the release
# build with the benchmarks, the host and the tools first, then runs this.
#   bench/run.sh [build dir (build/release)]
# Raw results stay in build/release/bench-results (ALERT_BENCH_OUT); the table is also written
# there as table.md, and the scaling tables drawn beside it as scaling.png.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-build/release}" && pwd)
runs=5
source bench/lib.sh
bench_smoke && runs=1

for binary in bench/bench_base64 bench/bench_charsets bench/bench_client_tree \
    bench/bench_convert_once bench/bench_exchange bench/bench_mail_send bench/bench_net_http \
    bench/bench_smtp_send_once bench/bench_support bench/bench_render bench/bench_page_faults \
    alertmodule.so apps/alerthost/alerthost tools/searchsim/searchsim tools/mailsink/mailsink; do
    [ -e "$build/$binary" ] || { echo "missing $build/$binary: ./alert.sh bench builds it" >&2; exit 2; }
done

# The peers: Postfix's smtp-source and smtp-sink (the programs only: "No configuration" sets up
# no mail system and starts none), the curl command, GNU time for peak memory.
install_peers() {
    local missing=() p
    for p in postfix curl time python3 python3-matplotlib libc-bin redis-server; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    echo "Installing: ${missing[*]}"
    echo "postfix postfix/main_mailer_type select No configuration" | $sudo debconf-set-selections
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}
# A smoke run (the tests) uses what the test packages brought and installs nothing.
bench_smoke || install_peers

out=${ALERT_BENCH_OUT:-$build/bench-results}
rm -rf "$out"
mkdir -p "$out"
export ALERT_BENCH_OUT=$out

# One Google Benchmark program: five repetitions, every one kept in the JSON (the table
# gives their minimum, median and maximum), the medians shown.
gbench() { # name, filter
    echo "== bench_$1"
    local short=()
    bench_smoke && short=(--benchmark_min_time=0.001)
    "$build/bench/bench_$1" --benchmark_filter="$2" --benchmark_repetitions=$runs "${short[@]}" \
        --benchmark_display_aggregates_only=true --benchmark_out_format=json \
        --benchmark_out="$out/$1.json" | grep -E '_median|^Benchmark|^---' || true
}

started=$(date +%s)
gbench page_faults '.'
gbench support '/(1|8)$'
gbench render 'Parts/(1|8)$'
gbench client_tree 'BuildTreeOverBareParse|TreeMemory|WalkHits|WalkScaling'
gbench charsets '.'
gbench base64 '.'
gbench net_http '.'
gbench exchange 'Serve|CacheKey|Crypt|Zlib'
echo "== one fresh-process conversion beside the iconv program"
python3 bench/convert_vs_iconv.py "$build" $runs
echo "== SMTP engine beside smtp-source"
bench/mail_vs_smtp_source.sh "$build" $runs
echo "== pipeline beside smtp-source"
bench/pipeline_vs_smtp_source.sh "$build" $runs
echo "== the host at scale: workers and a Redis Stream"
bench/scale.sh "$build" $runs
echo "== spool on beside spool off, flush beside direct sending"
bench/spool_vs_direct.sh "$build" $runs
echo "== the resumable state after every document beside once a second"
bench/state_interval.sh "$build" $runs
echo "== the recipient ledger beside none, and digests of held items at three sizes"
bench/ledger_and_digests.sh "$build" $runs
echo "== sessions that carry many messages beside smtp-source -d, replies 2 ms"
bench/sessions_vs_smtp_source.sh "$build" $runs
echo "== relay sessions kept between documents beside each document's own, replies 20 ms"
bench/connection_cache.sh "$build" $runs
echo "== one document with 1,000 to 100,000 agents, per-agent and list mails"
bench/agents.sh "$build" $runs
echo "== all runs took $(($(date +%s) - started)) s"
echo

# Debian's python3, which python3-matplotlib belongs to, even when another one comes first.
python=/usr/bin/python3
[ -x "$python" ] || python=python3
"$python" bench/table.py "$out" | tee "$out/table.md"
