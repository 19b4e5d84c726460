#!/usr/bin/env bash
# The scaled road on one machine: redis-server (append-only file), searchsim and mailsink on
# free loopback ports, the 50 example documents published to a stream, two alerthost
# processes with two workers each sharing it as one consumer group; then each host's
# statistics, the mails at the sink and one scrape of /metrics, and everything stopped.
#   examples/stream-demo.sh [BUILD_DIR] [--keep]    (BUILD_DIR defaults to build/release)
set -euo pipefail
examples=$(cd "$(dirname "$0")" && pwd)
demo_name=stream-demo
# shellcheck source=examples/demo_lib.sh
source "$examples/demo_lib.sh"
demo_args "$@"
demo_programs
for tool in redis-server redis-cli; do
    if ! command -v "$tool" >/dev/null; then
        echo "stream-demo: $tool is missing (apt-get install redis-server)" >&2
        exit 1
    fi
done

demo_start

# redis-server takes no port 0: free ports are tried until one binds.
start_redis() {
    local port _ attempt
    for attempt in $(seq 1 20); do
        port=$((20000 + (RANDOM * 7 + attempt) % 40000))
        # The stream's promise holds only over a Redis that keeps what it acknowledged.
        redis-server --port "$port" --bind 127.0.0.1 --save "" --appendonly yes \
            --appendfsync always --dir "$work" >"$work/redis.log" 2>&1 &
        local pid=$!
        for _ in $(seq 1 50); do
            if redis-cli -p "$port" ping >/dev/null 2>&1; then
                pids+=("$pid")
                echo "$port"
                return 0
            fi
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.1
        done
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    echo "stream-demo: redis-server did not start:" >&2
    cat "$work/redis.log" >&2
    return 1
}

# One scrape through bash's own TCP client, so that no HTTP tool is needed.
scrape() { # port
    exec 3<>"/dev/tcp/127.0.0.1/$1"
    printf 'GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n' >&3
    tr -d '\r' <&3 | sed '1,/^$/d'
    exec 3>&-
}

redis_port=$(start_redis)
"$searchsim" --agents "$examples/agents.json" --docs "$examples/docs" --port 0 \
    --port-file "$work/searchsim.port" --log "$work/searchsim.log" 2>"$work/searchsim.err" &
pids+=($!)
"$mailsink" --dir "$work/mails" --port 0 --port-file "$work/mailsink.port" \
    2>"$work/mailsink.err" &
pids+=($!)
search_port=$(wait_port "$work/searchsim.port" "$work/searchsim.err" searchsim)
smtp_port=$(wait_port "$work/mailsink.port" "$work/mailsink.err" mailsink)
echo "redis-server on 127.0.0.1:$redis_port, searchsim on 127.0.0.1:$search_port," \
    "mailsink on 127.0.0.1:$smtp_port"
echo "work folder: $work"

sed -e "s#^Module=.*#Module=$module#" \
    -e "s#^KOVASERVER=.*#KOVASERVER=127.0.0.1:$search_port#" \
    -e "s#^SMTPPORT=.*#SMTPPORT=$smtp_port#" \
    -e "s#^\(\(ATTACHMENT\|LIST\)\{0,1\}Template\)=#\1=$examples/#" \
    -e "s#^LogLevel=.*#LogLevel=2#" \
    "$examples/alert.cfg" >"$work/alert.cfg"
sed -e "s#http://127.0.0.1:9000/#http://127.0.0.1:$search_port/#g" \
    "$examples/documents.jsonl" >"$work/documents.jsonl"

echo
echo "== examples/publish.sh documents.jsonl docs -p $redis_port"
"$examples/publish.sh" "$work/documents.jsonl" docs -p "$redis_port" | tail -n 1

source_url=redis://127.0.0.1:$redis_port/docs
hosts=(a b)
host_pids=()
for name in "${hosts[@]}"; do
    mkdir -p "$work/host-$name"
    echo "== alerthost --workers 2 --source $source_url --consumer demo-$name --metrics 127.0.0.1:0"
    (cd "$work/host-$name" && exec "$alerthost" --config "$work/alert.cfg" --no-progress \
        --workers 2 --source "$source_url" --consumer "demo-$name" --metrics 127.0.0.1:0 \
        --stats-json stats.json >stdout.txt 2>log.txt) &
    host_pids+=($!)
done

# Done once every entry was delivered to the group and acknowledged.
group_done() {
    local info pending last delivered
    info=$(redis-cli -p "$redis_port" XINFO GROUPS docs 2>/dev/null) || return 1
    pending=$(echo "$info" | sed -n '/^pending$/{n;p}')
    delivered=$(echo "$info" | sed -n '/^last-delivered-id$/{n;p}')
    last=$(redis-cli -p "$redis_port" XINFO STREAM docs | sed -n '/^last-generated-id$/{n;p}')
    [ "$pending" = 0 ] && [ "$delivered" = "$last" ]
}
for _ in $(seq 1 600); do
    group_done && break
    sleep 0.1
done
group_done || echo "stream-demo: the hosts did not finish within a minute" >&2

metrics_port=$(grep -o 'metrics at http://127.0.0.1:[0-9]*' "$work/host-a/log.txt" | head -n 1 |
    sed 's/.*://')
echo
echo "== one scrape of host a's http://127.0.0.1:$metrics_port/metrics (alerthost_ lines)"
scrape "$metrics_port" | grep '^alerthost_' | grep -v '_bucket'

for pid in "${host_pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
done
status=0
for pid in "${host_pids[@]}"; do
    wait "$pid" || status=$?
done
for name in "${hosts[@]}"; do
    echo
    echo "== host $name (consumer demo-$name): its statistics"
    cat "$work/host-$name/stdout.txt"
done
stop_servers

mails=("$work"/mails/*.eml)
[ -e "${mails[0]}" ] || mails=()
echo
echo "== mails in the sink: ${#mails[@]}"
for mail in "${mails[@]:0:8}"; do
    tr -d '\r' <"$mail" | grep -m 1 '^Subject: '
done
[ ${#mails[@]} -le 8 ] || echo "   ... and $((${#mails[@]} - 8)) more"
echo
if [ "$status" -eq 0 ]; then
    echo "The stream demo ran: two hosts shared the 50 documents of one stream."
else
    echo "an alerthost ended with exit code $status (see $work/host-*/log.txt)." >&2
fi
exit "$status"
