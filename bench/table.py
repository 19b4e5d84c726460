#!/usr/bin/env python3
"""The benchmark report: reads the figures bench/run.sh left in a folder (Google Benchmark JSON
with every repetition, the peer scripts' .tsv lines) and prints, in Markdown, the table of our
figure, the peer's and their ratio, each as the median with the minimum and maximum of the runs,
against the goal (met or not on the median); then the scaling tables, which it also draws as
one PNG beside the table (scaling.png, with python3-matplotlib).
    python3 bench/table.py FOLDER"""
import json
import os
import platform
import statistics
import sys
import time

folder = sys.argv[1]


def load(name):
    """Every repetition of one benchmark program, as lists by run name, and the medians."""
    path = os.path.join(folder, name + ".json")
    runs, medians = {}, {}
    if not os.path.exists(path):
        return runs, medians
    for b in json.load(open(path))["benchmarks"]:
        if b.get("run_type") == "aggregate":
            if b.get("aggregate_name") == "median":
                medians[b["run_name"]] = b
        elif "error_message" not in b:
            runs.setdefault(b["run_name"], []).append(b)
    return runs, medians


def pick(table, prefix):
    """The entry whose run name is prefix or starts with prefix + "/", or None."""
    for name, b in table.items():
        if name == prefix or name.startswith(prefix + "/"):
            return b
    return None


def ms(b, clock="cpu_time"):
    scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b["time_unit"]]
    return b[clock] * scale


def mbps(b):
    return b["bytes_per_second"] / 1e6


def lines(name):
    path = os.path.join(folder, name + ".tsv")
    if not os.path.exists(path):
        return []
    return [line.split() for line in open(path) if line.strip()]


def fmt(value, unit):
    if value >= 100:
        return "%.0f %s" % (value, unit)
    if value >= 10:
        return "%.1f %s" % (value, unit)
    return "%.2f %s" % (value, unit)


def spread(values, unit, label=""):
    """median (min - max) of a list of figures."""
    if not values:
        return "-"
    text = fmt(statistics.median(values), unit)
    if len(values) > 1:
        text += " (%s - %s)" % (fmt(min(values), "").strip(), fmt(max(values), "").strip())
    return (label + " " + text).strip()


def ratio_text(ratios):
    if not ratios:
        return "-"
    text = "%.2fx" % statistics.median(ratios)
    if len(ratios) > 1:
        text += " (%.2f - %.2f)" % (min(ratios), max(ratios))
    return text


rows = []  # what, ours, peer, ratio, goal, met, note


def row(what, ours, peer, ratios, goal, test, note=""):
    met = None if not ratios else test(statistics.median(ratios))
    rows.append((what, ours, peer, ratio_text(ratios), goal,
                 "?" if met is None else ("yes" if met else "**no**"), note))


def paired(ours, peers, figure):
    """Ratios of repetition i of ours over repetition i of the peer, by figure."""
    return [figure(o) / figure(p) for o, p in zip(ours, peers) if figure(p)]


# Answer trees: building and releasing, both sides from first allocation to last release
tree_runs, tree = load("client_tree")
b = pick(tree_runs, "BuildTreeOverBareParse")
if b:
    row("Tree building and release, 5,000-hit answer (3.5 MB), CPU",
        spread([r["build_ms"] + r["free_ms"] for r in b], "ms"),
        spread([r["bare_ms"] for r in b], "ms", "expat create, parse, free"),
        [r["build_over_bare"] for r in b], "cost <= 2.0x", lambda r: r <= 2.0)
b = pick(tree_runs, "WalkScaling")
if b:
    row("Answer walk, 10,000 hits over 5,000 (six values a hit)", "-", "-",
        [r["walk10k_over_walk5k"] for r in b], "<= 2.2x", lambda r: r <= 2.2)
b = pick(tree_runs, "TreeMemory")
if b:
    answer = b[0]["answer_bytes"]
    row("Tree heap per answer byte (mapped blocks counted)",
        spread([r["tree_bytes_per_answer_byte"] * answer / 2**20 for r in b], "MiB"),
        "answer " + fmt(answer / 2**20, "MiB"), [r["tree_bytes_per_answer_byte"] for r in b],
        "<= 8x", lambda r: r <= 8)

# Character sets: the same call on both sides in one process, then whole fresh processes
cs_runs, _ = load("charsets")
labels = (("Utf8ToWindows1252", "utf8_to_windows1252", "UTF-8 -> windows-1252"),
          ("GbkToUtf8", "gbk_to_utf8", "GBK -> UTF-8"),
          ("ShiftJisToUtf8", "shiftjis_to_utf8", "Shift_JIS -> UTF-8"),
          ("Utf8ToBig5", None, "UTF-8 -> Big5"),
          ("EucJpToUtf8", "eucjp_to_utf8", "EUC-JP -> UTF-8"),
          ("Utf8ToJis", "utf8_to_jis", "UTF-8 -> ISO-2022-JP"))
for pair, _, label in labels:
    o, p = pick(cs_runs, "Ours_" + pair), pick(cs_runs, "Iconv_" + pair)
    if o and p:
        row("Charset %s, 10 MB in one process, CPU" % label, spread([mbps(r) for r in o], "MB/s"),
            spread([mbps(r) for r in p], "MB/s", "iconv(3)"), paired(o, p, mbps),
            "speed >= 1.0x", lambda r: r >= 1.0)
process = lines("charsets_process")
for _, name, label in labels:
    runs = [(float(f[1]), float(f[2])) for f in process if f[0] == name]
    if runs:
        row("Charset %s, 10 MB, one fresh process, CPU" % label,
            spread([1000 * o for o, _ in runs], "ms"),
            spread([1000 * t for _, t in runs], "ms", "iconv program"),
            [t / o for o, t in runs if o], "speed >= 1.0x", lambda r: r >= 1.0)

# HTTP and the socket layer (wall time: the work is split between processes and the kernel)
net_runs, net = load("net_http")
o, p = pick(net_runs, "BM_EnginePost"), pick(net_runs, "BM_CurlEasyPost")
if o and p:
    per = lambda r: r["items_per_second"]
    row("HTTP POST, fresh connection, 2 KB answer", spread([per(r) for r in o], "/s"),
        spread([per(r) for r in p], "/s", "libcurl"), paired(o, p, per), "speed >= 1.0x",
        lambda r: r >= 1.0)
o, p = pick(net_runs, "BM_NetReceiveAll200MB"), pick(net_runs, "BM_CurlEasy200MB")
bare = pick(net, "BM_BareLoop6193Buffer200MB")
default = pick(net, "BM_BareLoopDefaultBuffer200MB")
command = pick(net, "BM_CurlCommand200MB")
if o and p:
    note = ""
    if bare and default:
        note = ("bounded by the receive path as designed (6193-byte socket receive buffer, reads of at "
                "most 4096 bytes, a poll before each): a bare poll+recv(4096) loop on the same "
                "buffer does %s (ours %s), the same loop on the kernel's default buffer %s, "
                "libcurl %s" % (fmt(mbps(bare), "MB/s"), fmt(statistics.median(mbps(r) for r in o), "MB/s"),
                                fmt(mbps(default), "MB/s"), fmt(statistics.median(mbps(r) for r in p), "MB/s")))
        if command:
            note += ", the curl program to /dev/null %s" % fmt(mbps(command), "MB/s")
    row("netReceiveAll, 200 MB answer into memory", spread([mbps(r) for r in o], "MB/s"),
        spread([mbps(r) for r in p], "MB/s", "libcurl into memory"), paired(o, p, mbps),
        "speed >= 0.8x", lambda r: r >= 0.8, note)

# Base64
b64_runs, _ = load("base64")
o, p = pick(b64_runs, "Ours_Base64Encode"), pick(b64_runs, "OpenSSL_EncodeBlock")
if o and p:
    row("base64Encode, 64 MB, CPU", spread([mbps(r) for r in o], "MB/s"),
        spread([mbps(r) for r in p], "MB/s", "EVP_EncodeBlock"), paired(o, p, mbps),
        "speed >= 0.5x", lambda r: r >= 0.5)

# Cache and encryption
ex_runs, ex = load("exchange")
o, p, key = pick(ex_runs, "Serve/cached:1"), pick(ex_runs, "Serve/cached:0"), pick(ex, "CacheKey")
if o and p:
    us = lambda r: ms(r, "real_time") * 1000
    note = ""
    hit = statistics.median(ms(r) * 1000 for r in o)
    loop = statistics.median(us(r) for r in p)
    if key:
        k = ms(key) * 1000
        note = ("bounded by the cache key as designed, the MD5 digest of the request: the key alone "
                "costs %s of CPU, %.0f%% of a hit's %s; one loopback exchange takes %.0fx the "
                "key" % (fmt(k, "us"), 100 * k / hit, fmt(hit, "us"), loop / (ms(key, "real_time") * 1000)))
    row("Cached answer vs one loopback exchange", spread([us(r) for r in o], "us"),
        spread([us(r) for r in p], "us", "loopback"), [us(q) / us(c) for c, q in zip(o, p)],
        "speed >= 100x", lambda r: r >= 100, note)
o, p = pick(ex_runs, "Crypt"), pick(ex_runs, "Zlib")
if o and p:
    row("Encrypt + decrypt 1 MB, CPU", spread([ms(r) for r in o], "ms"),
        spread([ms(r) for r in p], "ms", "zlib compress+uncompress"), paired(o, p, ms),
        "cost <= 3.0x", lambda r: r <= 3.0)

# Text building (no peer: cost per byte at 8x the input over 1x). Linear growth keeps it near
# 1.0, quadratic growth would make it 8; the 1x input fits the processor caches better, which
# alone moves it by up to a third on a busy machine.
sup_runs, _ = load("support")
render_runs, _ = load("render")
for runs, name, label in ((sup_runs, "FillTemplate", "Template fill, 800 KB over 100 KB"),
                          (sup_runs, "BuildText", "Text building, 10 MB over 1.25 MB"),
                          (render_runs, "BM_RenderWithParts", "Mail rendering, 8 parts over 1")):
    one, eight = runs.get(name + "/1"), runs.get(name + "/8")
    if one and eight:
        row(label + ", cost per byte", spread([mbps(r) for r in eight], "MB/s"),
            spread([mbps(r) for r in one], "MB/s", "1x"), paired(one, eight, mbps),
            "<= 1.5x (linear)", lambda r: r <= 1.5)

# SMTP engine and pipeline: whole processes on both sides, the per-run ratios
for name, label, goal, mails in (("smtp", "SMTP engine, 10,000 mails of 2 KB, 32 sessions, "
                                  "whole processes", 1.0, 10000),
                                 ("pipeline", "Pipeline, 1,000 documents -> 20,000 mails, "
                                  "whole processes", 0.5, 20000)):
    compare = [(float(f[1]), float(f[2])) for f in lines(name) if f[0] == "compare"]
    if compare:
        row(label, spread([mails / o for _, o in compare], "mails/s"),
            spread([mails / t for t, _ in compare], "msg/s", "smtp-source"),
            [t / o for t, o in compare], "speed >= %.1fx" % goal, lambda r, g=goal: r >= g)
    if name == "smtp":
        for kind, *rest in lines(name):
            if kind == "idle":
                share = float(rest[0])
                rows.append(("SMTP engine idle, 32 sessions waiting 10 s",
                             "%.2f%% of a core" % share, "-", "-", "<= 5% of a core",
                             "yes" if share <= 5 else "**no**", ""))

# The host at scale (bench/scale.sh): 1,000 documents x 20 agents, search 5 ms, SMTP replies 2 ms
scale = [[float(x) for x in f[1:]] for f in lines("scale") if f[0] == "workers"]
if scale:
    row("Host, 16 workers vs 1, 1,000 documents x 20 agents, search 5 ms, SMTP replies 2 ms",
        spread([1000 / f[1] for f in scale], "docs/s"),
        spread([1000 / f[0] for f in scale], "docs/s", "1 worker"),
        [f[0] / f[1] for f in scale], "speed >= 8x", lambda r: r >= 8)
    row("Host from a Redis Stream vs the same file, 16 workers",
        spread([1000 / f[2] for f in scale], "docs/s"),
        spread([1000 / f[1] for f in scale], "docs/s", "file"),
        [f[1] / f[2] for f in scale], "speed >= 0.9x", lambda r: r >= 0.9)
    peak = max(f[3] for f in scale) / 1024
    rows.append(("Host peak resident memory, 16 workers", "%.1f MiB" % peak, "-", "-",
                 "< 64 MiB", "yes" if peak < 64 else "**no**", ""))

# The spool: the pipeline with it against without it, a flush of a 20,000-mail backlog against
# sending the same mails directly (throughput ratios)
for kind, label, peer, goal in (("spool", "Pipeline with the spool, 20,000 mails", "spool off", 0.9),
                                ("flush", "Flush of a 20,000-mail backlog through the connection cache",
                                 "direct sending, sessions per document", 1.0)):
    pairs = [(float(f[1]), float(f[2])) for f in lines("spool") if f[0] == kind]
    if pairs:
        row(label, spread([20000 / o for _, o in pairs], "mails/s"),
            spread([20000 / b for b, _ in pairs], "mails/s", peer), [b / o for b, o in pairs],
            "speed >= %.1fx" % goal, lambda r, g=goal: r >= g)

# The resumable state written after every document against at most once a second
# (bench/state_interval.sh): 1,000 documents x 20 agents, spool on
pairs = [(float(f[1]), float(f[2])) for f in lines("state") if f[0] == "state"]
if pairs:
    row("Pipeline with --state after every document, 20,000 mails",
        spread([20000 / e for _, e in pairs], "mails/s"),
        spread([20000 / s for s, _ in pairs], "mails/s", "once a second"),
        [s / e for s, e in pairs], "speed >= 0.95x", lambda r: r >= 0.95)

# The recipient ledger (bench/ledger_and_digests.sh): the pipeline with each ledger against
# none, and the digests of held items at three sizes (the time an item must stay flat)
ledger = [[float(x) for x in f[1:]] for f in lines("ledger") if f[0] == "ledger"]
for column, label, goal in ((1, "SQLite", 0.8), (2, "Redis", 0.7)):
    if ledger:
        row("Pipeline with the %s ledger, 20,000 mails" % label,
            spread([20000 / f[column] for f in ledger], "mails/s"),
            spread([20000 / f[0] for f in ledger], "mails/s", "no ledger"),
            [f[0] / f[column] for f in ledger], "speed >= %.1fx" % goal,
            lambda r, g=goal: r >= g)
digests = {}
for f in lines("ledger"):
    if f[0] == "digests":
        digests.setdefault(int(f[1]), []).append(float(f[2]))
if digests:
    smallest = min(digests)
    per_item = {size: sorted(t)[len(t) // 2] / size for size, t in digests.items()}
    for size in sorted(digests):
        row("Digests of %d held items for %d recipients (--send-due)" % (size, size // 10),
            spread([size / t for t in digests[size]], "items/s"),
            "%d items: %.1f us an item" % (smallest, per_item[smallest] * 1e6),
            [per_item[smallest] / per_item[size]], "linear: >= 0.7x",
            lambda r: r >= 0.7)

# Sessions that carry many messages (bench/sessions_vs_smtp_source.sh): 10,000 mails over 32
# sessions into a sink that answers every command after 2 ms, whole processes
sessions = [[float(x) for x in f[1:]] for f in lines("sessions") if f[0] == "run"]
if sessions:
    row("SMTP engine, 10,000 mails, 32 sessions, replies 2 ms: 100 messages a session vs 1",
        spread([10000 / f[1] for f in sessions], "mails/s"),
        spread([10000 / f[0] for f in sessions], "mails/s", "1 a session"),
        [f[0] / f[1] for f in sessions], "speed >= 3x", lambda r: r >= 3)
    row("The same, 100 messages a session vs smtp-source -d",
        spread([10000 / f[1] for f in sessions], "mails/s"),
        spread([10000 / f[2] for f in sessions], "msg/s", "smtp-source"),
        [f[2] / f[1] for f in sessions], "speed >= 1.5x", lambda r: r >= 1.5)

# Relay sessions kept between documents (bench/connection_cache.sh): 1,000 documents x 20
# agents, SMTP replies 20 ms, 8 workers; fields: seconds on, off, mean connections on, off,
# peak on, off, mails
cache = [[float(x) for x in f[1:]] for f in lines("cache") if f[0] == "cache"]
if cache:
    bound = 32 / (2 * 0.020)
    row("Host, relay 20 ms away, connection cache (32 connections, 8 workers) vs the round-trip "
        "bound 32 / (2 x 20 ms)",
        spread([f[6] / f[0] for f in cache], "mails/s"), "%.0f mails/s" % bound,
        [f[6] / f[0] / bound for f in cache], "speed >= 0.7x", lambda r: r >= 0.7)
    row("The same, cache on vs off (each document's own sessions), per connection held",
        spread([f[6] / f[0] / f[2] for f in cache], "mails/s"),
        spread([f[6] / f[1] / f[3] for f in cache], "mails/s", "off"),
        [(f[6] / f[0] / f[2]) / (f[6] / f[1] / f[3]) for f in cache], "speed >= 3x",
        lambda r: r >= 3,
        "at most 5x: 1 round trip a mail (2 for a session's first of a document) against 5 "
        "(greeting, EHLO, envelope, data, QUIT)")
    rows.append(("The same, cache on vs off, whole host",
                 spread([f[6] / f[0] for f in cache], "mails/s"),
                 spread([f[6] / f[1] for f in cache], "mails/s", "off"),
                 ratio_text([f[1] / f[0] for f in cache]), "-", "-",
                 "connections held on average: on %.0f, off %.0f"
                 % (statistics.median(f[2] for f in cache),
                    statistics.median(f[3] for f in cache))))

# One document with many agents (bench/agents.sh): what list gathering adds to the walk over
# the same answer, in alerthost's processor time; the whole road in the scaling table below
agent_runs = {}
for _, mode, n, cpu, wall, rss in lines("agents"):
    agent_runs.setdefault((mode, int(n)), []).append((float(cpu), float(wall), int(rss)))
largest = max((n for _, n in agent_runs), default=0)
walk, gathered = agent_runs.get(("none", largest)), agent_runs.get(("list", largest))
if walk and gathered:
    added = [g[0] - w[0] for w, g in zip(walk, gathered)]
    rows.append(("One document, %s agents, one list mail: processor time over the walk alone"
                 % format(largest, ","), spread(added, "s"),
                 spread([w[0] for w in walk], "s", "walk alone"), "-", "< 0.5 s",
                 "yes" if statistics.median(added) < 0.5 else "**no**", ""))
# Memory per document: its mails go out a slice at a time and the answer's records are built
# one at a time, so the largest document's per-agent run stays bounded; judged on the highest
# peak of the runs, beside the walk that builds one mail
per_agent = agent_runs.get(("agent", largest))
if per_agent:
    peaks = [r[2] / 1024 for r in per_agent]
    rows.append(("One document, %s agents, per-agent mails (at most 19,999): alerthost peak RSS"
                 % format(largest, ","), spread(peaks, "MiB"),
                 spread([w[2] / 1024 for w in walk or []], "MiB", "walk alone"), "-",
                 "peak RSS < 64 MiB", "yes" if max(peaks) < 64 else "**no**", ""))

print("| what | ours | peer | ratio | goal | met |")
print("|---|---|---|---|---|---|")
for what, ours, peer, ratio, goal, met, _ in rows:
    print("| %s | %s | %s | %s | %s | %s |" % (what, ours, peer, ratio, goal, met))
notes = [(what, note) for what, *_, note in rows if note]
if notes:
    print()
    for what, note in notes:
        print("- %s: %s." % (what, note))

# Scaling
smtp_scale = {}
for name, b in load("smtp_scale")[1].items():
    smtp_scale[int(name.split("/")[1])] = ms(b, "real_time") / 1000
walks = sorted((int(n.split("/")[1]), b) for n, b in tree.items() if n.startswith("WalkHits/"))
pipeline = {}
for kind, *rest in lines("pipeline"):
    if kind == "scale":
        pipeline.setdefault(int(rest[0]), []).append((float(rest[1]), int(rest[2])))

print()
print("Scaling, SMTP engine (32 sessions into smtp-sink, median of 3, sizes interleaved):")
print()
print("| mails | seconds | ms per mail |")
print("|---|---|---|")
for n in sorted(smtp_scale):
    print("| %d | %.2f | %.3f |" % (n, smtp_scale[n], 1000 * smtp_scale[n] / n))

print()
print("Scaling, answer walk (six values a hit, median of 5, CPU):")
print()
print("| hits | ms | us per hit |")
print("|---|---|---|")
for n, b in walks:
    print("| %d | %.2f | %.2f |" % (n, ms(b), 1000 * ms(b) / n))

print()
print("Scaling, pipeline (alerthost, 20 mails a document, median of 3 rounds over the sizes):")
print()
print("| documents | seconds | ms per document | ms per mail | alerthost peak RSS |")
print("|---|---|---|---|---|")
documents = {}
for n in sorted(pipeline):
    seconds = statistics.median(s for s, _ in pipeline[n])
    peak = max(k for _, k in pipeline[n])
    documents[n] = (seconds, peak)
    print("| %d | %.2f | %.2f | %.3f | %.1f MiB |" % (n, seconds, 1000 * seconds / n,
                                                       1000 * seconds / (n * 20), peak / 1024))

if agent_runs:
    print()
    print("Scaling, one document's agents (alerthost, medians; walk: at most one mail, per-agent: "
          "at most 19,999 mails, list: one mail):")
    print()
    print("| agents | mails | CPU s | wall s | peak RSS |")
    print("|---|---|---|---|---|")
    order = ("none", "agent", "list")
    for (mode, n), runs in sorted(agent_runs.items(), key=lambda i: (i[0][1], order.index(i[0][0]))):
        print("| %d | %s | %.2f | %.2f | %.1f MiB |" % (
            n, {"none": "walk", "agent": "per-agent", "list": "list"}[mode],
            statistics.median(r[0] for r in runs), statistics.median(r[1] for r in runs),
            max(r[2] for r in runs) / 1024))


def draw(path):
    """The three scaling tables as one figure: cost per item against size, flat when linear."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    figure, axes = plt.subplots(1, 3, figsize=(13, 3.8))
    panels = (
        (axes[0], "SMTP engine, 32 sessions", "mails", "ms per mail",
         [(n, 1000 * s / n) for n, s in sorted(smtp_scale.items())], None),
        (axes[1], "Answer walk, six values a hit", "hits", "us per hit",
         [(n, 1000 * ms(b) / n) for n, b in walks], None),
        (axes[2], "Pipeline, 20 mails a document", "documents", "ms per document",
         [(n, 1000 * s / n) for n, (s, _) in sorted(documents.items())],
         [(n, k / 1024) for n, (_, k) in sorted(documents.items())]),
    )
    for axis, title, x, y, points, memory in panels:
        axis.set_title(title)
        axis.set_xlabel(x)
        axis.set_ylabel(y)
        axis.set_xscale("log")
        if points:
            sizes = [p[0] for p in points]
            axis.plot(sizes, [p[1] for p in points], "o-")
            axis.set_ylim(0, max(p[1] for p in points) * 1.3)
            axis.set_xticks(sizes, [str(n) for n in sizes])
            axis.minorticks_off()
        if memory:
            twin = axis.twinx()
            twin.plot([p[0] for p in memory], [p[1] for p in memory], "s--", color="tab:orange")
            twin.set_ylabel("peak RSS, MiB", color="tab:orange")
            twin.set_ylim(0, max(p[1] for p in memory) * 1.3)
    figure.tight_layout()
    figure.savefig(path, dpi=90)


try:
    draw(os.path.join(folder, "scaling.png"))
    print()
    print("The scaling tables are drawn in scaling.png beside this table.")
except ImportError:
    print()
    print("(python3-matplotlib is missing: no scaling.png)")

# The machine
print()
cpu = "unknown processor"
try:
    for line in open("/proc/cpuinfo"):
        if line.startswith("model name"):
            cpu = line.split(":", 1)[1].strip()
            break
except OSError:
    pass
load_average = os.getloadavg()
print("Measured %s on %s, %d cores, %s %s; load average %.1f at the end. Ratios carry over "
      "between machines; absolute figures do not." %
      (time.strftime("%Y-%m-%d", time.gmtime()), cpu, os.cpu_count() or 0, platform.system(),
       platform.release(), load_average[0]))
# What fresh memory costs here: every whole copy a program makes pays it per 4 KiB page
fault_runs, _ = load("page_faults")
first, second = pick(fault_runs, "FirstTouch"), pick(fault_runs, "SecondTouch")
if first and second:
    per_page = lambda r: 1000 * ms(r) / r["pages"]
    print("A first touch of a fresh 4 KiB page costs %s of processor time on this machine "
          "(a second touch of the same page %s)." %
          (spread([per_page(r) for r in first], "us"), spread([per_page(r) for r in second], "us")))
