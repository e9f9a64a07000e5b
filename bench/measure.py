# SPDX-License-Identifier: MIT
"""Running the commands: the build, the corpora, one timed run, how relinx
took a source, the host's name, and the interleaved rounds."""
import hashlib
import os
import platform
import random
import re
import shutil
import signal
import subprocess
import sys
import threading
import time

from rows import (DEST, EXIT_1_WHEN_NONE, FILES, MAKE_CORPUS, OUT, PEERS, ROOT, TIMEOUT,
                  TRACED, commands)

RSS_FILE = os.path.join(OUT, "peak_rss.txt")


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
    'read in chunks by N workers', or 'mapped and read' (a view refused part
    way)."""
    src = os.path.join(OUT, file)
    argv = commands(src, needle, replacement)["relinx"]
    said = subprocess.run([TRACED] + argv[1:], stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, text=True, errors="replace").stderr
    plan = re.search(r"^relinx-plan: .*\bstrategy=(\S+) .*\bworkers=(\d+)", said, re.M)
    if plan is None:
        return "?"
    fallbacks = re.findall(r"^relinx-fallback: (.*)$", said, re.M)
    if plan.group(1) == "mapped":
        return "mapped and read" if "no view: read from here on" in fallbacks else "mapped"
    if plan.group(1) == "read" and int(plan.group(2)) > 0 and \
            not any("no thread for every worker" in f for f in fallbacks):
        return f"read in chunks by {plan.group(2)} workers"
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
    missing = [t for t in ("rg", "ugrep", "mawk", "gnuplot", "/usr/bin/time")
               if shutil.which(t) is None]
    if missing:
        sys.exit("bench/run.py: missing " + ", ".join(missing) +
                 " (tools/deps bench, or apt-get install ripgrep ugrep mawk gnuplot-nox time)")


def make_corpora(needed):
    os.makedirs(OUT, exist_ok=True)
    for name in sorted(needed):
        path = os.path.join(OUT, name)
        if not os.path.exists(path):
            print(f"making {name}", flush=True)
            subprocess.run([MAKE_CORPUS, FILES[name][0], path] + [str(a) for a in FILES[name][1:]],
                           check=True)


def digest(path):
    """SHA-256 of a file, read in blocks: the destinations reach 1 GiB."""
    sha = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            sha.update(block)
    return sha.hexdigest()


def run_rounds(rows, rounds, big_rounds):
    """Every command of every row, `rounds` times (`big_rounds` for the 1 GiB
    line), each round in a shuffled order. Returns the times and peaks per
    (row label, command), the failed and the timed-out ones, and the peers
    whose output was not relinx's (counted as failed)."""
    times = {}
    peaks = {}
    failures = set()
    timeouts = set()
    wrong = set()
    # A faster wrong answer is no peer: each peer's destination in the first
    # round is compared with relinx's, made once here.
    expected = {}
    for row in rows:
        if os.path.exists(DEST):
            os.unlink(DEST)
        subprocess.run(commands(os.path.join(OUT, row.file), row.needle, row.replacement)["relinx"],
                       stdout=subprocess.DEVNULL, check=True)
        expected[row.label] = digest(DEST)
    rounds_of = lambda row: big_rounds if row.file == "oneline.txt" else rounds
    max_rounds = max(rounds_of(r) for r in rows)
    shuffler = random.Random(1215)
    started = time.monotonic()
    for round_no in range(max_rounds):
        for row in rows:
            _, label, file, needle, replacement, _ = row
            if round_no >= rounds_of(row):
                continue
            order = [(name, argv) for name, argv in
                     commands(os.path.join(OUT, file), needle, replacement).items()
                     if not (row.kind == "utf16" and name in PEERS)]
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
                if round_no == 0 and name in PEERS and code <= 1 and \
                        digest(DEST) != expected[label]:
                    wrong.add(key)
                times.setdefault(key, []).append(elapsed)
                peaks[key] = max(peaks.get(key, 0), rss)
                if key in wrong or code > 1 or (code == 1 and name not in EXIT_1_WHEN_NONE):
                    failures.add(key)
        print(f"round {round_no + 1}/{max_rounds} done "
              f"({time.monotonic() - started:.0f} s)", flush=True)

    return times, peaks, failures, timeouts, wrong
