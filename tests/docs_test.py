#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Runs the commands the documents show, as they are written there.

    docs_test.py --relinx BIN --source DIR [--build DIR] readme NAME   one marked block of the documents
    docs_test.py --relinx BIN --source DIR marks         every shell block is marked, no code split
    docs_test.py --relinx BIN --source DIR man PAGE      the manual page's examples
    docs_test.py --relinx BIN --source DIR layout        the source layout table against the tree

--build is the build folder BIN was built in: the first steps find it as
build/release, as they would in a clone.

The documents are README.md and every docs/*.md; wherever a block or the
source layout table moves among them, it is found and checked there. They
mark each shell block with the comment line before it:
`<!-- docs-test: NAME -->` for a block this script runs (NAME picks the
inputs it gets and what is checked after it), `<!-- docs-test: skip, WHY -->`
for one that cannot run here. The block's text is taken from the file each
time: nothing of it is copied here. A block runs under bash in a fresh
scratch folder holding a copy of the tree's examples/ and nothing else
(the files the examples name are those the repository ships), then again
with those files holding NUL bytes, invalid UTF-8 and no last line feed
(the scale-out forms, which take a user's own logs, get generated ones), with
`relinx` on PATH a shim that starts the built binary (through
$RELINX_TEST_EMULATOR when that is set), and each relinx call it makes is
recorded. Every call must have given the
destination exactly what the rule gives (a reference here), with the texts
the block means (a table here: a lost quote shows as other texts), and a
scale-out form must give the bytes of one plain run of relinx.

The manual page is checked from its rendered text (man -l): every example
line, as a user would type it from the screen, runs on its own, in a fresh
shell and folder, as one copied alone would.

Exit status 0 when all holds, 1 with the reason otherwise, 77 (a skip) with
the reason when a tool a block needs is missing.
"""
import argparse
import gzip
import os
import re
import shutil
import subprocess
import sys
import tempfile

SKIP = 77
MARK = re.compile(r"^<!-- docs-test: (.*) -->$")
SHELL_FENCES = ("sh", "bash", "shell", "console")


class Failure(Exception):
    pass


class Skip(Exception):
    pass


def rewrite(data, search, replace):
    """The rule, in a few lines: every line holding search, its first
    occurrence replaced; every other line dropped."""
    out = []
    for line in data.splitlines(keepends=True):
        if search in line:
            out.append(line.replace(search, replace, 1))
    return b"".join(out)


def documents(source):
    """The documents' paths relative to source: README.md, then docs/*.md."""
    folder = os.path.join(source, "docs")
    return ["README.md"] + sorted("docs/" + name for name in os.listdir(folder)
                                  if name.endswith(".md"))


def all_blocks(source):
    """(document, mark, first line number, text) of every shell block of
    every document."""
    return [(name, mark, line, text) for name in documents(source)
            for mark, line, text in readme_blocks(os.path.join(source, name))]


def marked(source, name):
    """The texts of the blocks marked name, in any document."""
    return [text for _, mark, _, text in all_blocks(source) if mark == name]


def readme_blocks(path):
    """(mark, first line number, text) of every fenced block; mark is the
    docs-test comment right before the fence, or None."""
    blocks = []
    lines = open(path, encoding="utf-8").read().split("\n")
    i = 0
    while i < len(lines):
        fence = re.match(r"^(```+)\s*(\S*)", lines[i])
        if not fence:
            i += 1
            continue
        start = i
        j = i - 1
        while j >= 0 and lines[j].strip() == "":
            j -= 1
        mark = MARK.match(lines[j]) if j >= 0 else None
        i += 1
        body = []
        while i < len(lines) and not lines[i].startswith(fence.group(1)):
            body.append(lines[i])
            i += 1
        i += 1
        if fence.group(2) in SHELL_FENCES:
            blocks.append((mark.group(1) if mark else None, start + 1, "\n".join(body) + "\n"))
    return blocks


# What the examples read: the files of the tree's examples/, as shipped.
EXAMPLE_FILES = ["app.log", "app.log.1.gz", "settings.ini", "export.csv", "notes.txt"]

# The same names again, holding the bytes that must come through untouched
# (NUL, invalid UTF-8, a last line without a line feed) with lines that
# match each example: every example runs on these too, over the copies.
APP_LOG = (b"2026-12-16T10:00:00Z INFO  [auth] user 7 signed in\n"
           b"2026-12-16T10:00:01Z ERROR [db] connection lost: ERROR 2013\n"
           b"2026-12-16T10:00:02Z DEBUG [db] \xff\xfe raw \x00 bytes\n"
           b"2026-12-16T10:00:03Z INFO  [cli] started with --verbose -v\n"
           b"2026-12-16T10:00:04Z WARN  [db] retry ended in ERROR\n"
           b"2026-12-16T10:00:05Z ERROR [api] 500 on /orders, it's the ERROR\n"
           b"2026-12-16T10:00:06Z INFO  [api] served --verbose in 4 ms\n"
           b"2026-12-16T10:00:07Z ERROR [api] no line feed at the end")
TRICKY = {
    "app.log": APP_LOG,
    "app.log.1.gz": gzip.compress(APP_LOG, mtime=0),
    "settings.ini": b"[db]\ndb_host=10.0.0.5\nold_db_host=10.0.0.1\nport=5432\n",
    "export.csv": b"LEGACY:1,alpha\n2,beta\nLEGACY:3,gamma\n4,delta",
    "notes.txt": b"it's here\nnothing to see\nit's there, and it's twice\n\n",
}


def log_text(lines, seed):
    """Log-like lines with and without ERROR, NUL bytes, invalid UTF-8, a
    20,000-byte line now and then, and no line feed at the very end."""
    parts = []
    for i in range(lines):
        kind = (i + seed) % 3
        if kind == 0:
            parts.append(b"line %d ERROR code=%d and ERROR again\n" % (i, i))
        elif kind == 1:
            parts.append(b"line %d \xff\xfe without it\n" % i)
        else:
            parts.append(b"line %d ERROR \x00 bytes\n" % i)
        if i % 5000 == 0:
            parts.append(b"x" * 20000 + b" ERROR long\n")
    parts.append(b"last ERROR without a line feed")
    return b"".join(parts)


def big_log(mib):
    """About mib MiB of log_text, made by repeating a varied chunk."""
    chunk = log_text(20000, 0)[:-len(b"last ERROR without a line feed")]
    return chunk * (mib * (1 << 20) // len(chunk) + 1) + b"last ERROR without a line feed"


class Scratch:
    def __init__(self, relinx, source, build=None):
        self.dir = tempfile.mkdtemp(prefix="relinx-docs-")
        self.relinx = relinx
        self.source = os.path.abspath(source)
        self.build = os.path.abspath(build) if build else None
        self.calls = os.path.join(self.dir, ".calls")
        os.mkdir(self.calls)
        bindir = os.path.join(self.dir, ".bin")
        os.mkdir(bindir)
        shim = os.path.join(bindir, "relinx")
        # Records the arguments as the shell passed them, then becomes the
        # tool, under the emulator when the tests run under one.
        with open(shim, "w") as f:
            f.write("#!/bin/sh\n"
                    f"for a in \"$@\"; do printf '%s\\0' \"$a\"; done"
                    f" > \"$(mktemp \"{self.calls}/$(date +%s%N).XXXXXX\")\"\n"
                    f"exec $RELINX_TEST_EMULATOR '{os.path.abspath(relinx)}' \"$@\"\n")
        os.chmod(shim, 0o755)
        self.env = dict(os.environ, PATH=bindir + os.pathsep + os.environ.get("PATH", ""),
                        HOME=self.dir, LC_ALL="C")
        self.env.pop("RELINX_TEST_WRAPPER", None)

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, data):
        os.makedirs(os.path.dirname(self.path(name)), exist_ok=True)
        with open(self.path(name), "wb") as f:
            f.write(data)

    def read(self, name):
        expect(os.path.isfile(self.path(name)), f"no file {name}")
        with open(self.path(name), "rb") as f:
            return f.read()

    def run(self, script, timeout=300):
        """Runs script under bash here; returns (status, stdout, calls),
        calls being the argv of each relinx call, in the order made."""
        for name in os.listdir(self.calls):
            os.unlink(os.path.join(self.calls, name))
        done = subprocess.run(["bash", "-c", script], cwd=self.dir, env=self.env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=timeout, stdin=subprocess.DEVNULL)
        calls = []
        # Named by the time of the call, in nanoseconds: file times can be
        # coarser than the calls are apart.
        for name in sorted(os.listdir(self.calls)):
            with open(os.path.join(self.calls, name), "rb") as f:
                calls.append([a.decode("utf-8", "surrogateescape")
                              for a in f.read().split(b"\0")[:-1]])
        return done.returncode, done.stdout.decode(errors="replace"), \
            done.stderr.decode(errors="replace"), calls

    def plain(self, source, search, replace):
        """One plain run of relinx, the output's bytes."""
        dest = self.path(".plain.out")
        subprocess.run(self.env_argv() + [source, dest, search, replace], cwd=self.dir,
                       stdout=subprocess.DEVNULL, check=True)
        return open(dest, "rb").read()

    def env_argv(self):
        return os.environ.get("RELINX_TEST_EMULATOR", "").split() + [os.path.abspath(self.relinx)]

    def close(self):
        if os.environ.get("RELINX_DOCS_KEEP"):
            print(f"kept {self.dir}")
        else:
            shutil.rmtree(self.dir, ignore_errors=True)


def expect(condition, what):
    if not condition:
        raise Failure(what)


def check_calls(scratch, calls, wanted, stdin=None, stdout_file=None, outputs=None):
    """Each call gave relinx the texts wanted (a list of argv, in order) and
    its destination got what the rule gives. For /dev/stdout the output went
    to stdout_file, the banner dropped; outputs is the folder that holds the
    destinations when it is not the scratch folder itself."""
    expect(calls == [list(w) for w in wanted],
           f"the calls to relinx were\n  {calls}\nnot\n  {wanted}")
    outputs = outputs or scratch.dir
    for call in calls:
        if len(call) != 4:
            continue
        source, dest, search, replace = call
        data = stdin if source == "/dev/stdin" else scratch.read(source)
        with open(os.path.join(outputs, stdout_file if dest == "/dev/stdout" else dest), "rb") as f:
            got = f.read()
        want = rewrite(data, os.fsencode(search), os.fsencode(replace))
        expect(want, f"{call}: the inputs give nothing to compare; they should match")
        expect(got == want, f"{call}: wrote {got[:300]!r}..., the rule gives {want[:300]!r}...")


EXAMPLES = [
    ("examples/app.log", "errors.log", " ERROR ", " [needs-triage] ERROR "),
    ("examples/settings.ini", "renamed.ini", "db_host=", "database_host="),
    ("examples/export.csv", "clean.csv", "LEGACY:", ""),
    ("examples/notes.txt", "quoted.txt", "", "> "),
]
TYPING = [
    ("examples/app.log", "tails.log", "ERROR\n", "ERROR (last)\n"),
    ("examples/notes.txt", "said.txt", "it's", "it is"),
    ("examples/app.log", "flags.log", "--verbose", "-v"),
]


def shipped_examples(scratch, origin=None):
    """A copy of the tree's examples/ (or of origin, an installed copy) in
    the scratch folder, which holds nothing else; returns the text of the
    rotated log, which the pipelines read through gzip."""
    shutil.copytree(origin or os.path.join(scratch.source, "examples"), scratch.path("examples"))
    for name in EXAMPLE_FILES:
        expect(os.path.isfile(scratch.path("examples/" + name)),
               f"the documents name examples/{name}, which the tree does not ship")
    rotated = scratch.read("examples/app.log.1.gz")
    # As gzip -n writes it, so that every release ships the same bytes: no
    # name and no time in the header.
    expect(rotated[:3] == b"\x1f\x8b\x08" and not rotated[3] & 0x08 and rotated[4:8] == bytes(4),
           "examples/app.log.1.gz holds a name or a time: make it with gzip -9 -n")
    return gzip.decompress(rotated)


def example_inputs(scratch, origin=None):
    """The shipped examples (shipped_examples()), then TRICKY written over
    them: yields, for each, the text the pipelines read through gzip."""
    yield shipped_examples(scratch, origin)
    for name, data in TRICKY.items():
        scratch.write("examples/" + name, data)
    yield APP_LOG


def needs(program, package):
    if shutil.which(program) is None:
        raise Skip(f"{program} is not installed (Debian's {package})")


def block_examples(scratch, block, origin=None):
    for _ in example_inputs(scratch, origin):
        status, out, err, calls = scratch.run(block)
        expect(status == 0, f"status {status}: {out}{err}")
        check_calls(scratch, calls, EXAMPLES)
        expect(b"old_database_host=" in scratch.read("renamed.ini"),
               "the text says old_db_host= is renamed too")


def block_pipelines(scratch, block):
    for rotated in example_inputs(scratch):
        status, out, err, calls = scratch.run(block)
        expect(status == 0, f"status {status}: {out}{err}")
        check_calls(scratch, calls, [[], ["/dev/stdin", "/dev/stdout", " ERROR ", " [error] "]],
                    stdin=rotated, stdout_file="errors.log")
        expect(b"Z [error] [db]" in scratch.read("errors.log"),
               "the words around the replacement are not kept apart")
    banner = subprocess.run(scratch.env_argv(), stdout=subprocess.PIPE).stdout.split(b"\n")[0]
    expect(banner.startswith(b"RELINX ") and out == banner.decode() + "\n",
           f"a bare relinx piped to head -n 1 gave {out!r}")
    # What the prose says of a pipeline, shown the same way: the data after
    # two lines, and status 1 when the reader leaves early (an output larger
    # than a pipe's buffer, so that relinx is still writing then).
    scratch.write("many.log", log_text(20000, 0))
    first = scratch.plain("many.log", "ERROR", "[error]").split(b"\n")[0].decode()
    for script, want in (
            ("relinx many.log /dev/stdout ERROR '[error]' | tail -n +3 | head -n 1", first),
            ("relinx many.log /dev/stdout ERROR '[error]' | head -n 1 >/dev/null; "
             "echo ${PIPESTATUS[0]}", "1"),
            ("set -o pipefail; relinx nothing.log /dev/stdout ERROR '[error]' | tail -n +3; "
             "echo $?", "Source File Open Error.\n1")):
        status, out, err, _ = scratch.run(script)
        expect(out.strip() == want, f"{script}: {out!r}, not {want!r}")


def block_typing(scratch, block):
    for _ in example_inputs(scratch):
        status, out, err, calls = scratch.run(block)
        expect(status == 0, f"status {status}: {out}{err}")
        check_calls(scratch, calls, TYPING)


def block_matched(scratch, block):
    # As shipped, the tricky one, then a log with no error in it (the copy's).
    shipped_examples(scratch)
    app_log = scratch.read("examples/app.log")
    for source, said in ((app_log, "errors found"), (APP_LOG, "errors found"),
                         (b"all quiet\n", "no errors")):
        scratch.write("examples/app.log", source)
        status, out, err, calls = scratch.run(block)
        expect(status == 0 and out == said + "\n", f"status {status}, said {out!r}, not {said!r}")
        expect(calls == [["examples/app.log", "errors.log", " ERROR ", " ERROR "]],
               f"calls {calls}")
        want = rewrite(source, b" ERROR ", b" ERROR ")
        expect(scratch.read("errors.log") == want, "errors.log is not what the rule gives")
    # A failure shows its message, not a verdict.
    os.unlink(scratch.path("examples/app.log"))
    status, out, err, _ = scratch.run(block)
    expect(out == "Source File Open Error.\n", f"with no app.log it said {out!r}")


def built(scratch):
    """The clone's build/release, as the first command leaves it: here the
    build folder of the binary under test."""
    if os.environ.get("RELINX_TEST_EMULATOR"):
        raise Skip("the binary is for another machine: the shell cannot run it by name")
    expect(scratch.build is not None, "the first steps need --build")
    os.makedirs(scratch.path("build"))
    os.symlink(scratch.build, scratch.path("build/release"))
    expect(os.path.basename(scratch.relinx) == "relinx"
           and os.path.samefile(os.path.dirname(os.path.abspath(scratch.relinx)), scratch.build),
           f"{scratch.relinx} is not the relinx of {scratch.build}")


def block_first_steps(scratch, block):
    built(scratch)
    shipped_examples(scratch)
    status, out, err, calls = scratch.run(block)
    expect(status == 0, f"status {status}: {out}{err}")
    # The built relinx, found on the PATH before anything else of that name.
    expect(calls == [], f"a relinx other than the one built ran: {calls}")
    banner = subprocess.run([scratch.relinx], stdout=subprocess.PIPE).stdout.split(b"\n")[0]
    expect(out == banner.decode() + "\n\n", f"it said {out!r}")
    want = rewrite(scratch.read("examples/server.log"), b"ERROR", b"[error]")
    expect(want and scratch.read("errors.log") == want, "errors.log is not what the rule gives")


def block_local_install(scratch, block):
    needs("man", "man-db")
    built(scratch)
    status, out, err, calls = scratch.run(block)
    expect(status == 0, f"status {status}: {out}{err}")
    # No root: everything went under the home folder.
    for name in ("bin/relinx", "bin/relinx-dask", "share/man/man1/relinx.1.gz",
                 "share/man/man1/relinx-dask.1.gz", "share/doc/relinx/copyright",
                 *("share/doc/relinx/examples/" + f for f in EXAMPLE_FILES)):
        expect(os.path.isfile(scratch.path(".local/" + name)), f"no ~/.local/{name}")
    expect(calls == [], f"a relinx other than the one installed ran: {calls}")
    expect("Usage: RELINX sourcefile destfile searchstring replacestring" in out,
           f"relinx alone said {out[:300]!r}")
    expect("write the lines of a file that hold a text" in out, "man relinx showed no page")
    # The examples, in a folder of one's own with a copy of the installed files.
    found = marked(scratch.source, "examples")
    elsewhere = Scratch(scratch.relinx, scratch.source)
    try:
        block_examples(elsewhere, found[0], scratch.path(".local/share/doc/relinx/examples"))
    finally:
        elsewhere.close()


def block_local_remove(scratch, block):
    """After the local install's block, this one leaves nothing of it."""
    built(scratch)
    install = marked(scratch.source, "local-install")
    expect(len(install) == 1, "no single block marked local-install to remove")
    status, out, err, _ = scratch.run(install[0].replace("man relinx", "true"))
    expect(status == 0, f"the install: status {status}: {out}{err}")
    local = scratch.path(".local")
    expect(os.path.isfile(os.path.join(local, "bin/relinx")), "the install put no ~/.local/bin/relinx")
    status, out, err, _ = scratch.run(block)
    expect(status == 0 and out == "" and err == "", f"status {status}: {out}{err}")
    left = [os.path.relpath(os.path.join(folder, name), local)
            for folder, _, files in os.walk(local) for name in files]
    expect(left == [], f"the removal left ~/.local/{left}")


def many_logs(scratch):
    for i, name in enumerate(["a.log", "b.log", "with space.log", "-dash.log", "d.log"]):
        scratch.write(os.path.join("logs", name), log_text(300 * (i + 1), i))


def check_many(scratch, block, form):
    many_logs(scratch)
    for attempt in (1, 2):  # a second run does no harm
        status, out, err, calls = scratch.run(block)
        expect(status == 0, f"{form}, run {attempt}: status {status}: {out}{err}")
        expect(out == "", f"{form}: printed {out!r} on success")
        expect(len(calls) == 5, f"{form}: {len(calls)} calls to relinx for 5 files")
        for name in os.listdir(scratch.path("logs")):
            want = scratch.plain(os.path.join("logs", name), "ERROR", "[error]")
            got = scratch.read(os.path.join("errors", name))
            expect(got == want, f"{form}: errors/{name} differs from one run of relinx")
    # A file that cannot be read is named with relinx's message, and the
    # form ends with a failure status.
    os.mkdir(scratch.path("logs/dir.log"))
    status, out, err, _ = scratch.run(block)
    expect(status != 0, f"{form}: status 0 with a failed file")
    expect(out == "logs/dir.log: Source File Open Error.\n", f"{form}: said {out!r}")


def block_scale_xargs(scratch, block):
    check_many(scratch, block, "xargs")


def block_scale_parallel(scratch, block):
    needs("parallel", "parallel")
    check_many(scratch, block, "parallel")


def block_scale_split(scratch, block):
    scratch.write("big.log", big_log(130))  # three pieces of 64 MiB
    want = scratch.plain("big.log", "ERROR", "[error]")
    for attempt in (1, 2):
        status, out, err, calls = scratch.run(block)
        expect(status == 0, f"run {attempt}: status {status}: {out}{err}")
        expect(len(calls) == 3, f"run {attempt}: {len(calls)} pieces, not 3")
        expect(scratch.read("big.errors") == want,
               f"run {attempt}: the joined pieces differ from one run of relinx")


def block_scale_dask(scratch, block):
    if subprocess.run(["/usr/bin/python3", "-c", "import distributed"],
                      stderr=subprocess.DEVNULL).returncode != 0:
        raise Skip("Debian's python3-distributed is not installed")
    needs("dask", "python3-distributed")
    # Any folder: no scale/ here, the driver found on the PATH beside an
    # installed relinx, as an install into ~/.local leaves it (after the
    # shim, which stays the relinx the workers run). The build's copy is
    # the same file.
    expect(scratch.build is not None, "the Dask recipe needs --build")
    built_driver = os.path.join(scratch.build, "relinx-dask")
    expect(os.access(built_driver, os.X_OK), f"the build has no {built_driver} to run")
    subprocess.run(["cmake", "--install", scratch.build, "--prefix", scratch.path(".local")],
                   stdout=subprocess.DEVNULL, check=True)
    installed = scratch.path(".local/bin")
    with open(built_driver, "rb") as built, open(os.path.join(installed, "relinx-dask"), "rb") as it:
        expect(built.read() == it.read(), "the installed relinx-dask is not the build's")
    bindir, rest = scratch.env["PATH"].split(os.pathsep, 1)
    scratch.env["PATH"] = os.pathsep.join([bindir, installed, rest])
    # One 64 MiB block: many blocks joined in order are Scale.dask_driver's
    # (tests/scale_test.sh, 1 MiB blocks), which spares this one 130 MiB.
    scratch.write("big.log", big_log(8))
    want = scratch.plain("big.log", "ERROR", "[error]")
    status, out, err, calls = scratch.run(block, timeout=600)
    logs = "".join(open(scratch.path(n), errors="replace").read()[-2000:]
                   for n in ("scheduler.txt", "worker.txt") if os.path.exists(scratch.path(n)))
    expect(status == 0, f"status {status}: {out}{err}\n{logs}")
    expect(out == "", f"the driver printed {out!r} on success")
    expect(len(calls) == 1, f"{len(calls)} blocks, not 1")
    expect(scratch.read("big.errors") == want, "the Dask job's output differs from one run")
    # Stopped cleanly: each process ended on its own, logged no traceback of
    # a lost connection and was not killed by the worker's nanny.
    for name, last in (("worker.txt", "End worker"), ("scheduler.txt", "End scheduler")):
        log = open(scratch.path(name), errors="replace").read()
        for sign in ("Traceback", "CommClosedError", "killing"):
            expect(sign not in log, f"{name} has a {sign!r}:\n{log[-2000:]}")
        expect(log.rstrip().endswith(last), f"{name} does not end in {last!r}:\n{log[-2000:]}")


def block_utf16(scratch, block):
    status, out, err, calls = scratch.run(block)
    expect(status == 0, f"status {status}: {out}{err}")
    expect(calls == [["settings16.ini", "renamed16.ini", "Grüße", "Hallo"]], f"calls {calls}")
    want = "name=Hallo\r\n".encode("utf-16")
    expect(scratch.read("renamed16.ini") == want,
           f"renamed16.ini is {scratch.read('renamed16.ini')!r}, not {want!r}")
    expect(out.endswith("name=Hallo\r\n"), f"iconv showed {out!r}")


BLOCKS = {
    "first-steps": block_first_steps,
    "local-install": block_local_install,
    "local-remove": block_local_remove,
    "examples": block_examples,
    "pipelines": block_pipelines,
    "typing": block_typing,
    "matched": block_matched,
    "utf16": block_utf16,
    "scale-xargs": block_scale_xargs,
    "scale-parallel": block_scale_parallel,
    "scale-split": block_scale_split,
    "scale-dask": block_scale_dask,
}


def check_marks(source):
    """Every shell block of every document carries a mark, and every mark a
    run or a reason; each run is named once across them all; no code in the
    prose is split across lines."""
    problems = []
    seen = set()
    for doc, mark, line, _ in all_blocks(source):
        if mark is None:
            problems.append(f"{doc}:{line}: a shell block without a docs-test mark")
        elif mark.startswith("skip"):
            if not mark[len("skip"):].lstrip(", ").strip():
                problems.append(f"{doc}:{line}: a skipped block without its reason")
        elif mark not in BLOCKS:
            problems.append(f"{doc}:{line}: no check here for the block named {mark!r}")
        elif mark in seen:
            problems.append(f"{doc}:{line}: a second block named {mark!r}")
        else:
            seen.add(mark)
    for name in BLOCKS:
        if name not in seen:
            problems.append(f"the documents have no block named {name!r} any more")
    for doc in documents(source):
        problems += split_spans(source, doc)
    if problems:
        raise Failure("\n".join(problems))


# The folders whose every file the source layout accounts for, by its own
# row or by its folder's; under src/ each file and each folder has a row.
LAID_OUT = ["cmake", "docs", "examples", "packaging", "scale", "tools"]


def split_spans(source, doc):
    """Every `code` in the prose on one line: one wrapped across two reads
    well rendered, but copied from the file it is two broken commands."""
    problems = []
    prose = []
    fenced = False
    for line in open(os.path.join(source, doc), encoding="utf-8").read().split("\n"):
        if line.startswith("```"):
            fenced = not fenced
        prose.append("" if fenced or line.startswith("```") else line)
    text = "\n".join(prose)
    for span in re.finditer(r"`[^`]+`", text):
        if "\n" in span.group(0):
            line = text.count("\n", 0, span.start()) + 1
            problems.append(f"{doc}:{line}: {span.group(0)!r} is split across lines")
    return problems


def check_layout(source):
    """The source layout (a table under a "Source layout" heading in one of
    the documents) and the tree agree: every file under src/
    has its row (a header goes with the .cpp of its name), and so has every
    folder there; every file of the other folders of LAID_OUT has its own
    row or its folder's; and every path a row names exists."""
    heading = re.compile(r"^#+ Source layout$", re.M)
    found = [(doc, text) for doc in documents(source)
             for text in [open(os.path.join(source, doc), encoding="utf-8").read()]
             if heading.search(text)]
    expect(len(found) == 1, f"{len(found)} documents have a source layout: "
           + ", ".join(doc for doc, _ in found))
    doc, text = found[0]
    start = heading.search(text).start()
    rows = []
    for line in text[start:].split("\n")[1:]:
        if line.startswith("#"):
            break
        if line.startswith("| `"):
            rows.append(line)
    named = set()
    for row in rows:
        first = row.split("|")[1]
        named.update(re.findall(r"`([^`]+)`", first))
    problems = [f"{doc} names {path}, which is not in the tree" for path in sorted(named)
                if not os.path.exists(os.path.join(source, path.rstrip("/")))]
    for folder, subfolders, files in os.walk(os.path.join(source, "src")):
        for name in subfolders:
            path = os.path.relpath(os.path.join(folder, name), source) + "/"
            if path not in named:
                problems.append(f"{path} has no row in {doc}'s source layout")
        for name in files:
            path = os.path.relpath(os.path.join(folder, name), source)
            if path not in named and not (path.endswith(".hpp") and path[:-4] + ".cpp" in named):
                problems.append(f"{path} has no row in {doc}'s source layout")
    for top in LAID_OUT:
        for folder, _, files in os.walk(os.path.join(source, top)):
            for name in files:
                path = os.path.relpath(os.path.join(folder, name), source)
                parts = path.split("/")[:-1]
                folders = {"/".join(parts[:n]) + "/" for n in range(1, len(parts) + 1)}
                if path not in named and not folders & named:
                    problems.append(f"{path} has no row in {doc}'s source layout, "
                                    "nor has its folder")
    if problems:
        raise Failure("\n".join(sorted(problems)))


def rendered_examples(page):
    """The example lines of the manual page as man shows them: the indented
    display lines of its EXAMPLES and SCRIPTS AND PIPELINES sections."""
    env = dict(os.environ, MANWIDTH="200", LC_ALL="C.UTF-8")
    env.pop("MAN_KEEP_FORMATTING", None)
    if shutil.which("man"):
        text = subprocess.run(["man", "-l", page], env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, check=True).stdout.decode()
    else:
        needs("groff", "groff")
        text = subprocess.run(["groff", "-man", "-Tutf8", "-rLL=200n", "-P", "-cbou", page],
                              env=env, stdout=subprocess.PIPE, check=True).stdout.decode()
    lines, section, footer = [], None, text.rstrip("\n").split("\n")[-1]
    for line in text.split("\n"):
        if re.match(r"^[A-Z]", line):
            section = line.strip()
        elif section in ("EXAMPLES", "SCRIPTS AND PIPELINES") and line.startswith(" " * 14):
            lines.append(line.strip())
    return lines, footer


# What each example line of the manual page must make of the texts, in
# order; None where the line calls no relinx of its own.
MAN_LINES = [[c] for c in EXAMPLES] + [
    [["/dev/stdin", "/dev/stdout", " ERROR ", " [error] "]],
] + [[c] for c in TYPING] + [
    [["examples/app.log", "errors.log", " ERROR ", " ERROR "]],
]


def check_man(scratch, page, version):
    lines, footer = rendered_examples(page)
    expect(version in footer, f"the page's footer {footer!r} does not show {version}")
    expect(len(lines) == len(MAN_LINES),
           f"{len(lines)} example lines on the page, {len(MAN_LINES)} described here:\n"
           + "\n".join(lines))
    # Each line alone, in a shell and a folder of its own: a line that needs
    # what another one set (`set -o pipefail`) fails here as it would when
    # copied alone.
    for line, wanted in zip(lines, MAN_LINES):
        alone = Scratch(scratch.relinx, scratch.source)
        try:
            for rotated in example_inputs(alone):
                app_log = alone.read("examples/app.log")
                status, out, err, calls = alone.run(line)
                said = [s for s in out.split("\n") if s and not s.startswith("RELINX ")]
                matched = "errors found" in line
                expect(status == 0, f"{line!r}: status {status}: {out}{err}")
                expect(said == (["errors found"] if matched else []),
                       f"{line!r} printed {said!r}")
                check_calls(alone, calls, wanted, stdin=rotated, stdout_file="errors.log")
                if matched:
                    check_matched_alone(alone, line, app_log)
        finally:
            alone.close()


def check_matched_alone(scratch, line, app_log):
    """The line that tells whether anything matched, after other runs: an
    errors.log of an earlier run is no answer when this one fails."""
    for said, source in (("errors found", app_log), ("", b"all quiet\n")):
        scratch.write("examples/app.log", source)
        status, out, err, _ = scratch.run(line)
        got = [s for s in out.split("\n") if s and not s.startswith("RELINX ")]
        expect(got == ([said] if said else []), f"{line!r} with {source!r}: printed {got!r}")
    scratch.write("errors.log", b"an old ERROR from the run before\n")
    os.unlink(scratch.path("examples/app.log"))
    status, out, err, _ = scratch.run(line)
    expect("errors found" not in out and "Source File Open Error." in out,
           f"{line!r} with no app.log and an old errors.log: status {status}, said {out!r}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--relinx", required=True)
    parser.add_argument("--source", required=True, help="the source tree")
    parser.add_argument("--version", default="", help="the version the manual page must show")
    parser.add_argument("--build", help="the build folder of --relinx, for the first steps")
    parser.add_argument("what", choices=["readme", "marks", "man", "layout"])
    parser.add_argument("name", nargs="?")
    args = parser.parse_args()
    scratch = Scratch(args.relinx, args.source, args.build)
    try:
        if args.what == "marks":
            check_marks(args.source)
            print("every shell block of " + ", ".join(documents(args.source))
                  + " is run by a test or says why not, and no code in their prose is split "
                  "across lines")
        elif args.what == "layout":
            check_layout(args.source)
            print("the source layout names every file and folder of src/, and every "
                  "file of " + ", ".join(d + "/" for d in LAID_OUT) + ", and only those")
        elif args.what == "man":
            check_man(scratch, args.name, args.version)
            print(f"{args.name}: every example line runs as rendered and does what it says")
        else:
            found = marked(args.source, args.name)
            expect(len(found) == 1, f"the documents have {len(found)} blocks named {args.name!r}")
            BLOCKS[args.name](scratch, found[0])
            print(f"the documents' {args.name} block runs as written and gives what it says")
    except Skip as why:
        print(f"SKIPPED: {why}")
        return SKIP
    except Failure as why:
        print(f"FAILED: {why}")
        return 1
    except subprocess.TimeoutExpired as why:
        print(f"FAILED: {why}")
        return 1
    finally:
        scratch.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
