#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Times one run of relinx on a 1 GiB log against the same job on a Dask
scheduler with two worker processes on 127.0.0.1 (scale/relinx_dask.py),
checks that both outputs are identical, and prints the table. With
--publish, on an otherwise idle machine, it also writes bench/scale_out.md
and the README's table between its scale-out markers; without, no tracked
file changes.

    /usr/bin/python3 bench/scale_out.py [--rounds 3] [--blocksize 67108864] [--publish]

Needs Debian's python3-distributed (for /usr/bin/python3) and the bench
preset's build (the script builds it).
"""
import argparse
import filecmp
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.dont_write_bytecode = True  # no __pycache__ in the tree
from readme import replace_between  # noqa: E402
from rows import BUILD, OUT, RELINX, ROOT  # noqa: E402

SOURCE = os.path.join(OUT, "gigabyte.txt")
DRIVER = os.path.join(ROOT, "scale", "relinx_dask.py")


def timed(argv):
    start = time.perf_counter()
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--blocksize", type=int, default=64 << 20)
    parser.add_argument("--publish", action="store_true",
                        help="write bench/scale_out.md and the README's table")
    args = parser.parse_args()
    subprocess.run(["cmake", "--workflow", "--preset", "bench"], cwd=ROOT, check=True,
                   stdout=subprocess.DEVNULL)
    os.makedirs(OUT, exist_ok=True)
    if not os.path.exists(SOURCE):
        subprocess.run([os.path.join(BUILD, "bench", "make_corpus"), "lines", SOURCE, "1024", "500"],
                       check=True)
    subprocess.run(["cat", SOURCE], stdout=subprocess.DEVNULL, check=True)
    one = os.path.join(OUT, "one-run.txt")
    joined = os.path.join(OUT, "dask-run.txt")
    with tempfile.TemporaryDirectory() as work:
        scheduler_file = os.path.join(work, "scheduler.json")
        procs = [subprocess.Popen(
            ["/usr/bin/python3", "-m", "distributed.cli.dask_scheduler", "--host", "127.0.0.1",
             "--port", "0", "--no-dashboard", "--scheduler-file", scheduler_file],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)]
        while not os.path.exists(scheduler_file):
            time.sleep(0.1)
        for w in (1, 2):
            procs.append(subprocess.Popen(
                ["/usr/bin/python3", "-m", "distributed.cli.dask_worker", "--scheduler-file",
                 scheduler_file, "--host", "127.0.0.1", "--nthreads", "1", "--no-dashboard",
                 "--local-directory", os.path.join(work, f"w{w}")],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        try:
            relinx_times, dask_times = [], []
            for _ in range(args.rounds):
                os.sync()
                relinx_times.append(timed([RELINX, SOURCE, one, "ALERT", "<hit>"]))
                os.sync()
                dask_times.append(timed(
                    ["/usr/bin/python3", DRIVER, "--scheduler-file", scheduler_file,
                     "--wait-for-workers", "2", "--blocksize", str(args.blocksize),
                     "--relinx", RELINX, SOURCE, joined, "ALERT", "<hit>"]))
        finally:
            for proc in procs:
                proc.terminate()
            for proc in procs:
                proc.wait()
    identical = filecmp.cmp(one, joined, shallow=False)
    r, d = statistics.median(relinx_times), statistics.median(dask_times)
    text = (f"Measured {time.strftime('%Y-%m-%d')}, {os.cpu_count()} cores, medians of "
            f"{args.rounds} runs with `/usr/bin/python3 bench/scale_out.py --publish`: a 1 GiB log, half "
            f"of its lines matching, page cache warm.\n\n"
            "| how | seconds | output |\n|---|---|---|\n"
            f"| one run of relinx | {r:.2f} | the reference |\n"
            f"| Dask, 2 worker processes on 127.0.0.1, {args.blocksize >> 20} MiB blocks | {d:.2f} | "
            f"{'identical' if identical else 'DIFFERENT'} |\n")
    print(text)
    if args.publish:
        with open(os.path.join(ROOT, "bench", "scale_out.md"), "w") as f:
            f.write(text)
        replace_between(os.path.join(ROOT, "README.md"), "scale-out", text)
    for path in (one, joined):
        os.unlink(path)
    return 0 if identical else 1


if __name__ == "__main__":
    sys.exit(main())
