#!/usr/bin/env python3
"""One fresh-process conversion of 10 MB beside the iconv program on the same file, both as
whole processes (start, table or module loading, reading, converting, writing the output to a
file): UTF-8 to windows-1252, GBK to UTF-8, Shift_JIS to UTF-8, EUC-JP to UTF-8 and UTF-8 to
ISO-2022-JP. The runs alternate, and
each is timed by the processor time (user + system) the process used, so other work on a
shared machine counts on neither side. Prints every run and the median ratio per pair; with
ALERT_BENCH_OUT set, leaves the figures there (charsets_process.tsv) for bench/table.py.
    bench/convert_vs_iconv.py [build dir (build/release)] [runs (5)]"""
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/release")
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
tool = os.path.join(build, "bench", "bench_convert_once")
# ALERT_BENCH_SMOKE=1 (bench/lib.sh): one short run that only proves the script still works.
size = 100 * 1024 if os.environ.get("ALERT_BENCH_SMOKE") == "1" else 10 * 1024 * 1024
if not os.access(tool, os.X_OK):
    sys.exit("missing %s: ./alert.sh bench builds it" % tool)
iconv = shutil.which("iconv")
if not iconv:
    sys.exit("the iconv program (libc-bin) is missing")


def tenfold(text):
    """A text of about 1 MB repeated to about 10 MB: quicker to make, the same to convert."""
    return text * 10


def words(points, codec, length):
    """About 1 MB of words of the given code points that codec holds, as UTF-8 text."""
    letters = []
    for p in points:
        try:
            chr(p).encode(codec)
            letters.append(chr(p))
        except UnicodeEncodeError:
            pass
    rng = random.Random(12345)
    parts, total = [], 0
    while total < size // 10:
        word = "".join(rng.choice(letters) for _ in range(length))
        word += ", " if rng.randrange(7) == 0 else " "
        parts.append(word)
        total += len(word.encode("utf-8"))
    return "".join(parts)


def western():
    """About 1 MB of mostly ASCII letters, an accented one now and then, as in Western text."""
    rng = random.Random(7)
    accented = "éèàüöç€’"
    out = []
    for _ in range(size // 10):
        r = rng.randrange(100)
        out.append(accented[r] if r < 8 else " " if r < 22 else chr(ord("a") + r % 26))
    return "".join(out)


# name, our source and target names, iconv's, the input bytes
pairs = [
    ("utf8_to_windows1252", "UTF-8", "windows-1252", "UTF-8", "WINDOWS-1252",
     tenfold(western()).encode("utf-8")),
    ("gbk_to_utf8", "GBK", "UTF-8", "GBK", "UTF-8",
     tenfold(words(range(0x4E00, 0x9FA6), "gbk", 3)).encode("gbk")),
    ("shiftjis_to_utf8", "Shift_JIS", "UTF-8", "SHIFT_JIS", "UTF-8",
     tenfold(words(range(0x3041, 0x3094), "shift_jis", 4)[: size // 40] +
             words(range(0x4E00, 0x7000), "shift_jis", 2)).encode("shift_jis")),
    # JIS X 0208, as both sides read EUC-JP: its JIS X 0212 characters are not converted here
    ("eucjp_to_utf8", "EUC-JP", "UTF-8", "EUC-JP", "UTF-8",
     tenfold(words(range(0x3041, 0x3094), "iso2022_jp", 4)[: size // 40] +
             words(range(0x4E00, 0x7000), "iso2022_jp", 2)).encode("euc_jp")),
    ("utf8_to_jis", "UTF-8", "JIS_Encoding", "UTF-8", "ISO-2022-JP",
     tenfold(words(range(0x3041, 0x3094), "iso2022_jp", 4)[: size // 40] +
             words(range(0x4E00, 0x7000), "iso2022_jp", 2)).encode("utf-8")),
]


def cpu_of(command, output):
    """Processor seconds (user + system) of one whole process, its output going to a file."""
    with open(output, "wb") as out:
        process = subprocess.Popen(command, stdout=out)
        _, status, usage = os.wait4(process.pid, 0)
    if status != 0:
        sys.exit("%s failed (status %d)" % (" ".join(command), status))
    return usage.ru_utime + usage.ru_stime


work = tempfile.mkdtemp(prefix="convert-bench-")
try:
    os.chdir(work)
    figures = []
    for name, ours_from, ours_to, their_from, their_to, data in pairs:
        with open(name + ".in", "wb") as f:
            f.write(data)
        ours = [tool, ours_from, ours_to, name + ".in"]
        theirs = [iconv, "-f", their_from, "-t", their_to, name + ".in"]
        # once each before timing: the table files are unpacked here, the file is cached
        cpu_of(ours, "ours.out")
        cpu_of(theirs, "theirs.out")
        if os.path.getsize("ours.out") == 0:
            sys.exit("%s: our conversion wrote nothing" % name)
        for run in range(runs):
            t = cpu_of(theirs, "theirs.out")
            o = cpu_of(ours, "ours.out")
            figures.append((name, o, t))
            print("%s run %d: iconv %.1f ms, ours %.1f ms, speed ratio %.2f" %
                  (name, run + 1, 1000 * t, 1000 * o, t / o if o else 0))
        ratios = [t / o for n, o, t in figures if n == name and o > 0]
        print("%s: median speed ratio (iconv time / ours) %.2f (goal 1.0 or more)" %
              (name, statistics.median(ratios)))
finally:
    os.chdir("/")
    shutil.rmtree(work, ignore_errors=True)

folder = os.environ.get("ALERT_BENCH_OUT")
if folder:
    with open(os.path.join(folder, "charsets_process.tsv"), "a") as f:
        for name, o, t in figures:
            f.write("%s %.6f %.6f\n" % (name, o, t))
