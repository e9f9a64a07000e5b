# SPDX-License-Identifier: MIT
"""The benchmark's rows and the commands each runs: relinx, its peers and
the floors, and where their files are."""
import collections
import os

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, "bench", "out")
BUILD = os.path.join(ROOT, "build", "bench")
RELINX = os.path.join(BUILD, "relinx")
TRACED = os.path.join(BUILD, "relinx_traced")
MAKE_CORPUS = os.path.join(BUILD, "bench", "make_corpus")
MAPPED_SCAN = os.path.join(BUILD, "bench", "mapped_scan")
PARALLEL_READ = os.path.join(BUILD, "bench", "parallel_read")
DEST = os.path.join(OUT, "dest.txt")

NEEDLE_32 = " ~id=4f1c9e2a-ALERT-b7d390e1c7a5"
REPLACEMENT = "<hit>"

# file name, generator arguments
FILES = {
    "none.txt": ["lines", 256, 0],
    "sparse.txt": ["lines", 256, 1],
    "half.txt": ["lines", 256, 500],
    "all.txt": ["lines", 256, 1000],
    # all.txt's lines in UTF-16 LE (512 MiB: each is twice its bytes).
    "all16.txt": ["lines16", 512, 1000],
    "mega.txt": ["mega", 256, 500],
    "oneline.txt": ["oneline", 1024],
    "periodic.txt": ["periodic", 64, 30000],
    # The cold-cache row's (bench/cores.py), made only when it runs.
    "cold.txt": ["lines", 1024, 0],
}

# The worst case for a search that confirms every candidate in full: a
# needle of 30,000 'a' over lines one byte too short for it.
NEEDLE_PERIODIC = "a" * 30000

# One row of the table: its short name (for --only), its label, the corpus
# file, the needle, the replacement and the kind of target it is held to. A
# replacement as long as the needle is written over it in place; the row
# with a longer one shows the general case.
Row = collections.namedtuple("Row", "name label file needle replacement kind")

CORPORA = [Row(*row) for row in [
    ("none", "no line matches, 5 B", "none.txt", "ALERT", REPLACEMENT, "sparse"),
    ("sparse-1", "0.1% match, 1 B", "sparse.txt", "~", REPLACEMENT, "sparse"),
    ("sparse-5", "0.1% match, 5 B", "sparse.txt", "ALERT", REPLACEMENT, "sparse"),
    ("sparse-32", "0.1% match, 32 B", "sparse.txt", NEEDLE_32, REPLACEMENT, "sparse"),
    ("half", "50% match, 5 B", "half.txt", "ALERT", REPLACEMENT, "dense"),
    ("all", "every line, 5 B", "all.txt", "ALERT", REPLACEMENT, "dense"),
    ("all-longer", "every line, 5 B to 7 B", "all.txt", "ALERT", "<alert>", "dense"),
    # The peers take no UTF-16 text (the needle's units hold NUL bytes,
    # which no argument can): relinx and the floors only.
    ("utf16", "every line, UTF-16 LE, 5 B", "all16.txt", "ALERT", REPLACEMENT, "utf16"),
    ("space", "every line, frequent 1 B (space)", "none.txt", " ", REPLACEMENT, "dense"),
    ("mega", "1 MiB lines, 50% match", "mega.txt", "ALERT", REPLACEMENT, "dense"),
    ("oneline", "one 1 GiB line", "oneline.txt", "ALERT", REPLACEMENT, "other"),
    ("worst", "worst case: 30,000 a over lines of 29,999 a (64 MiB)", "periodic.txt",
     NEEDLE_PERIODIC, REPLACEMENT, "other"),
]]

AWK_PROGRAM = ('{ i = index($0, n); if (i) print substr($0, 1, i - 1) r '
               'substr($0, i + length(n)) }')

PEERS = ["grep+sed", "ripgrep", "ugrep", "sed -n", "mawk"]
# The peers that exit 1 when no line matches, as grep does.
EXIT_1_WHEN_NONE = ("grep+sed", "ripgrep", "ugrep")
FLOORS = ["cat >/dev/null", "parallel read", "mapped scan", "cat >out", "dd bs=256K"]
NAMES = ["relinx"] + PEERS + FLOORS

# relinx reads a big file in parts, one a core, at most the engine's
# kMaxParts (8): the parallel-read floor reads with as many.
MAX_PARTS = 8


def cpus():
    """The CPUs this process may run on, in order."""
    return sorted(os.sched_getaffinity(0))


def pinned(argv, cores):
    """`argv` on the first `cores` CPUs this process may use (`taskset -c`)."""
    return ["taskset", "-c", ",".join(str(c) for c in cpus()[:cores])] + argv


def parallel_read(src, readers):
    """The floor for any reader on `readers` cores: that many threads of one
    process reading as many ranges of the file with pread() into 256 KiB
    buffers, at once (bench/parallel_read.cpp)."""
    return [PARALLEL_READ, src, str(readers)]


def parallel_copy(src, dest, writers):
    """`writers` threads of one process copying as many ranges of the file
    into one destination, each pwrite() at the offset it read from."""
    return [PARALLEL_READ, src, str(writers), dest]


TIMEOUT = 60  # seconds; mawk takes far longer than this on the 1 GiB line
MIB = 1 << 20


def commands(src, needle, replacement):
    """name -> argv. Shell pipelines run under sh; LC_ALL=C for every peer."""
    q = lambda s: "'" + s.replace("'", "'\\''") + "'"
    return {
        "relinx": [RELINX, src, DEST, needle, replacement],
        "grep+sed": ["sh", "-c", f"grep -F -- {q(needle)} {q(src)} | sed {q('s/' + needle + '/' + replacement + '/')} > {q(DEST)}"],
        "ripgrep": ["sh", "-c", f"rg --no-config -F -N -r {q(replacement)} -- {q(needle)} {q(src)} > {q(DEST)}"],
        # Where a line holds the search text twice ugrep and rg may replace both;
        # the corpora hold it once a line, so their output must be relinx's.
        "ugrep": ["sh", "-c", f"ugrep -F --replace={q(replacement)} -- {q(needle)} {q(src)} > {q(DEST)}"],
        "sed -n": ["sh", "-c", f"sed -n {q('s/' + needle + '/' + replacement + '/p')} {q(src)} > {q(DEST)}"],
        "mawk": ["sh", "-c", f"mawk -v n={q(needle)} -v r={q(replacement)} {q(AWK_PROGRAM)} {q(src)} > {q(DEST)}"],
        "cat >/dev/null": ["sh", "-c", f"cat {q(src)} > /dev/null"],
        "parallel read": parallel_read(src, min(len(cpus()), MAX_PARTS)),
        # It scans for a byte the file lacks: 0xFF, but for UTF-16, whose
        # mark holds one, 0x01.
        "mapped scan": [MAPPED_SCAN, src] + (["1"] if os.path.basename(src) == "all16.txt" else []),
        "cat >out": ["sh", "-c", f"cat {q(src)} > {q(DEST)}"],
        # GNU cat copies file to file inside the kernel (copy_file_range); dd
        # shows what a plain read and write loop costs.
        "dd bs=256K": ["dd", f"if={src}", f"of={DEST}", "bs=256K", "status=none"],
    }
