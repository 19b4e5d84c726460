#!/usr/bin/env bash
# The whole alert road on one machine: searchsim and mailsink on free loopback ports, a
# configuration pointing at them in a fresh work folder, alerthost over the example
# documents, then the statistics, the mails that arrived and one of them in full.
#   examples/demo.sh [BUILD_DIR] [--keep]    (BUILD_DIR defaults to build/release)
set -euo pipefail
examples=$(cd "$(dirname "$0")" && pwd)
demo_name=demo
# shellcheck source=examples/demo_lib.sh
source "$examples/demo_lib.sh"
demo_args "$@"
demo_programs

demo_start

"$searchsim" --agents "$examples/agents.json" --docs "$examples/docs" --port 0 \
    --port-file "$work/searchsim.port" --log "$work/searchsim.log" 2>"$work/searchsim.err" &
pids+=($!)
"$mailsink" --dir "$work/mails" --port 0 --port-file "$work/mailsink.port" \
    2>"$work/mailsink.err" &
pids+=($!)
search_port=$(wait_port "$work/searchsim.port" "$work/searchsim.err" searchsim)
smtp_port=$(wait_port "$work/mailsink.port" "$work/mailsink.err" mailsink)
echo "searchsim listens on 127.0.0.1:$search_port, mailsink on 127.0.0.1:$smtp_port"
echo "work folder: $work"

# The example configuration with the servers' ports, absolute file names and a log file.
sed -e "s#^Module=.*#Module=$module#" \
    -e "s#^KOVASERVER=.*#KOVASERVER=127.0.0.1:$search_port#" \
    -e "s#^SMTPPORT=.*#SMTPPORT=$smtp_port#" \
    -e "s#^\(\(ATTACHMENT\|LIST\)\{0,1\}Template\)=#\1=$examples/#" \
    -e "s#^\[Pipeline\]#[Pipeline]\nLogFile=$work/alerthost.log#" \
    "$examples/alert.cfg" >"$work/alert.cfg"
# The references point at searchsim, which serves examples/docs.
sed -e "s#http://127.0.0.1:9000/#http://127.0.0.1:$search_port/#g" \
    "$examples/documents.jsonl" >"$work/documents.jsonl"

echo
echo "== alerthost --config $work/alert.cfg documents.jsonl"
status=0
(cd "$work" && "$alerthost" --config alert.cfg --stats-json stats.json documents.jsonl) ||
    status=$?
echo
echo "== the first log lines ($work/alerthost.log)"
head -n 12 "$work/alerthost.log"
echo "   ... $(wc -l <"$work/alerthost.log") lines in all"
stop_servers

mails=("$work"/mails/*.eml)
[ -e "${mails[0]}" ] || mails=()
echo
echo "== mails in the sink: ${#mails[@]}"
if [ ${#mails[@]} -gt 0 ]; then
    shown=""
    for mail in "${mails[@]}"; do
        if grep -q '^Content-Disposition: attachment' "$mail"; then
            shown=$mail
            break
        fi
    done
    [ -n "$shown" ] || shown=${mails[0]}
    echo
    echo "== one of them: $(basename "$shown")"
    tr -d '\r' <"$shown"
fi
echo
if [ "$status" -eq 0 ]; then
    echo "The demo ran: $(grep -c 'Creating Alert Mail' "$work/alerthost.log") per-agent alert" \
        "mails and $(grep -c 'Digest: Sending emails' "$work/alerthost.log") list mails handed to the sink."
else
    echo "alerthost ended with exit code $status (see the log lines above)." >&2
fi
exit "$status"
