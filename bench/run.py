#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Times relinx against the commands a user would type instead.

Builds the release binary, the corpus generator and the mapped-scan and
parallel-read floors (preset 'bench'), makes the corpora in bench/out/ when missing, then runs
every command on every corpus in interleaved rounds in a shuffled order
(page cache warm, destination on disk, dirty pages synced before each run),
and reports medians of wall time and the peak resident memory of each
command, with the floors: `cat f > /dev/null` (read() copying the file out
of the page cache), the parallel read (as many threads of one process,
each reading one of as many ranges with pread() into a 256 KiB buffer, as
relinx uses cores, at most 8), a mapped scan (the
file looked at in place: 4 MiB windows, one MADV_POPULATE_READ each,
memchr) and `dd bs=256K` (a read and write loop). It names the host, asks relinx's traced build (which prints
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
                         [--cores-tables all|scaling,ways,tmpfs,cold] [--cores-only]

ROW is a row's short name (see --help) or a corpus file name, which stands
for every row on that file.

--cores-tables adds the tables of bench/cores.py after the main one, in
bench/out/cores.md (bench/cores.md with --publish): the no-match and
every-line rows at 1, 2, 4, 8 and all cores (taskset) against cat, the
parallel read, dd and as many threads copying as many ranges into one file,
each written to disk and to a tmpfs; each row the way the plan chose beside both ways told
(relinx_traced with RELINX_WAY=read and =mapped); the dense rows to a tmpfs
and to disk against dd to the same; and, as root, a cold-cache 1 GiB row
(the page cache dropped before each run). --cores-only runs those tables
without the main one. What the issue of every core asks, on an idle
machine:

    sudo python3 bench/run.py --publish --cores-tables all
"""
import argparse
import os
import shlex
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.dont_write_bytecode = True  # no __pycache__ in the tree
from chart import chart  # noqa: E402
from cores import COLD_FILE, cores_tables, warm  # noqa: E402
from measure import build, ensure_tools, host, make_corpora, read_mode, run_rounds  # noqa: E402
from readme import replace_between  # noqa: E402
from report import Conditions, Results, last_run, report  # noqa: E402
from rows import CORPORA, FILES, OUT, ROOT  # noqa: E402


def select(only):
    if not only:
        return list(CORPORA)
    rows = []
    for name in only.split(","):
        chosen = [r for r in CORPORA if name.strip() in (r.name, r.file)]
        if not chosen:
            sys.exit(f"bench/run.py: no row {name!r}; rows: " + ", ".join(r.name for r in CORPORA)
                     + "; files: " + ", ".join(FILES))
        rows += [r for r in chosen if r not in rows]
    return [r for r in CORPORA if r in rows]


def main():
    row_help = "; ".join(f"{r.name}: {r.label}" for r in CORPORA)
    parser = argparse.ArgumentParser(
        description=__doc__.split("\n\n")[0],
        epilog="A full run takes about 12 minutes and about 2.4 GiB of disk (bench/out/), "
               "plus up to 1 GiB for a destination. Rows: " + row_help)
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--big-rounds", type=int, default=3,
                        help="rounds for the 1 GiB line, where the peers take seconds")
    parser.add_argument("--only", default="",
                        help="comma-separated rows, by short name or corpus file name")
    parser.add_argument("--cores-tables", default="",
                        help="'all' or any of scaling,ways,tmpfs,cold: the tables of cores and "
                             "ways (bench/cores.py) after the main one")
    parser.add_argument("--cores-only", action="store_true",
                        help="only the tables of --cores-tables (all, if none named)")
    parser.add_argument("--publish", action="store_true",
                        help="write the published figures (bench/results.md and .svg, the "
                             "README's table and summary): a full run on an otherwise idle "
                             "machine only; without it, only bench/out/ is written")
    args = parser.parse_args()
    tables = {"scaling", "ways", "tmpfs", "cold"} if args.cores_tables in ("all", "") else \
        {t.strip() for t in args.cores_tables.split(",")}
    if not tables <= {"scaling", "ways", "tmpfs", "cold"}:
        parser.error("--cores-tables takes all, or any of scaling, ways, tmpfs, cold")
    if not args.cores_tables and not args.cores_only:
        tables = set()
    if args.cores_only:
        run_cores_tables(args, tables)
        return
    rows = select(args.only)
    full = len(rows) == len(CORPORA) and args.rounds >= 9 and args.big_rounds >= 3
    if args.publish and not full:
        # Checked first: a partial run is no figure to publish, and finding
        # that out after 12 minutes helps nobody.
        parser.error("--publish takes a full run: every row, at least 9 rounds and 3 big rounds")
    ensure_tools()
    build()
    make_corpora({r.file for r in rows})
    for file in sorted({r.file for r in rows}):  # warm the page cache
        subprocess.run(["cat", os.path.join(OUT, file)], stdout=subprocess.DEVNULL, check=True)
    modes = {r.label: read_mode(r.file, r.needle, r.replacement) for r in rows}

    load_start = os.getloadavg()
    times, peaks, failures, timeouts, wrong = run_rounds(rows, args.rounds, args.big_rounds)
    load_end = os.getloadavg()
    for label, name in sorted(wrong):
        print(f"{name} on {label!r}: its output differs from relinx's; counted as failed")

    conditions = Conditions(date=time.strftime("%Y-%m-%d"), host=host(),
                            command=shlex.join(["python3", "bench/run.py"] + sys.argv[1:]),
                            load_start=load_start, load_end=load_end)
    results = Results(times=times, peaks=peaks, failures=failures, timeouts=timeouts,
                      wrong=wrong, modes=modes)
    made = report(rows, results, conditions,
                  last_run(os.path.join(ROOT, "bench", "results.md"), conditions.host))
    print(made.page)
    where = os.path.join(ROOT, "bench") if args.publish else OUT
    with open(os.path.join(where, "results.md"), "w") as f:
        f.write(made.page)
    chart(rows, made.medians, timeouts, os.path.join(where, "results.svg"))
    if args.publish:
        readme = os.path.join(ROOT, "README.md")
        replace_between(readme, "benchmark", made.table)
        replace_between(readme, "benchmark", made.summary, kind="summary")
    else:
        print(f"Written to {os.path.relpath(where, ROOT)}/ only; the tracked figures are as they "
              "were (a full run with --publish, on an idle machine, writes them)")
    if tables:
        run_cores_tables(args, tables)


def run_cores_tables(args, tables):
    """The tables of cores and ways (bench/cores.py), on the rows they name."""
    ensure_tools()
    build()
    files = {r.file for r in CORPORA}
    if "cold" in tables:
        files.add(COLD_FILE)
    make_corpora(files)
    warm(sorted(files - {COLD_FILE}))
    text = cores_tables(host(), args.rounds, max(3, args.big_rounds), tables)
    print(text)
    where = os.path.join(ROOT, "bench") if args.publish else OUT
    with open(os.path.join(where, "cores.md"), "w") as f:
        f.write(text)


if __name__ == "__main__":
    main()
