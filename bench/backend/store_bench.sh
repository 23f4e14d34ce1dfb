#!/usr/bin/env bash
# Times `vantri remember` and `vantri recall --text` as whole processes on
# stores of several sizes, and prints a table of mean wall-clock times.
#
# usage: bench/backend/store_bench.sh [BUILD_DIR]
#   BUILD_DIR  a configured release build holding cli/vantri and
#              bench/backend/store_fill (built here when stale); default
#              build/release, configured with the release preset when missing.
# environment:
#   PROCESS_SIZES  store sizes filled as users fill them, one `vantri remember`
#                  process per memory (default "100 1000"; empty: none)
#   SIZES      store sizes filled in bulk (default "100 10000 100000")
#   RUNS       processes timed per cell (default 5)
#   WORK_DIR   where the stores go (default: a new temporary directory,
#              removed at exit)
#
# A store of PROCESS_SIZES is filled by one `vantri remember` per memory; a
# store of SIZES by store_fill (one commit per 10,000 memories). Both hold the
# same generated memories. The `remember` column is one new memory per process. Recall is
# `recall --scope scope-3 --text needle --disclosure-depth full` (about one
# memory in a hundred holds the word), first while the filled rows are not
# covered by the full-text index (flat search, as after many `remember`
# commands), then after the index is rebuilt over them.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/release}
sizes=${SIZES:-"100 10000 100000"}
process_sizes=${PROCESS_SIZES-"100 1000"}
runs=${RUNS:-5}

. "$root/bench/backend/bench_setup.sh"
bench_setup "$build"

now_ns() { date +%s%N; }

# Mean milliseconds of `runs` runs of the command built by "$@" with the run
# number substituted for {}.
mean_ms() {
  local total=0 start end i
  for ((i = 0; i < runs; i++)); do
    local args=()
    for a in "$@"; do args+=("${a//\{\}/$i}"); done
    start=$(now_ns)
    "${args[@]}" >/dev/null
    end=$(now_ns)
    total=$((total + end - start))
  done
  echo $((total / runs / 1000000))
}

# Stores the first $2 generated memories in the store at $1, one process each.
fill_by_processes() {
  local store=$1 count=$2
  "$vantri" --store "$store" init >/dev/null
  "$fill" --print "$count" | while IFS=$'\t' read -r id scope kind title summary detail importance pin; do
    local pin_args=()
    if [ "$pin" != "-" ]; then pin_args=(--pin-reason "$pin"); fi
    "$vantri" --store "$store" remember --id "$id" --scope "$scope" --kind "$kind" \
      --title "$title" --summary "$summary" --detail "$detail" --importance "$importance" \
      "${pin_args[@]}" >/dev/null
  done
}

# Times one store of $2 memories filled by $1 ("processes" or "bulk") and
# prints its row.
measure() {
  local how=$1 n=$2
  local store=$work/store-$how-$n
  rm -rf "$store"
  local start
  start=$(now_ns)
  if [ "$how" = processes ]; then
    fill_by_processes "$store" "$n"
  else
    "$fill" "$store" "$n"
  fi
  local fill_s
  fill_s=$(awk -v ns=$(($(now_ns) - start)) 'BEGIN { printf "%.1f", ns / 1e9 }')
  local remember unindexed indexed
  remember=$(mean_ms "$vantri" --store "$store" remember --id "bench-{}" --scope scope-3 \
    --kind fact --title "bench {}" --summary "a benchmark memory" --detail "needle in the bench")
  local recall=(--store "$store" recall --scope scope-3 --text needle --disclosure-depth full)
  unindexed=$(mean_ms "$vantri" "${recall[@]}")
  "$fill" "$store" 0 --reindex
  indexed=$(mean_ms "$vantri" "${recall[@]}")
  printf '%-10s %-10s %10s %14s %22s %20s\n' "$n" "$how" "$fill_s" "$remember" "$unindexed" "$indexed"
}

printf '%-10s %-10s %10s %14s %22s %20s\n' memories filled "fill (s)" "remember (ms)" \
  "recall unindexed (ms)" "recall indexed (ms)"
for n in $process_sizes; do measure processes "$n"; done
for n in $sizes; do measure bulk "$n"; done
