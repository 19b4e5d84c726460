#!/usr/bin/env bash
# Soak run: 20,000 documents through alerthost and the alert module into mailsink, which refuses
# 5% of the recipients. Samples alerthost's resident memory and open descriptors while it runs,
# prints the curve, and checks that every refused alert is logged exactly once, that every other
# alert was stored exactly once and that nothing else arrived.
#   bench/soak.sh [build dir (build/release)] [documents (20000)]
# Not part of ./alert.sh test: it runs for minutes. The samples stay in soak.csv of the working
# folder when KEEP=1.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-build/release}" && pwd)
source "$(dirname "$0")/lib.sh"
documents=${2:-$(bench_size 20000 200)}
agents=40
refused=2 # agents whose address the sink refuses: 5% of the recipients
for binary in alertmodule.so apps/alerthost/alerthost tools/searchsim/searchsim \
    tools/mailsink/mailsink; do
    [ -e "$build/$binary" ] || {
        echo "missing $build/$binary: build alerthost alertmodule searchsim mailsink" >&2
        exit 2
    }
done

bench_workdir

# Agent i is trained on the word "topicNN"; document d names topic d mod agents, so each
# document matches exactly one agent and every agent gets documents/agents alerts.
python3 - "$agents" "$documents" <<'PY'
import json, sys
agents, documents = int(sys.argv[1]), int(sys.argv[2])
with open("agents.json", "w") as f:
    json.dump([{"username": "user%02d" % i, "email": "user%02d@example.test" % i,
                "name": "User %d" % i, "training": "~[x] topic%02d" % i}
               for i in range(agents)], f)
with open("docs.jsonl", "w") as f:
    for d in range(documents):
        f.write(json.dumps({"reference": "http://example.test/doc%d" % d,
                            "title": "Report topic%02d number %d" % (d % agents, d),
                            "content": "Some words about the topic. " * 10}) + "\n")
with open("mail.tpl", "w") as f:
    f.write("Dear AGENTNAME,\r\n\r\nZNETITLE\r\nZNEREFERENCE\r\n\r\nZNECONTENT\r\n")
PY

"$build/tools/searchsim/searchsim" --agents agents.json --port 0 --port-file search.port \
    2>search.log &
pids+=($!)
refuse=()
for i in $(seq 0 $((refused - 1))); do refuse+=(--refuse "$(printf 'user%02d@example.test' "$i")"); done
"$build/tools/mailsink/mailsink" --dir mails --port 0 --port-file sink.port "${refuse[@]}" \
    2>sink.log &
pids+=($!)
wait_port search.port
wait_port sink.port

bench_config 5 "$(cat sink.port)" "ATTACHMENTTemplate=$work/mail.tpl" FIELDS=TITLE \
    FIELDMAPPINGS=TITLE NextTask=End >soak.cfg

start=$(date +%s.%N)
"$build/apps/alerthost/alerthost" --config soak.cfg --no-progress --stats-json stats.json \
    docs.jsonl >host.out 2>&1 &
host=$!
pids+=("$host")

# Four samples a second: seconds, documents done, resident kB, open descriptors.
echo "seconds,documents,rss_kb,descriptors" >soak.csv
while kill -0 "$host" 2>/dev/null; do
    rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$host/status" 2>/dev/null || true)
    fds=$(find "/proc/$host/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l || true)
    done_count=$(grep -c 'Document matched' host.log 2>/dev/null || true)
    [ -n "$rss" ] && echo "$(python3 -c "print(round($(date +%s.%N) - $start, 1))"),${done_count:-0},$rss,$fds" >>soak.csv
    sleep 0.25
done
wait "$host" && code=0 || code=$?
seconds=$(python3 -c "print(round($(date +%s.%N) - $start, 1))")
echo "alerthost exit code $code after ${seconds}s"

python3 - "$agents" "$documents" "$refused" <<'PY'
import collections, csv, glob, json, re, sys
agents, documents, refused = (int(a) for a in sys.argv[1:4])
ok = True
def check(condition, text):
    global ok
    print(("ok    " if condition else "FAIL  ") + text)
    ok = ok and condition

figures = json.load(open("stats.json"))["tasks"]["Alert"]
check(figures["AlertDocumentInputs"] == documents, "documents in: %s" % figures)
check(figures["AlertQueryFailures"] == 0, "no query failures")
check(figures["AlertMatches"] == documents, "one match per document")

expected = collections.Counter()
for d in range(documents):
    expected["user%02d@example.test" % (d % agents)] += 1
logged = collections.Counter()
for line in open("host.log", errors="replace"):
    m = re.search(r"Error, alert mail to (\S+) not delivered", line)
    if m:
        logged[m.group(1)] += 1
stored = collections.Counter()
for path in glob.glob("mails/*.eml"):
    with open(path, "rb") as f:
        for line in f:
            if not line.startswith(b"X-Envelope-"):
                break
            if line.startswith(b"X-Envelope-To: <"):
                stored[line[16:].split(b">")[0].decode()] += 1
refusedAddresses = ["user%02d@example.test" % i for i in range(refused)]
for address in expected:
    if address in refusedAddresses:
        check(logged[address] == expected[address] and stored[address] == 0,
              "%s refused: logged %d times for %d alerts, stored %d"
              % (address, logged[address], expected[address], stored[address]))
    elif logged[address] or stored[address] != expected[address]:
        check(False, "%s: stored %d of %d, logged %d"
              % (address, stored[address], expected[address], logged[address]))
check(sum(stored.values()) == documents - sum(expected[a] for a in refusedAddresses),
      "stored %d mails, each accepted alert once" % sum(stored.values()))
check(set(logged) <= set(refusedAddresses), "only refused recipients logged")

rows = [r for r in csv.DictReader(open("soak.csv"))]
print("\nthe curve (every tenth of the run):")
print("  seconds  documents   RSS MiB  descriptors")
step = max(1, len(rows) // 10)
for r in rows[::step] + ([rows[-1]] if rows and (len(rows) - 1) % step else []):
    print("  %7s  %9s  %8.1f  %11s" % (r["seconds"], r["documents"], int(r["rss_kb"]) / 1024,
                                      r["descriptors"]))
warm = [r for r in rows if int(r["documents"]) >= documents // 10]
if len(warm) >= 2:
    rss = [int(r["rss_kb"]) for r in warm]
    fds = [int(r["descriptors"]) for r in warm]
    print("after warm-up (10%% of the documents): RSS %.1f to %.1f MiB (first %.1f, last %.1f), "
          "descriptors %d to %d" % (min(rss) / 1024, max(rss) / 1024, rss[0] / 1024,
                                   rss[-1] / 1024, min(fds), max(fds)))
sys.exit(0 if ok else 1)
PY
