#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The three ways past one process, each byte-identical to one run of relinx:
#
#   scale_test.sh RELINX DRIVER xargs     many files, one destination each (xargs -P)
#   scale_test.sh RELINX DRIVER parallel  the same with GNU parallel
#   scale_test.sh RELINX DRIVER split     one file split on line ends (split -C),
#                                         pieces rewritten in parallel, joined in order
#   scale_test.sh RELINX DRIVER dask      one file on a Dask scheduler with two worker
#                                         processes on 127.0.0.1 (DRIVER is relinx_dask.py)
#
# Exit status 77 (a skip) with the reason when a tool is missing.
set -euo pipefail
relinx=$1
driver=$2
form=$3

skip() {
  echo "SKIPPED: $*"
  exit 77
}

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Lines with and without the needle, NUL bytes, invalid UTF-8, a long line
# and no line feed at the very end: what must come through piece by piece.
make_input() {
  local lines=$1
  awk -v n="$lines" 'BEGIN {
    for (i = 0; i < n; i++) {
      if (i % 3 == 0) printf "line %d has KEY=%d and KEY again\n", i, i
      else if (i % 3 == 1) printf "line %d \377\376 without it\n", i
      else printf "line %d KEY \001 bytes\n", i
      if (i % 5000 == 0) { for (j = 0; j < 20000; j++) printf "x"; printf " KEY long\n" }
    }
    printf "last KEY without a line feed"
  }' | tr '\001' '\000'
}

one_run() {  # source destination
  "$relinx" "$1" "$2" KEY 'key:' >/dev/null
}

same() {
  if ! cmp "$1" "$2"; then
    echo "FAILED: $3 differs from one run of relinx"
    exit 1
  fi
}

case "$form" in
  xargs | parallel)
    mkdir "$work/in" "$work/out" "$work/expected"
    for i in $(seq 1 12); do make_input $((i * 500)) >"$work/in/f$i.log"; done
    for f in "$work"/in/*.log; do one_run "$f" "$work/expected/$(basename "$f")"; done
    cd "$work/in"
    if [ "$form" = xargs ]; then
      # -0 and a NUL-separated list: any file name goes through.
      printf '%s\0' *.log | xargs -0 -P 2 -I{} "$relinx" {} ../out/{} KEY 'key:' >/dev/null
    else
      command -v parallel >/dev/null || skip "GNU parallel is not installed (apt-get install parallel)"
      parallel --will-cite -j 2 "$relinx" {} ../out/{} KEY "'key:'" ::: *.log >/dev/null
    fi
    for f in *.log; do same "$work/out/$f" "$work/expected/$f" "$f"; done
    echo "$form: 12 files rewritten, each identical to its own run"
    ;;
  split)
    make_input 60000 >"$work/big.log"
    one_run "$work/big.log" "$work/expected"
    mkdir "$work/pieces"
    # -C: pieces of at most 256 KiB that end at a line end (a longer line is
    # cut inside, which the rule does not allow: keep pieces larger than lines).
    split -C 256K -d -a 4 "$work/big.log" "$work/pieces/p"
    count=$(ls "$work/pieces" | wc -l)
    [ "$count" -gt 4 ] || { echo "FAILED: only $count pieces"; exit 1; }
    cd "$work/pieces"
    printf '%s\0' p* | xargs -0 -P 2 -I{} "$relinx" {} {}.out KEY 'key:' >/dev/null
    cat $(ls p*.out | sort) >"$work/joined"
    same "$work/joined" "$work/expected" "the joined pieces"
    echo "split: $count pieces rewritten in parallel and joined, identical to one run"
    ;;
  dask)
    [ -x /usr/bin/python3 ] || skip "/usr/bin/python3 is missing"
    /usr/bin/python3 -c 'import distributed' 2>/dev/null ||
      skip "Debian's python3-distributed is not installed (apt-get install python3-distributed)"
    make_input 200000 >"$work/big.log"  # about 8 MiB: 8 blocks of 1 MiB
    one_run "$work/big.log" "$work/expected"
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
    done
    run_driver() {
      timeout 300 /usr/bin/python3 "$driver" --scheduler-file "$work/scheduler.json" \
        --wait-for-workers 2 --blocksize $((1 << 20)) "$@"
    }
    run_driver --relinx "$relinx" "$work/big.log" "$work/joined" KEY 'key:'
    same "$work/joined" "$work/expected" "the Dask job's output"
    # A block that fails fails the job, with relinx's own message.
    cat >"$work/full-disk" <<WRAP
#!/bin/sh
exec "$relinx" "\$1" /dev/full "\$3" "\$4"
WRAP
    chmod +x "$work/full-disk"
    set +e
    said=$(run_driver --relinx "$work/full-disk" "$work/big.log" "$work/failed" KEY 'key:' 2>/dev/null)
    status=$?
    set -e
    [ "$status" -eq 1 ] || { echo "FAILED: a failed block ended with status $status"; exit 1; }
    [ "$said" = "Destination File Write Error." ] || { echo "FAILED: said '$said'"; exit 1; }
    echo "dask: $(($(stat -c %s "$work/big.log") >> 20)) MiB in 1 MiB blocks on two workers, identical to one run; a failed block fails the job"
    ;;
  *)
    echo "unknown form $form"
    exit 2
    ;;
esac
