#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Times relinx against the commands a user would type instead.

Builds the release binary and the corpus generator (preset 'bench'), makes the
corpora in bench/out/ when missing, then runs every command on every corpus in
interleaved rounds in a shuffled order (page cache warm, destination on disk,
dirty pages synced before each run), and reports medians
of wall time and the peak resident memory of each command. Writes
bench/results.md and bench/results.svg (gnuplot).

    python3 bench/run.py [--rounds 9] [--big-rounds 3] [--only NAME,...]
"""
import argparse
import os
import platform
import random
import resource
import shutil
import signal
import statistics
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "bench"))
from readme import replace_between  # noqa: E402
OUT = os.path.join(ROOT, "bench", "out")
BUILD = os.path.join(ROOT, "build", "bench")
RELINX = os.path.join(BUILD, "relinx")
MAKE_CORPUS = os.path.join(BUILD, "bench", "make_corpus")
DEST = os.path.join(OUT, "dest.txt")

NEEDLE_32 = " ~id=4f1c9e2a-ALERT-b7d390e1c7a5"
REPLACEMENT = "<hit>"

# file name, generator arguments
FILES = {
    "none.txt": ["lines", 256, 0],
    "sparse.txt": ["lines", 256, 1],
    "half.txt": ["lines", 256, 500],
    "all.txt": ["lines", 256, 1000],
    "mega.txt": ["mega", 256, 500],
    "oneline.txt": ["oneline", 1024],
    "periodic.txt": ["periodic", 64, 30000],
}

# The worst case for a search that confirms every candidate in full: a
# needle of 30,000 'a' over lines one byte too short for it.
NEEDLE_PERIODIC = "a" * 30000

# row label, file, needle, replacement, kind of target. A replacement as long
# as the needle is written over it in place; the row with a longer one shows
# the general case.
CORPORA = [
    ("no line matches, 5 B", "none.txt", "ALERT", REPLACEMENT, "sparse"),
    ("0.1% match, 1 B", "sparse.txt", "~", REPLACEMENT, "sparse"),
    ("0.1% match, 5 B", "sparse.txt", "ALERT", REPLACEMENT, "sparse"),
    ("0.1% match, 32 B", "sparse.txt", NEEDLE_32, REPLACEMENT, "sparse"),
    ("50% match, 5 B", "half.txt", "ALERT", REPLACEMENT, "dense"),
    ("every line, 5 B", "all.txt", "ALERT", REPLACEMENT, "dense"),
    ("every line, 5 B to 7 B", "all.txt", "ALERT", "<alert>", "dense"),
    ("every line, frequent 1 B (space)", "none.txt", " ", REPLACEMENT, "frequent"),
    ("1 MiB lines, 50% match", "mega.txt", "ALERT", REPLACEMENT, "dense"),
    ("one 1 GiB line", "oneline.txt", "ALERT", REPLACEMENT, "other"),
    ("worst case: 30,000 a over lines of 29,999 a (64 MiB)", "periodic.txt", NEEDLE_PERIODIC,
     REPLACEMENT, "other"),
]

AWK_PROGRAM = ('{ i = index($0, n); if (i) print substr($0, 1, i - 1) r '
               'substr($0, i + length(n)) }')


def commands(src, needle, replacement):
    """name -> argv. Shell pipelines run under sh; LC_ALL=C for every peer."""
    q = lambda s: "'" + s.replace("'", "'\\''") + "'"
    return {
        "relinx": [RELINX, src, DEST, needle, replacement],
        "grep+sed": ["sh", "-c", f"grep -F -- {q(needle)} {q(src)} | sed {q('s/' + needle + '/' + replacement + '/')} > {q(DEST)}"],
        "ripgrep": ["sh", "-c", f"rg --no-config -F -N -r {q(replacement)} -- {q(needle)} {q(src)} > {q(DEST)}"],
        "sed -n": ["sh", "-c", f"sed -n {q('s/' + needle + '/' + replacement + '/p')} {q(src)} > {q(DEST)}"],
        "mawk": ["sh", "-c", f"mawk -v n={q(needle)} -v r={q(replacement)} {q(AWK_PROGRAM)} {q(src)} > {q(DEST)}"],
        "cat >/dev/null": ["sh", "-c", f"cat {q(src)} > /dev/null"],
        "cat >out": ["sh", "-c", f"cat {q(src)} > {q(DEST)}"],
        # GNU cat copies file to file inside the kernel (copy_file_range); dd
        # shows what a plain read and write loop costs.
        "dd bs=256K": ["dd", f"if={src}", f"of={DEST}", "bs=256K", "status=none"],
    }


PEERS = ["grep+sed", "ripgrep", "sed -n", "mawk"]


RSS_FILE = os.path.join(OUT, "peak_rss.txt")


TIMEOUT = 60  # seconds; mawk takes far longer than this on the 1 GiB line


def timed(argv):
    """Wall seconds, peak RSS (KiB) of the largest process, and exit status.

    The peak comes from GNU time rather than from wait4() here: Linux carries
    a process's peak RSS across exec, so a child forked straight from this
    Python process would report Python's own size as its floor."""
    env = dict(os.environ, LC_ALL="C")
    start = time.perf_counter()
    proc = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", RSS_FILE] + argv,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env,
                            start_new_session=True)
    # A blocking wait: Popen.wait(timeout=...) polls with sleeps of up to
    # 50 ms, which rounds every time up to the next poll.
    expired = threading.Event()
    def kill():
        expired.set()
        os.killpg(proc.pid, signal.SIGKILL)
    timer = threading.Timer(TIMEOUT, kill)
    timer.start()
    code = proc.wait()
    elapsed = time.perf_counter() - start
    timer.cancel()
    if expired.is_set():
        return None, 0, -1
    with open(RSS_FILE) as f:
        rss = int(f.read().split()[-1])
    return elapsed, rss, code


def build():
    subprocess.run(["cmake", "--workflow", "--preset", "bench"], cwd=ROOT, check=True,
                   stdout=subprocess.DEVNULL)


def ensure_tools():
    missing = [t for t in ("rg", "mawk", "gnuplot", "/usr/bin/time") if shutil.which(t) is None]
    if missing:
        sys.exit("bench/run.py: missing " + ", ".join(missing) +
                 " (apt-get install ripgrep mawk gnuplot-nox time)")


def make_corpora(needed):
    os.makedirs(OUT, exist_ok=True)
    for name in needed:
        path = os.path.join(OUT, name)
        if not os.path.exists(path):
            print(f"making {name}", flush=True)
            subprocess.run([MAKE_CORPUS, FILES[name][0], path] + [str(a) for a in FILES[name][1:]],
                           check=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--big-rounds", type=int, default=3,
                        help="rounds for the 1 GiB line, where the peers take seconds")
    parser.add_argument("--only", default="", help="comma-separated row numbers (1-based)")
    args = parser.parse_args()
    ensure_tools()
    build()
    rows = CORPORA
    if args.only:
        rows = [CORPORA[int(i) - 1] for i in args.only.split(",")]
    make_corpora({r[1] for r in rows})
    for _, file, _, _, _ in rows:  # warm the page cache
        subprocess.run(["cat", os.path.join(OUT, file)], stdout=subprocess.DEVNULL, check=True)

    times = {}
    peaks = {}
    failures = set()
    timeouts = set()
    max_rounds = max(args.rounds, args.big_rounds)
    shuffler = random.Random(1215)
    for round_no in range(max_rounds):
        for label, file, needle, replacement, _ in rows:
            big = file == "oneline.txt"
            if round_no >= (args.big_rounds if big else args.rounds):
                continue
            order = list(commands(os.path.join(OUT, file), needle, replacement).items())
            # A different order each round, and no dirty pages left by the
            # command before: otherwise whoever runs right after a big
            # writer pays for its writeback.
            shuffler.shuffle(order)
            for name, argv in order:
                if os.path.exists(DEST):
                    os.unlink(DEST)
                os.sync()
                key = (label, name)
                if key in timeouts:
                    continue
                elapsed, rss, code = timed(argv)
                if elapsed is None:
                    timeouts.add(key)
                    continue
                times.setdefault(key, []).append(elapsed)
                peaks[key] = max(peaks.get(key, 0), rss)
                if code > 1 or (code == 1 and name not in ("grep+sed", "ripgrep")):
                    # grep and rg exit 1 when nothing matches
                    failures.add(key)
        print(f"round {round_no + 1}/{max_rounds} done", flush=True)

    report(rows, times, peaks, failures, timeouts)


def report(rows, times, peaks, failures, timeouts):
    med = {k: statistics.median(v) for k, v in times.items()}
    for key in timeouts:
        med[key] = float(TIMEOUT)
        failures.add(key)
    ms = lambda s: f"{s * 1000:.0f}"
    mib = lambda kib: f"{kib / 1024:.1f}"
    lines = []
    cpu = "unknown CPU"
    try:
        with open("/proc/cpuinfo") as f:
            cpu = next(l.split(":", 1)[1].strip() for l in f if l.startswith("model name"))
    except (OSError, StopIteration):
        pass
    lines.append(f"Measured {time.strftime('%Y-%m-%d')} on {cpu}, {os.cpu_count()} cores, "
                 f"{platform.system()} {platform.release()}; medians of interleaved runs "
                 "in shuffled order (page cache warm, destination on disk, synced before each run), "
                 "with `python3 bench/run.py`.")
    lines.append("")
    names = ["relinx"] + PEERS + ["cat >/dev/null", "cat >out", "dd bs=256K"]
    lines.append("| corpus | " + " | ".join(names) +
                 " | relinx / fastest peer | relinx / cat >/dev/null | relinx / dd |")
    lines.append("|---" * (len(names) + 4) + "|")
    verdicts = []
    for label, _, _, _, kind in rows:
        r = med[(label, "relinx")]
        peer_times = {p: med[(label, p)] for p in PEERS if (label, p) not in failures}
        fastest = min(peer_times.values()) if peer_times else float("inf")
        over_peer = r / fastest
        over_null = r / med[(label, "cat >/dev/null")]
        over_dd = r / med[(label, "dd bs=256K")]
        cells = [(f"> {TIMEOUT} s" if (label, n) in timeouts else
                  ms(med[(label, n)]) + (" (failed)" if (label, n) in failures else ""))
                 for n in names]
        lines.append(f"| {label} | " + " | ".join(cells) +
                     f" | {over_peer:.2f} | {over_null:.2f} | {over_dd:.2f} |")
        checks = [("not slower than the fastest peer", over_peer <= 1.0),
                  ("peak memory <= 16 MiB", peaks[(label, "relinx")] <= 16 * 1024)]
        # Sparse: at the speed of reading the file. Dense (half or all of the
        # lines rewritten): at the speed of copying it with read and write.
        if kind == "sparse":
            checks += [("<= 1.1 x cat >/dev/null", over_null <= 1.1),
                       ("<= 0.75 x fastest peer", over_peer <= 0.75)]
        if kind in ("dense", "frequent"):
            checks += [("<= 1.1 x dd bs=256K", over_dd <= 1.1),
                       ("<= 0.2 x fastest peer", over_peer <= 0.2)]
        verdicts.append((label, checks))
    lines.append("")
    lines.append("Times in milliseconds. Peak resident memory (MiB) of the largest process of each command:")
    lines.append("")
    lines.append("| corpus | " + " | ".join(names) + " |")
    lines.append("|---" * (len(names) + 1) + "|")
    for label, _, _, _, _ in rows:
        lines.append(f"| {label} | " + " | ".join(
            "—" if (label, n) in timeouts else mib(peaks[(label, n)]) for n in names) + " |")
    lines.append("")
    lines.append("Targets:")
    lines.append("")
    for label, checks in verdicts:
        lines.append(f"- {label}: " + "; ".join(
            f"{'met' if ok else 'MISSED'} {what}" for what, ok in checks))
    text = "\n".join(lines) + "\n"
    print(text)
    with open(os.path.join(ROOT, "bench", "results.md"), "w") as f:
        f.write(text)
    # The README shows the measurement line and the time table as written here.
    replace_between(os.path.join(ROOT, "README.md"), "benchmark",
                    "\n".join(lines[:lines.index("") + 3 + len(rows)]) + "\n")
    chart(rows, med, names)


def chart(rows, med, names):
    data = os.path.join(OUT, "chart.dat")
    shown = [n for n in names if n not in ("cat >/dev/null", "dd bs=256K")]
    with open(data, "w") as f:
        f.write("corpus\t" + "\t".join(f'"{n}"' for n in shown) + "\n")
        for label, _, _, _, _ in rows:
            f.write(f'"{label}"\t' + "\t".join(f"{med[(label, n)] * 1000:.1f}" for n in shown) + "\n")
    script = f"""
set terminal svg size 1100,520 dynamic background rgb 'white' font 'sans,11'
set output '{os.path.join(ROOT, "bench", "results.svg")}'
set title 'Rewriting a 256 MiB log (1 GiB for the single line): median wall time, lower is better'
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.9 border -1
set boxwidth 0.9
set logscale y
set ylabel 'milliseconds (log scale)'
set xtics rotate by -25 scale 0 font ',10'
set key top left
set grid ytics
plot for [i=2:{len(shown) + 1}] '{data}' using i:xtic(1) title columnheader(i)
"""
    subprocess.run(["gnuplot"], input=script.encode(), check=True)


if __name__ == "__main__":
    main()
