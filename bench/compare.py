#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Times two relinx binaries against each other on the benchmark's corpora.

Each round runs both on every row, in a shuffled order, so that whatever
else the machine is doing falls on both alike; prints each row's medians
and their ratio. For judging a change (the binary before and after it) on a
host too busy for bench/run.py's absolute figures. The corpora must exist
in bench/out/ (a run of bench/run.py makes them).

    python3 bench/compare.py BEFORE AFTER [--rounds 7] [--only ROW,...] [--cores N]

With --cores N both run on the first N CPUs this process may use
(`taskset -c`), as on a host or in a container with N cores.
"""
import argparse
import os
import random
import statistics
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.dont_write_bytecode = True  # no __pycache__ in the tree
from measure import timed  # noqa: E402
from rows import CORPORA, DEST, OUT, pinned  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("before")
    parser.add_argument("after")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--only", default="", help="comma-separated row names")
    parser.add_argument("--cores", type=int, default=0,
                        help="run both on the first N CPUs (taskset); 0: every one")
    args = parser.parse_args()
    only = {n.strip() for n in args.only.split(",") if n.strip()}
    rows = [r for r in CORPORA if not only or r.name in only]
    missing = sorted({r.file for r in rows if not os.path.exists(os.path.join(OUT, r.file))})
    if missing:
        sys.exit("bench/compare.py: make the corpora first (python3 bench/run.py): missing " +
                 ", ".join(missing))
    binaries = {"before": os.path.abspath(args.before), "after": os.path.abspath(args.after)}
    times = {}
    shuffler = random.Random(1217)
    for round_no in range(args.rounds):
        for row in rows:
            order = list(binaries.items())
            shuffler.shuffle(order)
            for which, binary in order:
                if os.path.exists(DEST):
                    os.unlink(DEST)
                os.sync()
                argv = [binary, os.path.join(OUT, row.file), DEST, row.needle, row.replacement]
                elapsed, _, code = timed(pinned(argv, args.cores) if args.cores else argv)
                if elapsed is None or code != 0:
                    sys.exit(f"bench/compare.py: {which} failed on {row.name}")
                times.setdefault((row.name, which), []).append(elapsed)
        print(f"round {round_no + 1}/{args.rounds} done", file=sys.stderr, flush=True)
    if args.cores:
        print(f"On {args.cores} cores (taskset -c).")
    print("| row | before (ms) | after (ms) | after / before |")
    print("|---|---|---|---|")
    for row in rows:
        before = statistics.median(times[(row.name, "before")]) * 1000
        after = statistics.median(times[(row.name, "after")]) * 1000
        print(f"| {row.label} | {before:.0f} | {after:.0f} | {after / before:.2f} |")


if __name__ == "__main__":
    main()
