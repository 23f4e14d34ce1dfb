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
# same run; since the machine's load moves between the two measurements,
# recall after optimize is timed in turn with recall on that reference store.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/release}
count=${COUNT:-100000}
singles=${SINGLES:-1000}
runs=${RUNS:-5}

. "$root/bench/backend/bench_setup.sh"
bench_setup "$build"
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

# Mean milliseconds of `runs` recall processes on the store at $1.
recall_ms() {
  local total=0 i
  for ((i = 0; i < runs; i++)); do
    total=$((total + $(once_ms "$vantri" --store "$1" "${recall[@]}")))
  done
  echo $((total / runs))
}
# Mean milliseconds of recall on the stores at $1 and $2, their runs taken in
# turn so that both see the same load: "A B".
recall_pair_ms() {
  local a=0 b=0 i
  for ((i = 0; i < runs; i++)); do
    a=$((a + $(once_ms "$vantri" --store "$1" "${recall[@]}")))
    b=$((b + $(once_ms "$vantri" --store "$2" "${recall[@]}")))
  done
  echo "$((a / runs)) $((b / runs))"
}
recall=(recall --scope scope-3 --text needle --disclosure-depth full)
counts() { "$fill" --counts "$store"; }
size_bytes() { du -sb "$store" | cut -f1; }
row() { printf '%-62s %s\n' "$1" "$2"; }

"$fill" "$store" "$count" --single-commits "$singles"
counts_before=$(counts)
recall_before=$(recall_ms "$store")
optimize_first=$(once_ms "$vantri" --store "$store" optimize)
counts_after=$(counts)

# The reference: store_bench.sh on a store of the same memories filled in
# bulk, its full-text index rebuilt over them. Its store is kept to time
# recall on it again in turn with the optimized store.
reference=$(SIZES=$count PROCESS_SIZES="" RUNS=$runs WORK_DIR=$work/reference \
  "$root/bench/backend/store_bench.sh" "$build" | tail -n 1 | awk '{ print $NF }')
read -r recall_after reference_again < <(recall_pair_ms "$store" "$work/reference/store-bulk-$count")
rm -rf "$work/reference"

optimize_second=$(once_ms "$vantri" --store "$store" optimize)
"$fill" "$store" "$singles" --single-commits "$singles" --start "$count"
recall_more=$(recall_ms "$store")
size_before=$(size_bytes)
prune=$(once_ms "$vantri" --store "$store" optimize --prune --older-than-days 0)
size_after=$(size_bytes)
counts_pruned=$(counts)

row "store: $count memories, the last $singles one commit each" "$counts_before"
row "recall --text before optimize (ms)" "$recall_before"
row "optimize (ms)" "$optimize_first"
row "after optimize" "$counts_after"
row "recall --text after optimize (ms)" "$recall_after"
row "reference: store_bench.sh recall indexed, $count memories (ms)" "$reference"
row "reference again, timed in turn with the line above (ms)" "$reference_again"
row "second optimize (ms)" "$optimize_second"
row "recall --text after $singles further one-memory commits (ms)" "$recall_more"
row "optimize --prune --older-than-days 0 (ms)" "$prune"
row "store size before / after the prune (bytes)" "$size_before / $size_after"
row "after the prune" "$counts_pruned"
awk -v b="$recall_before" -v a="$recall_after" -v r="$reference_again" 'BEGIN {
  printf "%-62s %.1fx faster than before, %+.0f%% against the reference timed in turn\n",
         "recall after optimize:", b / (a > 0 ? a : 1), 100 * (a - r) / (r > 0 ? r : 1) }'
