#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Rewrites one large file on a Dask cluster, piece by piece, with relinx.

    relinx-dask (--scheduler ADDRESS | --scheduler-file FILE) [--blocksize BYTES]
                [--relinx PATH] [--wait-for-workers N] [--timeout SECONDS] [--debug]
                [--] sourcefile destfile searchstring replacestring

The build and every install put this file beside relinx as relinx-dask.

The rule is line by line, so any split of the source on line boundaries can
be rewritten piece by piece and joined back in order, byte-identical to one
run of relinx. The workers read the source as line-aligned byte blocks
(dask.bytes.read_bytes with delimiter b"\\n": raw bytes, never decoded), so
it must be at the same path (or URL) on every worker; each block goes to
relinx through a pipe, and this driver writes the results to destfile in
the order of the blocks.

`--` ends the options: the four arguments after it are used as they stand,
even when they start with `-`, as relinx uses its own.

On success nothing on standard output (relinx's banner is not repeated)
and exit status 0. On a failure, relinx's message (or the driver's own, in
relinx's words) on standard output, a detail on standard error, and exit
status 1. What was written before a failed block stays in destfile, which
is then not complete. Without Dask (Debian's python3-distributed), it
says so before it starts anything, with exit status 1.

It never waits unbounded: for the scheduler file to appear, for the
connection to the scheduler and for the workers asked for, each wait ends
after --timeout seconds (30) with one line naming what it waited for, and
exit status 1. A failure of Dask's own is one line too; --debug adds its
traceback on standard error.
"""
import argparse
import collections
import json
import os
import subprocess
import sys
import tempfile
import time
import traceback

# Dask is optional for relinx as a whole: a driver without it is told so by
# main() rather than dying in a traceback.
try:
    import dask
    from dask.bytes import read_bytes
    from distributed import Client, wait
except ImportError as error:
    dask = None
    DASK_MISSING = str(error)

SAME_FILE = "Source And Destination Are The Same File."
SOURCE_OPEN = "Source File Open Error."
DESTINATION_OPEN = "Destination File Open Error."
DESTINATION_WRITE = "Destination File Write Error."


def rewrite_block(block, relinx, search, replace):
    """Runs relinx on one block: the block on its standard input, its
    output to an unnamed temporary file (a descriptor it opens as
    /dev/fd/N), its standard output kept for the message. Returns the
    rewritten bytes, or relinx's message as a str when it failed: a value,
    not an exception, so nothing depends on pickling a class of ours."""
    with tempfile.TemporaryFile() as out:
        try:
            done = subprocess.run(
                [relinx, "/dev/stdin", f"/dev/fd/{out.fileno()}", search, replace],
                input=block, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                pass_fds=(out.fileno(),))
        except OSError as error:  # no such relinx on this worker, or not runnable
            return f"relinx could not be started on a worker: {error}"
        if done.returncode != 0:
            said = done.stdout.decode(errors="replace").splitlines()
            # The banner and its empty line come first; the message is last.
            return said[-1] if said else f"relinx ended with status {done.returncode}"
        out.seek(0)
        return out.read()


class Waited(Exception):
    """A wait that reached its bound: the one line that says for what."""


def scheduler_address(scheduler_file, timeout):
    """The address in the file `dask scheduler --scheduler-file` writes, once
    it is there and whole; Waited after `timeout` seconds without it (Dask's
    own wait for the file has no end: a mistyped name waited for ever)."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            with open(scheduler_file) as f:
                return json.load(f)["address"]
        except (OSError, ValueError, KeyError, TypeError):
            pass  # not there yet, or still being written
        if time.monotonic() >= deadline:
            said = "did not appear" if not os.path.exists(scheduler_file) else \
                "holds no scheduler's address"
            raise Waited(f"Waited {timeout:g} s for the scheduler file '{scheduler_file}': "
                         f"it {said} (--timeout SECONDS waits longer).")
        time.sleep(0.1)


def connect(args):
    """A client of the scheduler, within --timeout seconds for each of the
    file and the connection, and the workers asked for within as many."""
    address = args.scheduler
    if args.scheduler_file is not None:
        address = scheduler_address(args.scheduler_file, args.timeout)
    try:
        client = Client(address, timeout=args.timeout)
    except (OSError, TimeoutError) as error:
        whence = f" (from '{args.scheduler_file}')" if args.scheduler_file is not None else ""
        raise Waited(f"Waited {args.timeout:g} s for the scheduler at {address}{whence}: "
                     "no connection (--timeout SECONDS waits longer).") from error
    if args.wait_for_workers:
        try:
            client.wait_for_workers(args.wait_for_workers, timeout=args.timeout)
        except (OSError, TimeoutError) as error:
            joined = len(client.scheduler_info().get("workers", {}))
            client.close()
            raise Waited(f"Waited {args.timeout:g} s for {args.wait_for_workers} workers at "
                         f"{address}: {joined} joined (--timeout SECONDS waits longer).") \
                from error
    return client


def positive_seconds(text):
    seconds = float(text)
    if not seconds > 0:
        raise argparse.ArgumentTypeError(f"{text}: not a number of seconds above 0")
    return seconds


def fail(message, detail=None):
    print(message, flush=True)
    if detail:
        print(f"{os.path.basename(sys.argv[0])}: {detail}", file=sys.stderr)
    return 1


def split_operands(parser, argv):
    """Splits argv into the driver's options and the four operands: the
    operands start at `--` (which is dropped) or at the first argument that
    is not an option, and are taken as they stand from there on, `-x` and
    `--` included. argparse alone would read `-x` there as an option and
    drop a second `--`."""
    takes_value = {o for a in parser._actions for o in a.option_strings if a.nargs is None}
    index = 0
    while index < len(argv):
        arg = argv[index]
        if arg == "--":
            return argv[:index], argv[index + 1:]
        if not arg.startswith("-") or arg == "-":
            break
        index += 2 if arg in takes_value else 1
    return argv[:index], argv[index:]


def main(argv=None):
    parser = argparse.ArgumentParser(
        description=__doc__.split("\n\n")[0],
        usage="%(prog)s (--scheduler ADDRESS | --scheduler-file FILE) [options] "
              "[--] sourcefile destfile searchstring replacestring")
    where = parser.add_mutually_exclusive_group(required=True)
    where.add_argument("--scheduler", help="the scheduler's address, e.g. tcp://10.0.0.5:8786")
    where.add_argument("--scheduler-file", help="the file dask scheduler --scheduler-file wrote")
    parser.add_argument("--blocksize", type=int, default=64 << 20,
                        help="bytes per block before rounding up to a line end (64 MiB)")
    parser.add_argument("--relinx", default="relinx", help="relinx on the workers (from PATH)")
    parser.add_argument("--wait-for-workers", type=int, default=0, metavar="N",
                        help="wait until N workers have joined before starting")
    parser.add_argument("--timeout", type=positive_seconds, default=30.0, metavar="SECONDS",
                        help="how long to wait for the scheduler file, for the connection, "
                             "and for the workers, each (30)")
    parser.add_argument("--debug", action="store_true",
                        help="a failure's traceback on standard error too")
    options, operands = split_operands(parser, sys.argv[1:] if argv is None else argv)
    args = parser.parse_args(options)
    if len(operands) != 4:
        parser.error("give sourcefile destfile searchstring replacestring (after --)")
    args.sourcefile, args.destfile, args.searchstring, args.replacestring = operands
    if dask is None:
        return fail("Dask is not installed: apt-get install python3-distributed", DASK_MISSING)
    # The texts as the bytes the shell passed, whatever their encoding.
    search = os.fsencode(args.searchstring)
    replace = os.fsencode(args.replacestring)

    if not os.path.isfile(args.sourcefile):
        return fail(SOURCE_OPEN, f"{args.sourcefile}: not a readable file")
    if os.path.exists(args.destfile) and os.path.samefile(args.sourcefile, args.destfile):
        return fail(SAME_FILE)

    try:
        return run_job(args, search, replace)
    except Waited as waited:
        if args.debug:
            traceback.print_exc()
        return fail(str(waited))
    except Exception as error:  # Dask's own: a lost scheduler, a killed worker
        if args.debug:
            traceback.print_exc()
        said = str(error).splitlines()[0] if str(error) else ""
        return fail(f"The Dask job failed: {type(error).__name__}{': ' if said else ''}{said}")


def run_job(args, search, replace):
    """The job on the cluster, from the connection to the last block."""
    client = connect(args)
    try:
        _, blocks = read_bytes(args.sourcefile, delimiter=b"\n", blocksize=args.blocksize,
                               sample=False)
        try:
            out = open(args.destfile, "wb")
        except OSError as error:
            return fail(DESTINATION_OPEN, error)
        try:
            failed = rewrite_in_order(client, blocks[0], args.relinx, search, replace, out)
            if failed:
                piece, number = failed
                return fail(piece, f"block {number + 1} of {len(blocks[0])} failed")
            out.close()
        except OSError as error:
            return fail(DESTINATION_WRITE, error)
        finally:
            if not out.closed:
                try:
                    out.close()
                except OSError:
                    pass
        return 0
    finally:
        client.close()


def blocks_in_flight(client):
    """How many blocks may be submitted and not yet written: two for each
    worker thread, so that each has its next block while it runs one, and
    the cluster holds a few results rather than the whole file's."""
    return max(2, 2 * sum(client.nthreads().values()))


def rewrite_in_order(client, blocks, relinx, search, replace, out):
    """Rewrites the blocks on the cluster and writes each result to out, in
    order. Returns None when every block was written, else (relinx's
    message, the block's index) for the first that failed; a write error
    is raised.

    Nothing of it is cancelled or left running when it returns: the blocks
    already submitted are waited for, however it ends. Cancelling, or
    closing the client over running tasks, has the scheduler free a task's
    input while a worker may be starting it (Dask 2022.12, Debian 12's);
    the worker then logs a KeyError traceback, and under load it did in
    one failed job out of ten. At most blocks_in_flight() are waited for."""
    pending = collections.deque()
    submitted = 0
    try:
        for number in range(len(blocks)):
            while submitted < len(blocks) and len(pending) < blocks_in_flight(client):
                task = dask.delayed(rewrite_block, pure=False)(blocks[submitted], relinx, search,
                                                               replace)
                pending.append(client.compute(task))
                submitted += 1
            piece = pending.popleft().result()
            if isinstance(piece, str):
                return piece, number
            out.write(piece)
        return None
    finally:
        wait(list(pending))


if __name__ == "__main__":
    sys.exit(main())
