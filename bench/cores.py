# SPDX-License-Identifier: MIT
"""The benchmark's tables of cores and ways, beside the main table: how the
few-match and every-line rows scale with the cores relinx may use (taskset),
against the floors on as many cores (the parallel read and copy, dd),
the way the plan chose against the way it did not take (relinx_traced told
RELINX_WAY=read and =mapped), the dense rows written to a tmpfs as well as
to disk, and a cold-cache row on a 1 GiB file (as root only: the page cache
is dropped before every run). Each table names the host and is timed in
interleaved rounds, as the main table is."""
import os
import random
import statistics
import subprocess
import time

from measure import timed
from rows import (CORPORA, DEST, MAX_PARTS, OUT, RELINX, TRACED, commands, cpus, parallel_copy,
                  parallel_read, pinned)

# The rows each table runs: a few-match row and an every-line one scale
# differently (reading against writing); the dense rows are the ones a
# destination's file system moves.
SCALING_ROWS = ["none", "all-longer"]
WAY_ROWS = ["none", "sparse-5", "half", "all", "all-longer", "space", "mega", "oneline"]
TMPFS_ROWS = ["half", "all", "all-longer", "space", "mega"]
TMPFS_DEST = "/dev/shm/relinx-bench-dest.txt"
COLD_FILE = "cold.txt"  # 1 GiB of lines, none matching (see rows.FILES)


def core_counts():
    """1, 2, 4 and 8 cores, those this host has, and all of them."""
    every = len(cpus())
    return sorted({n for n in (1, 2, 4, 8) if n < every} | {every})


def rounds_of(commands_by_name, rounds, before_each=None):
    """Every command `rounds` times, each round in a shuffled order, the
    destinations removed and synced before each run; median seconds by name
    (None for a command that failed or timed out)."""
    times = {name: [] for name in commands_by_name}
    failed = set()
    shuffler = random.Random(1215)
    for _ in range(rounds):
        order = list(commands_by_name.items())
        shuffler.shuffle(order)
        for name, argv in order:
            for dest in (DEST, TMPFS_DEST):
                if os.path.exists(dest):
                    os.unlink(dest)
            os.sync()
            if before_each:
                before_each()
            elapsed, _, code = timed(argv)
            if elapsed is None or code > 1:
                failed.add(name)
            else:
                times[name].append(elapsed)
    return {name: (statistics.median(t) if t and name not in failed else None)
            for name, t in times.items()}


def ms(seconds):
    return f"{seconds * 1000:.1f}" if seconds is not None else "–"


def ratio(a, b):
    return f"{a / b:.2f}" if a is not None and b else "–"


def row(name):
    return next(r for r in CORPORA if r.name == name)


def way_of(argv, way):
    """relinx's command as the traced build told `way`."""
    return ["env", f"RELINX_WAY={way}", TRACED] + argv[1:]


def scaling_table(host, rounds):
    """relinx at 1, 2, 4 and all cores against the floors on as many: cat,
    the parallel read (as many threads of one process reading as many
    ranges, bench/parallel_read.cpp), `dd bs=256K` into a destination on the
    same file system as relinx's, and as many threads copying as many ranges
    into one destination there; to disk and to a tmpfs."""
    lines = [f"Scaling, {host}: medians of {rounds} interleaved rounds, ms; `taskset -c` "
             "bounds the cores. Parallel read: N threads of one process reading N ranges "
             "with `pread` into 256 KiB buffers (the floor for any reader on N cores); "
             "parallel copy: N threads copying N ranges into one destination (`pread` and "
             "`pwrite` at the same offset); dd: `dd bs=256K` of the source; relinx, dd and "
             "the copy write to the same file system.", "",
             "| row | destination | cores | relinx | cat >/dev/null | parallel read | dd bs=256K | "
             "parallel copy | relinx / parallel read | relinx / dd |",
             "|---|---|---|---|---|---|---|---|---|---|"]
    for name in SCALING_ROWS:
        r = row(name)
        src = os.path.join(OUT, r.file)
        for where, dest in (("disk", DEST), ("tmpfs", TMPFS_DEST)):
            for cores in core_counts():
                base = commands(src, r.needle, r.replacement)
                run = {"relinx": pinned([RELINX, src, dest, r.needle, r.replacement], cores),
                       "cat": pinned(base["cat >/dev/null"], cores),
                       "parallel": pinned(parallel_read(src, cores), cores),
                       "dd": pinned(["dd", f"if={src}", f"of={dest}", "bs=256K", "status=none"],
                                    cores),
                       "copy": pinned(parallel_copy(src, dest, cores), cores)}
                med = rounds_of(run, rounds)
                lines.append(f"| {r.label} | {where} | {cores} | {ms(med['relinx'])} | "
                             f"{ms(med['cat'])} | {ms(med['parallel'])} | {ms(med['dd'])} | "
                             f"{ms(med['copy'])} | {ratio(med['relinx'], med['parallel'])} | "
                             f"{ratio(med['relinx'], med['dd'])} |")
        print(f"scaling: {r.label} done", flush=True)
    return "\n".join(lines) + "\n"


def ways_table(host, rounds, cores_list):
    """Each row the way the plan chose and both ways told, side by side."""
    lines = [f"The way chosen against the way not taken, {host}: relinx_traced told "
             "RELINX_WAY=read and RELINX_WAY=mapped beside the way it chose, medians of "
             f"{rounds} interleaved rounds, ms.", "",
             "| row | cores | chosen | read | mapped | chosen / best of the two |",
             "|---|---|---|---|---|---|"]
    for name in WAY_ROWS:
        r = row(name)
        src = os.path.join(OUT, r.file)
        argv = commands(src, r.needle, r.replacement)["relinx"]
        for cores in cores_list:
            run = {way: pinned(way_of(argv, way), cores) for way in ("chosen", "read", "mapped")}
            med = rounds_of(run, rounds)
            best = min((m for m in (med["read"], med["mapped"]) if m is not None), default=None)
            lines.append(f"| {r.label} | {cores} | {ms(med['chosen'])} | {ms(med['read'])} | "
                         f"{ms(med['mapped'])} | {ratio(med['chosen'], best)} |")
        print(f"ways: {r.label} done", flush=True)
    return "\n".join(lines) + "\n"


def tmpfs_table(host, rounds):
    """The dense rows to a tmpfs and to disk, relinx against dd to the same."""
    lines = [f"Dense rows to a tmpfs (`/dev/shm`) and to disk, {host}: medians of {rounds} "
             "interleaved rounds, ms; `dd bs=256K` copies the source to the same file system.",
             "", "| row | relinx, tmpfs | dd, tmpfs | relinx / dd, tmpfs | relinx, disk | "
             "dd, disk | relinx / dd, disk |", "|---|---|---|---|---|---|---|"]
    for name in TMPFS_ROWS:
        r = row(name)
        src = os.path.join(OUT, r.file)
        base = commands(src, r.needle, r.replacement)
        run = {"relinx tmpfs": [RELINX, src, TMPFS_DEST, r.needle, r.replacement],
               "dd tmpfs": ["dd", f"if={src}", f"of={TMPFS_DEST}", "bs=256K", "status=none"],
               "relinx disk": base["relinx"], "dd disk": base["dd bs=256K"]}
        med = rounds_of(run, rounds)
        lines.append(f"| {r.label} | {ms(med['relinx tmpfs'])} | {ms(med['dd tmpfs'])} | "
                     f"{ratio(med['relinx tmpfs'], med['dd tmpfs'])} | {ms(med['relinx disk'])} | "
                     f"{ms(med['dd disk'])} | {ratio(med['relinx disk'], med['dd disk'])} |")
    return "\n".join(lines) + "\n"


def drop_caches():
    with open("/proc/sys/vm/drop_caches", "w") as f:
        f.write("3\n")


def cold_table(host, rounds):
    """relinx against cat on 1 GiB read from the disk, not the page cache."""
    if os.geteuid() != 0:
        return "The cold-cache row needs root (it drops the page cache): not run.\n"
    src = os.path.join(OUT, COLD_FILE)
    needle = "ALERT"
    base = commands(src, needle, "<hit>")
    run = {"relinx": base["relinx"], "cat": base["cat >/dev/null"],
           "parallel": parallel_read(src, min(len(cpus()), MAX_PARTS))}
    med = rounds_of(run, rounds, before_each=drop_caches)
    return "\n".join([
        f"Cold cache, 1 GiB of lines with no match, {host}: the page cache dropped "
        f"(`echo 3 > /proc/sys/vm/drop_caches`) before each run, medians of {rounds} "
        "interleaved rounds, ms.", "",
        "| row | relinx | cat >/dev/null | parallel read | relinx / cat |", "|---|---|---|---|---|",
        f"| no line matches, 1 GiB, cold | {ms(med['relinx'])} | {ms(med['cat'])} | "
        f"{ms(med['parallel'])} | {ratio(med['relinx'], med['cat'])} |"]) + "\n"


def cores_tables(host, rounds, cold_rounds, which):
    """The tables named in `which` (scaling, ways, tmpfs, cold), one page."""
    started = time.strftime("%Y-%m-%d %H:%M")
    parts = [f"# relinx on every core: {host}\n\nMeasured {started}; load average at the "
             f"start {os.getloadavg()[0]:.2f}.\n"]
    if "scaling" in which:
        parts.append(scaling_table(host, rounds))
    if "ways" in which:
        every = len(cpus())
        parts.append(ways_table(host, rounds, sorted({1, 2, every})))
    if "tmpfs" in which:
        parts.append(tmpfs_table(host, rounds))
    if "cold" in which:
        parts.append(cold_table(host, cold_rounds))
    parts.append(f"Load average at the end: {os.getloadavg()[0]:.2f}.\n")
    return "\n".join(parts)


def warm(files):
    for file in files:
        subprocess.run(["cat", os.path.join(OUT, file)], stdout=subprocess.DEVNULL, check=True)
