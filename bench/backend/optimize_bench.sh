#!/usr/bin/env bash
# Times `vantri optimize` and text recall around it, as whole processes, on a
# store shaped as agents fill it, and prints a table.
#
# usage: bench/backend/optimize_bench.sh [BUILD_DIR]
#   BUILD_DIR  a configured release build holding cli/vantri and
#              bench/backend/store_fill (built here when stale); default
#              build/release, configured with the release preset when missing.
# environment:
#   COUNT      memories in the store (default 100000)
#   SINGLES    how many of them, and of the memories added later, are stored
#              one commit each, as `remember` stores them (default 1000)
#   RUNS       recall processes timed per figure (default 5)
#   WORK_DIR   where the store goes (default: a new temporary directory,
#              removed at exit)
#
# The store holds COUNT - SINGLES memories in commits of 10,000, then SINGLES
# one-memory commits. Recall is `recall --scope scope-3 --text needle
# --disclosure-depth full`, the mean of RUNS processes; each optimize is one
# process (it changes the store). The reference is the "indexed" figure of
# store_bench.sh for a store of COUNT memories filled in bulk, measured in the
# same run.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/release}
count=${COUNT:-100000}
singles=${SINGLES:-1000}
runs=${RUNS:-5}

if [ ! -f "$build/build.ninja" ]; then
  cmake --preset release -S "$root" -B "$build" >/dev/null
fi
cmake --build "$build" --target vantri store_fill >/dev/null
vantri=$build/cli/vantri
fill=$build/bench/backend/store_fill

if [ -n "${WORK_DIR:-}" ]; then
  work=$WORK_DIR
  mkdir -p "$work"
else
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi
store=$work/store-optimize
rm -rf "$store"

now_ns() { date +%s%N; }

# Milliseconds of one run of "$@".
once_ms() {
  local start end
  start=$(now_ns)
  "$@" >/dev/null
  end=$(now_ns)
  echo $(((end - start) / 1000000))
}

recall=(--store "$store" recall --scope scope-3 --text needle --disclosure-depth full)
# Mean milliseconds of `runs` recall processes.
recall_ms() {
  local total=0 i
  for ((i = 0; i < runs; i++)); do total=$((total + $(once_ms "$vantri" "${recall[@]}"))); done
  echo $((total / runs))
}
counts() { "$fill" --counts "$store"; }
size_bytes() { du -sb "$store" | cut -f1; }
row() { printf '%-58s %s\n' "$1" "$2"; }

"$fill" "$store" "$count" --single-commits "$singles"
counts_before=$(counts)
recall_before=$(recall_ms)
optimize_first=$(once_ms "$vantri" --store "$store" optimize)
counts_after=$(counts)
recall_after=$(recall_ms)
optimize_second=$(once_ms "$vantri" --store "$store" optimize)
"$fill" "$store" "$singles" --single-commits "$singles" --start "$count"
recall_more=$(recall_ms)
size_before=$(size_bytes)
prune=$(once_ms "$vantri" --store "$store" optimize --prune --older-than-days 0)
size_after=$(size_bytes)
counts_pruned=$(counts)

reference=$(SIZES=$count PROCESS_SIZES="" RUNS=$runs WORK_DIR=$work/reference \
  "$root/bench/backend/store_bench.sh" "$build" | tail -n 1 | awk '{ print $NF }')
rm -rf "$work/reference"

row "store: $count memories, the last $singles one commit each" "$counts_before"
row "recall --text before optimize (ms)" "$recall_before"
row "optimize (ms)" "$optimize_first"
row "after optimize" "$counts_after"
row "recall --text after optimize (ms)" "$recall_after"
row "second optimize (ms)" "$optimize_second"
row "recall --text after $singles further one-memory commits (ms)" "$recall_more"
row "optimize --prune --older-than-days 0 (ms)" "$prune"
row "store size before / after the prune (bytes)" "$size_before / $size_after"
row "after the prune" "$counts_pruned"
row "reference: store_bench.sh recall indexed, $count memories (ms)" "$reference"
awk -v b="$recall_before" -v a="$recall_after" -v r="$reference" 'BEGIN {
  printf "%-58s %.1fx faster, %+.0f%% against the reference\n", "recall after optimize:",
         b / (a > 0 ? a : 1), 100 * (a - r) / (r > 0 ? r : 1) }'
