#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Instructions a relinx binary executes on 8 MiB versions of the benchmark's
# corpora, counted by callgrind: the same figure for the same binary and
# inputs whatever else the machine is doing, so a change to the hot loop can
# be judged on a busy or noisy host where wall times cannot.
#
#   bench/instructions.sh [RELINX]     default build/release/relinx
set -euo pipefail
cd "$(dirname "$0")/.."
relinx=$(realpath "${1:-build/release/relinx}")
work=build/instructions
mkdir -p "$work"
if [ ! -x "$work/make_corpus" ] || [ bench/make_corpus.cpp -nt "$work/make_corpus" ]; then
  g++ -O2 -std=c++20 -o "$work/make_corpus" bench/make_corpus.cpp
fi
for corpus in "none lines 8 0" "sparse lines 8 1" "half lines 8 500" "all lines 8 1000" \
            "mega mega 8 500" "oneline oneline 8"; do
  set -- $corpus
  [ -s "$work/$1.txt" ] || "$work/make_corpus" "$2" "$work/$1.txt" "${@:3}" >/dev/null
done
needle32=" ~id=4f1c9e2a-ALERT-b7d390e1c7a5"
rows=("none|none|ALERT|<hit>" "sparse-1|sparse|~|<hit>" "sparse-5|sparse|ALERT|<hit>"
      "sparse-32|sparse|$needle32|<hit>" "half|half|ALERT|<hit>" "all|all|ALERT|<hit>"
      "all-longer|all|ALERT|<alert>" "space|none| |<hit>" "mega|mega|ALERT|<hit>"
      "oneline|oneline|ALERT|<hit>")
printf '%-12s %15s\n' row instructions
for row in "${rows[@]}"; do
  IFS='|' read -r name file needle replacement <<<"$row"
  out=$(valgrind --tool=callgrind --callgrind-out-file=/dev/null "$relinx" "$work/$file.txt" \
        "$work/out.txt" "$needle" "$replacement" 2>&1 >/dev/null | grep -o 'refs: *[0-9,]*' | tr -dc 0-9)
  printf '%-12s %15s\n' "$name" "$out"
done
