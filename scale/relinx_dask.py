#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Rewrites one large file on a Dask cluster, piece by piece, with relinx.

    relinx-dask (--scheduler ADDRESS | --scheduler-file FILE) [--blocksize BYTES]
                [--relinx PATH] [--wait-for-workers N]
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
"""
import argparse
import collections
import os
import subprocess
import sys
import tempfile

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

    client = Client(args.scheduler) if args.scheduler else Client(
        scheduler_file=args.scheduler_file)
    try:
        if args.wait_for_workers:
            client.wait_for_workers(args.wait_for_workers)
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
