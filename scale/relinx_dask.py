#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Rewrites one large file on a Dask cluster, piece by piece, with relinx.

    relinx_dask.py (--scheduler ADDRESS | --scheduler-file FILE) [--blocksize BYTES]
                   [--relinx PATH] [--wait-for-workers N]
                   sourcefile destfile searchstring replacestring

The rule is line by line, so any split of the source on line boundaries can
be rewritten piece by piece and joined back in order, byte-identical to one
run of relinx. The workers read the source as line-aligned byte blocks
(dask.bytes.read_bytes with delimiter b"\\n": raw bytes, never decoded), so
it must be at the same path (or URL) on every worker; each block goes to
relinx through a pipe, and this driver writes the results to destfile in
the order of the blocks.

Like relinx: nothing on standard output on success; on a failure, relinx's
message (or the driver's own, in relinx's words) and exit status 1. What was
written before a failed block stays in destfile, which is then not complete.
"""
import argparse
import os
import subprocess
import sys
import tempfile

import dask
from dask.bytes import read_bytes
from distributed import Client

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
        done = subprocess.run(
            [relinx, "/dev/stdin", f"/dev/fd/{out.fileno()}", search, replace],
            input=block, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
            pass_fds=(out.fileno(),))
        if done.returncode != 0:
            said = done.stdout.decode(errors="replace").splitlines()
            # The banner and its empty line come first; the message is last.
            return said[-1] if said else f"relinx ended with status {done.returncode}"
        out.seek(0)
        return out.read()


def fail(message, detail=None):
    print(message, flush=True)
    if detail:
        print(f"relinx_dask.py: {detail}", file=sys.stderr)
    return 1


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    where = parser.add_mutually_exclusive_group(required=True)
    where.add_argument("--scheduler", help="the scheduler's address, e.g. tcp://10.0.0.5:8786")
    where.add_argument("--scheduler-file", help="the file dask-scheduler --scheduler-file wrote")
    parser.add_argument("--blocksize", type=int, default=64 << 20,
                        help="bytes per block before rounding up to a line end (64 MiB)")
    parser.add_argument("--relinx", default="relinx", help="relinx on the workers (from PATH)")
    parser.add_argument("--wait-for-workers", type=int, default=0, metavar="N",
                        help="wait until N workers have joined before starting")
    parser.add_argument("sourcefile")
    parser.add_argument("destfile")
    parser.add_argument("searchstring")
    parser.add_argument("replacestring")
    args = parser.parse_args(argv)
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
        tasks = [dask.delayed(rewrite_block, pure=False)(block, args.relinx, search, replace)
                 for block in blocks[0]]
        futures = client.compute(tasks)
        try:
            out = open(args.destfile, "wb")
        except OSError as error:
            return fail(DESTINATION_OPEN, error)
        try:
            for number, future in enumerate(futures):
                piece = future.result()
                if isinstance(piece, str):
                    client.cancel(futures)
                    return fail(piece, f"block {number + 1} of {len(futures)} failed")
                out.write(piece)
            out.close()
        except OSError as error:
            client.cancel(futures)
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


if __name__ == "__main__":
    sys.exit(main())
