#!/usr/bin/env python3
"""The benchmark report: reads the figures bench/run.sh left in a folder (Google Benchmark JSON
medians and the peer scripts' .tsv lines) and prints, in Markdown, the table of our figure, the
peer's, their ratio and the goal, then the scaling tables.
    python3 bench/table.py FOLDER"""
import json
import os
import platform
import statistics
import sys
import time

folder = sys.argv[1]


def medians(name):
    """Median aggregates of one benchmark program, by run name."""
    path = os.path.join(folder, name + ".json")
    if not os.path.exists(path):
        return {}
    found = {}
    for b in json.load(open(path))["benchmarks"]:
        if b.get("aggregate_name") == "median":
            found[b["run_name"]] = b
    return found


def pick(table, prefix):
    """The one entry whose run name starts with prefix, or None."""
    for name, b in table.items():
        if name == prefix or name.startswith(prefix + "/"):
            return b
    return None


def ms(b, clock="cpu_time"):
    scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b["time_unit"]]
    return b[clock] * scale


def lines(name):
    path = os.path.join(folder, name + ".tsv")
    if not os.path.exists(path):
        return []
    return [line.split() for line in open(path) if line.strip()]


rows = []  # what, ours, peer, ratio, goal, met, note


def row(what, ours, peer, ratio, goal, met, note=""):
    rows.append((what, ours, peer, "%.2fx" % ratio if ratio is not None else "-", goal,
                 "?" if met is None else ("yes" if met else "**no**"), note))


def fmt(value, unit):
    if value is None:
        return "-"
    if value >= 100:
        return "%.0f %s" % (value, unit)
    if value >= 10:
        return "%.1f %s" % (value, unit)
    return "%.2f %s" % (value, unit)


def mbps(b):
    return b["bytes_per_second"] / 1e6 if b else None


# Answer trees
tree = medians("client_tree")
b = pick(tree, "BuildTreeOverBareParse")
if b:
    r = b["build_over_bare"]
    row("Tree building, 5,000-hit answer (3.5 MB), CPU", fmt(b["build_ms"], "ms"),
        "expat bare parse " + fmt(b["bare_ms"], "ms"), r, "cost <= 2.0x", r <= 2.0)
b = pick(tree, "WalkScaling")
if b:
    r = b["walk10k_over_walk5k"]
    row("Answer walk, 10,000 hits over 5,000 (six values a hit)", "-", "-", r, "<= 2.2x",
        r <= 2.2)
b = pick(tree, "TreeMemory")
if b:
    r = b["tree_bytes_per_answer_byte"]
    row("Tree heap per answer byte", fmt(r * b["answer_bytes"] / 2**20, "MiB"),
        "answer " + fmt(b["answer_bytes"] / 2**20, "MiB"), r, "<= 8x", r <= 8)

# Character sets
cs = medians("charsets")
for pair, label in (("Utf8ToWindows1252", "UTF-8 -> windows-1252"), ("GbkToUtf8", "GBK -> UTF-8"),
                    ("ShiftJisToUtf8", "Shift_JIS -> UTF-8"), ("Utf8ToBig5", "UTF-8 -> Big5")):
    o, p = pick(cs, "Ours_" + pair), pick(cs, "Iconv_" + pair)
    if o and p:
        r = mbps(o) / mbps(p)
        row("Charset %s, 10 MB, CPU" % label, fmt(mbps(o), "MB/s"), "iconv " + fmt(mbps(p), "MB/s"),
            r, "speed >= 1.0x", r >= 1.0)

# HTTP and the socket layer (wall time: the work is split between processes and the kernel)
net = medians("net_http")
o, p = pick(net, "BM_EnginePost"), pick(net, "BM_CurlEasyPost")
if o and p:
    r = o["items_per_second"] / p["items_per_second"]
    row("HTTP POST, fresh connection, 2 KB answer", fmt(o["items_per_second"], "/s"),
        "libcurl " + fmt(p["items_per_second"], "/s"), r, "speed >= 1.0x", r >= 1.0)
o, p = pick(net, "BM_NetReceiveAll200MB"), pick(net, "BM_CurlCommand200MB")
bare, default = pick(net, "BM_BareLoop6193Buffer200MB"), pick(net, "BM_BareLoopDefaultBuffer200MB")
if o and p:
    r = mbps(o) / mbps(p)
    note = ""
    if bare and default:
        note = ("bounded by the receive path as designed (6193-byte socket receive buffer, reads of at "
                "most 4096 bytes, a poll before each): a bare poll+recv(4096) loop on the same "
                "buffer does %s (ours %s), the same loop on the kernel's default buffer %s, "
                "curl %s" % (fmt(mbps(bare), "MB/s"), fmt(mbps(o), "MB/s"),
                             fmt(mbps(default), "MB/s"), fmt(mbps(p), "MB/s")))
    row("netReceiveAll, 200 MB answer", fmt(mbps(o), "MB/s"), "curl -o /dev/null " +
        fmt(mbps(p), "MB/s"), r, "speed >= 0.8x", r >= 0.8, note)

# Base64
b64 = medians("base64")
o, p = pick(b64, "Ours_Base64Encode"), pick(b64, "OpenSSL_EncodeBlock")
if o and p:
    r = mbps(o) / mbps(p)
    row("base64Encode, 64 MB, CPU", fmt(mbps(o), "MB/s"), "EVP_EncodeBlock " + fmt(mbps(p), "MB/s"),
        r, "speed >= 0.5x", r >= 0.5)

# Cache and encryption
ex = medians("exchange")
o, p, key = pick(ex, "Serve/cached:1"), pick(ex, "Serve/cached:0"), pick(ex, "CacheKey")
if o and p:
    cached, loop = ms(o, "real_time") * 1000, ms(p, "real_time") * 1000
    r = loop / cached
    note = ""
    if key:
        k, hit = ms(key) * 1000, ms(o) * 1000
        note = ("bounded by the cache key as designed, the MD5 digest of the request: the key alone "
                "costs %s of CPU, %.0f%% of a hit's %s; one loopback exchange takes %.0fx the "
                "key" % (fmt(k, "us"), 100 * k / hit, fmt(hit, "us"), loop / (ms(key, "real_time") * 1000)))
    row("Cached answer vs one loopback exchange", fmt(cached, "us"), "loopback " + fmt(loop, "us"),
        r, "speed >= 100x", r >= 100, note)
o, p = pick(ex, "Crypt"), pick(ex, "Zlib")
if o and p:
    r = ms(o) / ms(p)
    row("Encrypt + decrypt 1 MB, CPU", fmt(ms(o), "ms"), "zlib compress+uncompress " +
        fmt(ms(p), "ms"), r, "cost <= 3.0x", r <= 3.0)

# Text building (no peer: cost per byte at 8x the input over 1x). Linear growth keeps it near
# 1.0, quadratic growth would make it 8; the 1x input fits the processor caches better, which
# alone moves it by up to a third on a busy machine.
sup = medians("support")
for name, label in (("FillTemplate", "Template fill, 800 KB over 100 KB"),
                    ("BuildText", "Text building, 10 MB over 1.25 MB")):
    one, eight = sup.get(name + "/1"), sup.get(name + "/8")
    if one and eight:
        r = mbps(one) / mbps(eight)
        row(label + ", cost per byte", fmt(mbps(eight), "MB/s"), "1x " + fmt(mbps(one), "MB/s"), r,
            "<= 1.5x (linear)", r <= 1.5)

# SMTP engine and pipeline: median of the per-run ratios
for name, label, goal, mails in (("smtp", "SMTP engine, 10,000 mails of 2 KB, 32 sessions", 1.0,
                                  10000),
                                 ("pipeline", "Pipeline, 1,000 documents -> 20,000 mails", 0.5,
                                  20000)):
    compare = [(float(f[1]), float(f[2])) for f in lines(name) if f[0] == "compare"]
    if compare:
        r = statistics.median(t / o for t, o in compare)
        theirs = statistics.median(mails / t for t, _ in compare)
        ours = statistics.median(mails / o for _, o in compare)
        row(label, fmt(ours, "mails/s"), "smtp-source " + fmt(theirs, "msg/s"), r,
            "speed >= %.1fx" % goal, r >= goal)
    if name == "smtp":
        for kind, *rest in lines(name):
            if kind == "idle":
                share = float(rest[0])
                row("SMTP engine idle, 32 sessions waiting 10 s", "%.2f%% of a core" % share, "-",
                    None, "<= 5% of a core", share <= 5)

# The spool: the pipeline with it against without it, a flush of a 20,000-mail backlog against
# sending the same mails directly (throughput ratios, median of the runs)
for kind, label, peer, goal in (("spool", "Pipeline with the spool, 20,000 mails", "spool off", 0.5),
                                ("flush", "Flush of a 20,000-mail backlog", "direct sending", 0.8)):
    pairs = [(float(f[1]), float(f[2])) for f in lines("spool") if f[0] == kind]
    if pairs:
        r = statistics.median(base / ours for base, ours in pairs)
        row(label, fmt(statistics.median(20000 / o for _, o in pairs), "mails/s"),
            peer + " " + fmt(statistics.median(20000 / b for b, _ in pairs), "mails/s"), r,
            "speed >= %.1fx" % goal, r >= goal)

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
print()
print("Scaling, SMTP engine (32 sessions into smtp-sink, median of 3, sizes interleaved):")
print()
print("| mails | seconds | ms per mail |")
print("|---|---|---|")
sizes = {}
for name, b in medians("smtp_scale").items():
    sizes[int(name.split("/")[1])] = ms(b, "real_time") / 1000
for n in sorted(sizes):
    print("| %d | %.2f | %.3f |" % (n, sizes[n], 1000 * sizes[n] / n))

print()
print("Scaling, answer walk (six values a hit, median of 5, CPU):")
print()
print("| hits | ms | us per hit |")
print("|---|---|---|")
walks = sorted((int(n.split("/")[1]), b) for n, b in tree.items() if n.startswith("WalkHits/"))
for n, b in walks:
    print("| %d | %.2f | %.2f |" % (n, ms(b), 1000 * ms(b) / n))

print()
print("Scaling, pipeline (alerthost, 20 mails a document, median of 3 rounds over the sizes):")
print()
print("| documents | seconds | ms per document | ms per mail | alerthost peak RSS |")
print("|---|---|---|---|---|")
runs = {}
for kind, *rest in lines("pipeline"):
    if kind == "scale":
        runs.setdefault(int(rest[0]), []).append((float(rest[1]), int(rest[2])))
for n in sorted(runs):
    seconds = statistics.median(s for s, _ in runs[n])
    peak = max(k for _, k in runs[n])
    print("| %d | %.2f | %.2f | %.3f | %.1f MiB |" % (n, seconds, 1000 * seconds / n,
                                                       1000 * seconds / (n * 20), peak / 1024))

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
load = os.getloadavg()
print("Measured %s on %s, %d cores, %s %s; load average %.1f at the end." %
      (time.strftime("%Y-%m-%d", time.gmtime()), cpu, os.cpu_count() or 0, platform.system(),
       platform.release(), load[0]))
