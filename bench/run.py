#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Times relinx against the commands a user would type instead.

Builds the release binary, the corpus generator and the mapped-scan floor
(preset 'bench'), makes the corpora in bench/out/ when missing, then runs
every command on every corpus in interleaved rounds in a shuffled order
(page cache warm, destination on disk, dirty pages synced before each run),
and reports medians of wall time and the peak resident memory of each
command, with the floors: `cat f > /dev/null` (read() copying the file out
of the page cache), a mapped scan (the file looked at in place: 4 MiB
windows, one MADV_POPULATE_READ each, memchr) and `dd bs=256K` (a read and
write loop). It names the host, asks relinx's traced build (which prints
its plan) whether it mapped the source or read it, and checks every row
against its target.

A full run (every row, at least the default rounds) takes about 12 minutes
and needs about 2.4 GiB of disk for the corpora in bench/out/ plus up to
1 GiB for a destination. Every run prints its table and writes
bench/out/results.md and bench/out/results.svg, never a tracked file, so
that someone checking the figures leaves the tree as it was. Only a full
run with --publish, on an otherwise idle machine, writes the published
figures: bench/results.md (which the next run compares against),
bench/results.svg and the README's table and summary.

    python3 bench/run.py [--rounds 9] [--big-rounds 3] [--only ROW,...] [--publish]

ROW is a row's short name (see --help) or a corpus file name, which stands
for every row on that file.
"""
import argparse
import os
import platform
import random
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "bench"))
sys.dont_write_bytecode = True  # no __pycache__ in the tree
from readme import replace_between  # noqa: E402
OUT = os.path.join(ROOT, "bench", "out")
BUILD = os.path.join(ROOT, "build", "bench")
RELINX = os.path.join(BUILD, "relinx")
TRACED = os.path.join(BUILD, "relinx_traced")
MAKE_CORPUS = os.path.join(BUILD, "bench", "make_corpus")
MAPPED_SCAN = os.path.join(BUILD, "bench", "mapped_scan")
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

# short name, row label, file, needle, replacement, kind of target. A
# replacement as long as the needle is written over it in place; the row
# with a longer one shows the general case.
CORPORA = [
    ("none", "no line matches, 5 B", "none.txt", "ALERT", REPLACEMENT, "sparse"),
    ("sparse-1", "0.1% match, 1 B", "sparse.txt", "~", REPLACEMENT, "sparse"),
    ("sparse-5", "0.1% match, 5 B", "sparse.txt", "ALERT", REPLACEMENT, "sparse"),
    ("sparse-32", "0.1% match, 32 B", "sparse.txt", NEEDLE_32, REPLACEMENT, "sparse"),
    ("half", "50% match, 5 B", "half.txt", "ALERT", REPLACEMENT, "dense"),
    ("all", "every line, 5 B", "all.txt", "ALERT", REPLACEMENT, "dense"),
    ("all-longer", "every line, 5 B to 7 B", "all.txt", "ALERT", "<alert>", "dense"),
    ("space", "every line, frequent 1 B (space)", "none.txt", " ", REPLACEMENT, "dense"),
    ("mega", "1 MiB lines, 50% match", "mega.txt", "ALERT", REPLACEMENT, "dense"),
    ("oneline", "one 1 GiB line", "oneline.txt", "ALERT", REPLACEMENT, "other"),
    ("worst", "worst case: 30,000 a over lines of 29,999 a (64 MiB)", "periodic.txt",
     NEEDLE_PERIODIC, REPLACEMENT, "other"),
]

AWK_PROGRAM = ('{ i = index($0, n); if (i) print substr($0, 1, i - 1) r '
               'substr($0, i + length(n)) }')

PEERS = ["grep+sed", "ripgrep", "sed -n", "mawk"]
FLOORS = ["cat >/dev/null", "mapped scan", "cat >out", "dd bs=256K"]
NAMES = ["relinx"] + PEERS + FLOORS

RSS_FILE = os.path.join(OUT, "peak_rss.txt")
TIMEOUT = 60  # seconds; mawk takes far longer than this on the 1 GiB line
MIB = 1 << 20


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
        "mapped scan": [MAPPED_SCAN, src],
        "cat >out": ["sh", "-c", f"cat {q(src)} > {q(DEST)}"],
        # GNU cat copies file to file inside the kernel (copy_file_range); dd
        # shows what a plain read and write loop costs.
        "dd bs=256K": ["dd", f"if={src}", f"of={DEST}", "bs=256K", "status=none"],
    }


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


def read_mode_once(file, needle, replacement):
    """How relinx took the source, as its traced build (the tool that prints
    its plan and every fallback on standard error) says: 'mapped', 'read',
    'read in halves', or 'mapped and read' (a view refused part way)."""
    src = os.path.join(OUT, file)
    argv = commands(src, needle, replacement)["relinx"]
    said = subprocess.run([TRACED] + argv[1:], stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, text=True, errors="replace").stderr
    plan = re.search(r"^relinx-plan: .*\bstrategy=(\S+) .*\bhalves=(\S+)", said, re.M)
    if plan is None:
        return "?"
    fallbacks = re.findall(r"^relinx-fallback: (.*)$", said, re.M)
    if plan.group(1) == "mapped":
        return "mapped and read" if "no view: read from here on" in fallbacks else "mapped"
    if plan.group(1) == "read" and plan.group(2) == "yes" and \
            not any("one pass" in f for f in fallbacks):
        return "read in halves"
    return plan.group(1)


def read_mode(file, needle, replacement, runs=3):
    """read_mode_once of a few runs: the tool may decide by a measurement
    of its own, so one run need not speak for all."""
    seen = [read_mode_once(file, needle, replacement) for _ in range(runs)]
    if len(set(seen)) == 1:
        return seen[0]
    return ", ".join(f"{m} in {seen.count(m)} of {runs}" for m in sorted(set(seen)))


def host():
    cpu = "unknown CPU"
    try:
        with open("/proc/cpuinfo") as f:
            cpu = next(l.split(":", 1)[1].strip() for l in f if l.startswith("model name"))
    except (OSError, StopIteration):
        pass
    cpu = re.sub(r"\s+", " ", cpu)
    virt = ""
    if shutil.which("systemd-detect-virt"):
        found = subprocess.run(["systemd-detect-virt"], stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, text=True).stdout.strip()
        if found and found != "none":
            virt = f", a {found} guest"
    return f"{cpu}, {os.cpu_count()} cores{virt}, {platform.system()} {platform.release()}"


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
    for name in sorted(needed):
        path = os.path.join(OUT, name)
        if not os.path.exists(path):
            print(f"making {name}", flush=True)
            subprocess.run([MAKE_CORPUS, FILES[name][0], path] + [str(a) for a in FILES[name][1:]],
                           check=True)


def select(only):
    if not only:
        return list(CORPORA)
    rows = []
    for name in only.split(","):
        chosen = [r for r in CORPORA if name.strip() in (r[0], r[2])]
        if not chosen:
            sys.exit(f"bench/run.py: no row {name!r}; rows: " + ", ".join(r[0] for r in CORPORA)
                     + "; files: " + ", ".join(FILES))
        rows += [r for r in chosen if r not in rows]
    return [r for r in CORPORA if r in rows]


def main():
    row_help = "; ".join(f"{r[0]}: {r[1]}" for r in CORPORA)
    parser = argparse.ArgumentParser(
        description=__doc__.split("\n\n")[0],
        epilog="A full run takes about 12 minutes and about 2.4 GiB of disk (bench/out/), "
               "plus up to 1 GiB for a destination. Rows: " + row_help)
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--big-rounds", type=int, default=3,
                        help="rounds for the 1 GiB line, where the peers take seconds")
    parser.add_argument("--only", default="",
                        help="comma-separated rows, by short name or corpus file name")
    parser.add_argument("--publish", action="store_true",
                        help="write the published figures (bench/results.md and .svg, the "
                             "README's table and summary): a full run on an otherwise idle "
                             "machine only; without it, only bench/out/ is written")
    args = parser.parse_args()
    rows = select(args.only)
    full = len(rows) == len(CORPORA) and args.rounds >= 9 and args.big_rounds >= 3
    if args.publish and not full:
        # Checked first: a partial run is no figure to publish, and finding
        # that out after 12 minutes helps nobody.
        parser.error("--publish takes a full run: every row, at least 9 rounds and 3 big rounds")
    ensure_tools()
    build()
    make_corpora({r[2] for r in rows})
    for file in sorted({r[2] for r in rows}):  # warm the page cache
        subprocess.run(["cat", os.path.join(OUT, file)], stdout=subprocess.DEVNULL, check=True)
    modes = {r[1]: read_mode(r[2], r[3], r[4]) for r in rows}

    times = {}
    peaks = {}
    failures = set()
    timeouts = set()
    rounds_of = lambda row: args.big_rounds if row[2] == "oneline.txt" else args.rounds
    max_rounds = max(rounds_of(r) for r in rows)
    shuffler = random.Random(1215)
    started = time.monotonic()
    for round_no in range(max_rounds):
        for row in rows:
            _, label, file, needle, replacement, _ = row
            if round_no >= rounds_of(row):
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
        print(f"round {round_no + 1}/{max_rounds} done "
              f"({time.monotonic() - started:.0f} s)", flush=True)

    text, table, summary, med = report(rows, times, peaks, failures, timeouts, modes,
                                       time.strftime("%Y-%m-%d"), host(),
                                       last_run(os.path.join(ROOT, "bench", "results.md"), host()))
    print(text)
    where = os.path.join(ROOT, "bench") if args.publish else OUT
    with open(os.path.join(where, "results.md"), "w") as f:
        f.write(text)
    chart(rows, med, timeouts, os.path.join(where, "results.svg"))
    if args.publish:
        readme = os.path.join(ROOT, "README.md")
        replace_between(readme, "benchmark", table)
        replace_between(readme, "benchmark", summary, kind="summary")
    else:
        print(f"Written to {os.path.relpath(where, ROOT)}/ only; the tracked figures are as they "
              "were (a full run with --publish, on an idle machine, writes them)")


def ratio_range(values, digits=2):
    values = sorted(values)
    if not values:
        return "–"
    low, high = f"{values[0]:.{digits}f}", f"{values[-1]:.{digits}f}"
    return low if low == high else f"{low} to {high}"


def floor_of(kind):
    """The floor a row's time is also compared with from run to run: the
    host's speed moves by a fifth between runs (`cat` of the same file took
    52 ms in one full run and 64 in the next, on the same build)."""
    return "dd bs=256K" if kind == "dense" else "cat >/dev/null"


def last_run(path, host_name):
    """relinx's milliseconds per row in the last full run's results, with
    those of each row's floor, when it was measured on this host (else
    nothing to compare with)."""
    try:
        lines = open(path).read().split("\n")
    except OSError:
        return {}
    # The same CPU model and kernel (older results do not name the guest).
    parts = host_name.split(", ")
    if f" on {parts[0]}," not in lines[0] or f"{parts[-1]};" not in lines[0]:
        return {}
    header = next((l for l in lines if l.startswith("| corpus |")), None)
    if header is None:
        return {}
    columns = [c.strip() for c in header.strip("|").split("|")]
    kinds = {label: kind for _, label, _, _, _, kind in CORPORA}
    before = {}
    for line in lines[lines.index(header) + 2:]:
        if not line.startswith("| "):
            break
        cells = [c.strip() for c in line.strip("|").split("|")]
        if cells[0] not in kinds:
            continue
        mine = cells[columns.index("relinx")]
        floor = cells[columns.index(floor_of(kinds[cells[0]]))]
        if re.fullmatch(r"\d+", mine) and re.fullmatch(r"[1-9]\d*", floor):
            before[cells[0]] = (int(mine), int(floor))
    return before


def report(rows, times, peaks, failures, timeouts, modes, date, host_name, before=None):
    """The results page, the README's table, the README's summary, medians.
    before: relinx's and the row's floor's milliseconds per row in the last
    full run on this host."""
    before = before or {}
    med = {k: statistics.median(v) for k, v in times.items()}
    failures = set(failures) | set(timeouts)
    ms = lambda s: f"{s * 1000:.0f}"
    mib = lambda kib: f"{kib / 1024:.1f}"
    cell = lambda label, n: (f"> {TIMEOUT} s" if (label, n) in timeouts else
                             "–" if (label, n) not in med else
                             ms(med[(label, n)]) + (" (failed)" if (label, n) in failures else ""))
    lines = [f"Measured {date} on {host_name}; medians of interleaved runs in shuffled order "
             "(page cache warm, destination on disk, synced before each run), with "
             "`python3 bench/run.py --publish` on an otherwise idle machine.", ""]
    lines.append("| corpus | relinx read it | " + " | ".join(NAMES) +
                 " | relinx / fastest peer | relinx / cat >/dev/null | relinx / mapped scan"
                 " | relinx / dd |")
    lines.append("|---" * (len(NAMES) + 6) + "|")
    verdicts = []
    ratios = {}
    for _, label, _, _, _, kind in rows:
        value = lambda n: med.get((label, n)) if (label, n) not in failures else None
        r = value("relinx")
        peer_times = [value(p) for p in PEERS if value(p) is not None]
        fastest = min(peer_times) if peer_times else None
        over = lambda floor: r / value(floor) if r and value(floor) else None
        row = {"peer": r / fastest if r and fastest else None, "cat": over("cat >/dev/null"),
               "mapped": over("mapped scan"), "dd": over("dd bs=256K")}
        ratios[label] = (kind, row)
        show = lambda x: f"{x:.2f}" if x is not None else "–"
        lines.append(f"| {label} | {modes.get(label) or '?'} | " +
                     " | ".join(cell(label, n) for n in NAMES) +
                     f" | {show(row['peer'])} | {show(row['cat'])} | {show(row['mapped'])}"
                     f" | {show(row['dd'])} |")
        # Mapping is cheap here when a populated mapping scans the file at
        # least 10% faster than read() copies it out.
        cheap = (value("mapped scan") is not None and value("cat >/dev/null") is not None
                 and value("mapped scan") <= 0.9 * value("cat >/dev/null"))
        ok = lambda x, limit: x is not None and x <= limit
        checks = [("peak memory <= 16 MiB", peaks.get((label, "relinx"), 1 << 30) <= 16 * 1024)]
        if kind == "sparse":
            checks.append(("<= 0.75 x fastest peer", ok(row["peer"], 0.75)))
            checks.append(("<= 1.1 x mapped scan (mapping is cheap here)", ok(row["mapped"], 1.1))
                          if cheap else
                          ("<= 1.05 x cat >/dev/null (mapping is dear here)", ok(row["cat"], 1.05)))
        elif kind == "dense":
            checks.append(("<= 0.2 x fastest peer", ok(row["peer"], 0.2)))
            checks.append(("<= 1.0 x dd bs=256K (mapping is cheap here)", ok(row["dd"], 1.0))
                          if cheap else
                          ("<= 1.1 x dd bs=256K (mapping is dear here)", ok(row["dd"], 1.1)))
        else:
            checks.append(("not slower than the fastest peer", ok(row["peer"], 1.0)))
        floor = value(floor_of(kind))
        if label in before and r:
            # A slower build is slower both in milliseconds and against the
            # row's floor timed in the same rounds. The host's own speed
            # moves between runs and seldom moves the two alike: a
            # single-threaded floor and a two-threaded run do not slow
            # together. Medians of interleaved runs still move by a few per
            # cent between runs: 10% is the allowance.
            mine, then_floor = before[label]
            slower = r * 1000 > mine * 1.1
            if floor:
                slower = slower and r / floor > mine / then_floor * 1.1
            now_floor = f"{floor * 1000:.0f}" if floor else "–"
            checks.append((f"not slower than the last full run here, in ms and against "
                           f"{floor_of(kind)} ({mine} over {then_floor} then, {r * 1000:.0f} over "
                           f"{now_floor} now, +10%)", not slower))
        verdicts.append((label, checks))
    table = "\n".join(lines) + "\n"
    lines.append("")
    lines.append("Times in milliseconds. Peak resident memory (MiB) of the largest process of each command:")
    lines.append("")
    lines.append("| corpus | " + " | ".join(NAMES) + " |")
    lines.append("|---" * (len(NAMES) + 1) + "|")
    for _, label, _, _, _, _ in rows:
        lines.append(f"| {label} | " + " | ".join(
            mib(peaks[(label, n)]) if (label, n) in peaks and (label, n) not in timeouts else "—"
            for n in NAMES) + " |")
    lines.append("")
    lines.append("Targets:")
    lines.append("")
    met = sum(all(ok for _, ok in checks) for _, checks in verdicts)
    for label, checks in verdicts:
        lines.append(f"- {label}: " + "; ".join(
            f"{'met' if ok else 'MISSED'} {what}" for what, ok in checks))
    lines.append("")
    lines.append(f"{met} of {len(verdicts)} rows meet every target.")
    text = "\n".join(lines) + "\n"

    pick = lambda kinds, key: [r[key] for k, r in ratios.values() if k in kinds and r[key]]
    relinx_peaks = [peaks[(l, "relinx")] for _, l, *_ in rows if (l, "relinx") in peaks]
    peer_peaks = [peaks[(l, p)] for _, l, *_ in rows for p in PEERS
                  if (l, p) in peaks and (l, p) not in timeouts]
    read_modes = [m for m in modes.values() if m]
    parts = []
    few = [(pick(["sparse"], "peer"), "of the fastest peer's time"),
           (pick(["sparse"], "cat"), "of `cat f > /dev/null`'s"),
           (pick(["sparse"], "mapped"), "of the mapped scan's")]
    many = [(pick(["dense"], "peer"), "of the fastest peer's"),
            (pick(["dense"], "dd"), "of `dd bs=256K`'s")]
    join = lambda pairs: ", ".join(f"{ratio_range(v)} {what}" for v, what in pairs if v)
    if join(few):
        parts.append(f"with few matches relinx took {join(few)}")
    if join(many):
        parts.append(f"where many lines match, {join(many)}")
    if pick(["other"], "peer"):
        parts.append(f"on the single line and the worst case, "
                     f"{ratio_range(pick(['other'], 'peer'))} of the fastest peer's")
    summary = f"On this host ({host_name}; {date}): " + "; ".join(parts) + "."
    if read_modes:
        summary += " Column two says how it took each source."
    if relinx_peaks:
        summary += (f" Peak resident memory of relinx was "
                    f"{ratio_range([p / 1024 for p in relinx_peaks], 1)} MiB on every corpus")
        summary += (f", against up to {max(peer_peaks) / 1024 / 1024:.1f} GiB for a peer."
                    if peer_peaks else ".")
    summary += (f" {met} of {len(verdicts)} rows meet every target "
                "([bench/results.md](bench/results.md) has them row by row).\n")
    return text, table, summary, med


def chart(rows, med, timeouts, path):
    """Bars for relinx and its peers, a timeout drawn as a hatched bar at the
    limit with its label; the floors as marks across each group."""
    data = os.path.join(OUT, "chart.dat")
    shown = ["relinx"] + PEERS + ["cat >out"]
    floors = ["cat >/dev/null", "mapped scan", "dd bs=256K"]
    limit = TIMEOUT * 1000.0
    with open(data, "w") as f:
        f.write("corpus\t" + "\t".join(f'"{n}"' for n in shown + floors) + "\n")
        for _, label, _, _, _, _ in rows:
            values = []
            for n in shown + floors:
                if (label, n) in timeouts:
                    values.append(f"{limit:.1f}")
                elif (label, n) in med:
                    values.append(f"{med[(label, n)] * 1000:.1f}")
                else:
                    values.append("NaN")
            f.write(f'"{label}"\t' + "\t".join(values) + "\n")
    # Where gnuplot puts bar k of group i in a clustered histogram with gap 1.
    labels = []
    for i, (_, label, *_rest) in enumerate(rows):
        for k, n in enumerate(shown):
            if (label, n) in timeouts:
                x = i + (k - (len(shown) - 1) / 2) / (len(shown) + 1)
                labels.append(f"set label 'timed out (> {TIMEOUT} s)' at {x:.3f},{limit * 0.8:.0f} "
                              "rotate by 90 right front font ',8' textcolor rgb 'black'")
    first_floor = len(shown) + 2
    script = f"""
set terminal svg size 1280,640 dynamic background rgb 'white' font 'sans,11'
set output '{path}'
set title 'Rewriting a 256 MiB log (1 GiB for the single line, 64 MiB for the worst case): median wall time, lower is better'
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.9 border -1
set boxwidth 0.9
set logscale y
set yrange [5:*]
set ylabel 'milliseconds (log scale)'
set xtics rotate by -25 scale 0 font ',10'
set key outside right top vertical Left reverse
set key autotitle columnhead
set bmargin 11
set grid ytics
{chr(10).join(labels)}
plot for [i=2:{len(shown) + 1}] '{data}' using i:xtic(1) title columnheader(i), \\
     '{data}' using 0:{first_floor}:(0.45) with xerrorbars lw 2 lc rgb 'black' pt 0 title 'floor: cat >/dev/null', \\
     '{data}' using 0:{first_floor + 1}:(0.45) with xerrorbars lw 2 dt 2 lc rgb '#b00000' pt 0 title 'floor: mapped scan', \\
     '{data}' using 0:{first_floor + 2}:(0.45) with xerrorbars lw 2 dt 3 lc rgb '#0050b0' pt 0 title 'floor: dd bs=256K'
"""
    subprocess.run(["gnuplot"], input=script.encode(), check=True)


if __name__ == "__main__":
    main()
