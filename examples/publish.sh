#!/usr/bin/env bash
# Publishes a JSON Lines file of documents to a Redis Stream: every non-empty line becomes one
# entry with the field doc, as alerthost --source expects.
#   examples/publish.sh FILE.jsonl STREAM [redis-cli options, e.g. -h HOST -p PORT]
# The lines go over one connection (redis-cli --pipe); the password, when the server needs
# one, is best given in the environment (REDISCLI_AUTH) rather than with -a.
set -euo pipefail
if [ $# -lt 2 ]; then
    echo "usage: $0 FILE.jsonl STREAM [redis-cli options]" >&2
    exit 2
fi
file=$1
stream=$2
shift 2
# The Redis protocol counts bytes, whatever the locale.
LC_ALL=C awk -v stream="$stream" '
    NF == 0 { next }
    { sub(/\r$/, "")
      printf "*5\r\n$4\r\nXADD\r\n$%d\r\n%s\r\n$1\r\n*\r\n$3\r\ndoc\r\n$%d\r\n%s\r\n",
             length(stream), stream, length($0), $0 }' "$file" | redis-cli "$@" --pipe
