#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Dask driver's own promises, beyond the README's recipe (which
# tests/docs_test.py runs as written):
#
#   scale_test.sh RELINX DRIVER
#
# on a scheduler with two worker processes on 127.0.0.1 and 1 MiB blocks:
# many blocks joined in order are byte-identical to one run; nothing on
# standard output on success; texts that start with `-`, and `--` itself,
# taken as they stand after `--`; a block that fails fails the job with
# relinx's own message and exit status 1; every wait is bounded (a
# mistyped scheduler file, a scheduler that is not there, workers that do
# not come), ending in one line that names what it waited for, status 1,
# and a traceback only with --debug; and the cluster, the workers stopped
# before the scheduler, shuts down cleanly (no traceback of a lost
# connection or of a task's input freed under it, no worker killed by its
# nanny).
#
# relinx is started through $RELINX_TEST_EMULATOR when that is set (a
# command prefix, split on spaces). Exit status 77 (a skip) with the reason
# when Dask is missing.
set -euo pipefail
relinx=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
driver=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")

skip() {
  echo "SKIPPED: $*"
  exit 77
}

[ -x /usr/bin/python3 ] || skip "/usr/bin/python3 is missing"
/usr/bin/python3 -c 'import distributed' 2>/dev/null ||
  skip "Debian's python3-distributed is not installed (apt-get install python3-distributed)"

work=$(mktemp -d)
pids=()
worker_pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The workers find relinx on PATH, as the README has it.
mkdir "$work/bin"
cat >"$work/bin/relinx" <<SHIM
#!/bin/sh
exec \$RELINX_TEST_EMULATOR "$relinx" "\$@"
SHIM
chmod +x "$work/bin/relinx"
export PATH="$work/bin:$PATH"

# Lines with and without the needle, NUL bytes, invalid UTF-8, long lines
# and no line feed at the very end: what must come through block by block.
awk 'BEGIN {
  for (i = 0; i < 200000; i++) {
    if (i % 3 == 0) printf "line %d has -v=%d and -v again\n", i, i
    else if (i % 3 == 1) printf "line %d \377\376 without it\n", i
    else printf "line %d -v \001 bytes --\n", i
    if (i % 5000 == 0) { for (j = 0; j < 20000; j++) printf "x"; printf " -v long\n" }
  }
  printf "last -v without a line feed"
}' | tr '\001' '\000' >"$work/big.log"  # about 8 MiB: 8 blocks of 1 MiB

same() {
  if ! cmp "$1" "$2"; then
    echo "FAILED: $3 differs from one run of relinx"
    exit 1
  fi
}

# A wait that ends: `bounded WANT ARGS...` runs the driver (within a bound
# of its own: a wait that never ends fails here as status 124) and wants
# status 1, standard output the one line WANT, and standard error empty.
bounded() {
  local want=$1
  shift
  set +e
  timeout 120 /usr/bin/python3 "$driver" "$@" -- big.log waited -v x >"$work/said" 2>"$work/err"
  local status=$?
  set -e
  [ "$status" -eq 1 ] || { echo "FAILED: $*: status $status"; cat "$work/said" "$work/err"; exit 1; }
  [ "$(cat "$work/said")" = "$want" ] ||
    { echo "FAILED: $*: said '$(cat "$work/said")', not '$want'"; exit 1; }
  [ ! -s "$work/err" ] || { echo "FAILED: $*: on standard error:"; cat "$work/err"; exit 1; }
}

cd "$work"
/usr/bin/python3 -m distributed.cli.dask_scheduler --host 127.0.0.1 --port 0 \
  --no-dashboard --scheduler-file "$work/scheduler.json" >"$work/scheduler.txt" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do [ -s "$work/scheduler.json" ] && break; sleep 0.2; done
[ -s "$work/scheduler.json" ] || { cat "$work/scheduler.txt"; echo "FAILED: no scheduler"; exit 1; }
for w in 1 2; do
  /usr/bin/python3 -m distributed.cli.dask_worker --scheduler-file "$work/scheduler.json" \
    --host 127.0.0.1 --nthreads 1 --no-dashboard --local-directory "$work/worker$w" \
    >"$work/worker$w.txt" 2>&1 &
  pids+=($!)
  worker_pids+=($!)
done
# The default bound, 30 s, for a scheduler file that never comes (a
# mistyped name waited for ever); run beside the rest.
set +e
timeout 120 /usr/bin/python3 "$driver" --scheduler-file "$work/schedular.json" \
  -- big.log waited -v x >"$work/default.said" 2>"$work/default.err" &
default_wait=$!
set -e
pids+=($default_wait)
run_driver() {
  timeout 300 /usr/bin/python3 "$driver" --scheduler-file "$work/scheduler.json" \
    --wait-for-workers 2 --blocksize $((1 << 20)) "$@"
}

# Texts that look like options, and `--` as a text.
for texts in "-v --" "-- -v"; do
  set -- $texts
  relinx big.log expected "$1" "$2" >/dev/null
  said=$(run_driver --relinx relinx -- big.log joined "$1" "$2")
  [ -z "$said" ] || { echo "FAILED: the driver printed '$said' on success"; exit 1; }
  same joined expected "the Dask job's output for '$1' '$2'"
done

# Each wait ends, with one line naming what it waited for: the scheduler
# file, a scheduler at an address where none listens (a port just freed),
# and more workers than there are (after the two have joined, above).
closed=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
bounded "Waited 2 s for the scheduler file '$work/schedular.json': it did not appear (--timeout SECONDS waits longer)." \
  --scheduler-file "$work/schedular.json" --timeout 2
bounded "Waited 2 s for the scheduler at tcp://127.0.0.1:$closed: no connection (--timeout SECONDS waits longer)." \
  --scheduler "tcp://127.0.0.1:$closed" --timeout 2
address=$(/usr/bin/python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["address"])' "$work/scheduler.json")
bounded "Waited 1.5 s for 3 workers at $address: 2 joined (--timeout SECONDS waits longer)." \
  --scheduler-file "$work/scheduler.json" --wait-for-workers 3 --timeout 1.5
# With --debug, the same line, and the traceback on standard error.
set +e
timeout 120 /usr/bin/python3 "$driver" --scheduler "tcp://127.0.0.1:$closed" --timeout 1 --debug \
  -- big.log waited -v x >"$work/said" 2>"$work/err"
set -e
grep -q '^Traceback' "$work/err" || { echo "FAILED: --debug showed no traceback"; cat "$work/err"; exit 1; }
[ "$(wc -l <"$work/said")" -eq 1 ] || { echo "FAILED: --debug said:"; cat "$work/said"; exit 1; }

# A block that fails fails the job, with relinx's own message; and the
# blocks already handed to the workers are not pulled from under them. A
# driver that cancels them on the way out has the scheduler free a block's
# input while a worker is starting its task, and the worker logs a KeyError
# traceback: in about one such job in four with a hundred 64 KiB blocks
# queued, hence eight of them (the clean-shutdown check below reads the logs).
cat >"$work/bin/full-disk" <<WRAP
#!/bin/sh
exec \$RELINX_TEST_EMULATOR "$relinx" "\$1" /dev/full "\$3" "\$4"
WRAP
chmod +x "$work/bin/full-disk"
for blocksize in $((1 << 20)) $(yes $((64 << 10)) | head -n 8); do
  set +e
  said=$(run_driver --relinx full-disk --blocksize "$blocksize" -- big.log failed -v x 2>/dev/null)
  status=$?
  set -e
  [ "$status" -eq 1 ] || { echo "FAILED: a failed block ended with status $status"; exit 1; }
  [ "$said" = "Destination File Write Error." ] || { echo "FAILED: said '$said'"; exit 1; }
done
# The workers first, each waited for, then the scheduler: none of them is
# left talking to a peer that went away.
kill "${worker_pids[@]}"
wait "${worker_pids[@]}" || true
kill "${pids[0]}"
wait "${pids[0]}" || true
set +e
wait "$default_wait"
status=$?
set -e
pids=()
[ "$status" -eq 1 ] || { echo "FAILED: the default wait ended with status $status"; exit 1; }
[ "$(cat "$work/default.said")" = "Waited 30 s for the scheduler file '$work/schedular.json': it did not appear (--timeout SECONDS waits longer)." ] &&
  [ ! -s "$work/default.err" ] ||
  { echo "FAILED: the default wait said:"; cat "$work/default.said" "$work/default.err"; exit 1; }
for log in worker1.txt worker2.txt scheduler.txt; do
  if grep -E -q 'Traceback|CommClosedError|killing' "$work/$log"; then
    tail -n 30 "$work/$log"
    echo "FAILED: $log: no clean shutdown"
    exit 1
  fi
done
echo "dask: $(($(stat -c %s big.log) >> 20)) MiB in 1 MiB blocks on two workers, identical to one run, texts starting with - included; a failed block fails the job; every wait bounded, in one line; a clean shutdown"
