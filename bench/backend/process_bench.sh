#!/usr/bin/env bash
# Times `vantri` against the `sqlite3` program holding the same memories in a
# SQLite database with an FTS5 table, both as whole processes (one process per
# command, as agents call them), and prints one table of medians and ratios.
#
# usage: bench/backend/process_bench.sh [BUILD_DIR]
#   BUILD_DIR  a configured release build holding cli/vantri and
#              bench/backend/store_fill (built here when stale); default
#              build/release, configured with the release preset when missing.
# environment:
#   SIZES      store sizes filled one process per memory (default "1000 10000";
#              empty: none)
#   BULK_SIZE  size of the store filled in commits of 10,000 with its full-text
#              index built over every row, as after `optimize` (default 100000;
#              0 leaves it out)
#   RUNS       runs per cell, each program in turn (default 7)
#   WORK_DIR   where the stores go (default: a new temporary directory,
#              removed at exit)
#   VANTRI     a vantri program to time instead of the built one (to compare
#              two builds on the same corpus)
#
# Both sides get the memories store_fill prints. The SQLite database has a
# `memories` table keyed by id, an external-content FTS5 table over title,
# summary and detail kept by a trigger, and every process sets
# `PRAGMA synchronous=FULL`. Rows of the table:
#   start-up          `vantri --version` / `sqlite3 :memory: 'SELECT 1'`
#   remember          one more memory / one INSERT
#   recall W          `recall --scope scope-3 --text W --disclosure-depth full
#                     --limit 10` / the match joined to the table, scope-3
#                     only, best 10 by rank
#   search W          `search --text W --limit 10` / the match, best 10 by rank
#   bytes on disk     the store directory / the database file
# for a rare word (in the fewest memories, one of scope-3 among them), the most
# common word and an absent one. A store filled by processes is measured, then `vantri optimize
# --prune --older-than-days 0` and, on the SQLite side, the FTS5 `optimize`
# command and VACUUM are run, and it is measured again. The fill itself is
# reported as the mean time of one process of each program.
#
# Needs the `sqlite3` program (Debian's sqlite3 package, installed by
# scripts/install-deps); it is used by this benchmark only.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/release}
sizes=${SIZES-"1000 10000"}
bulk_size=${BULK_SIZE:-100000}
runs=${RUNS:-7}

if ! command -v sqlite3 >/dev/null 2>&1; then
  echo "process_bench: the sqlite3 program is missing (scripts/install-deps installs it)" >&2
  exit 1
fi
. "$root/bench/backend/bench_setup.sh"
bench_setup "$build"
vantri=${VANTRI:-$vantri}

readonly absent_word=qqabsentqq


median() { sort -n | awk '{ v[NR] = $1 } END { printf "%.1f", (v[int((NR + 1) / 2)] + v[int(NR / 2) + 1]) / 2000 }'; }

# Runs the vantri command line in the array `vcmd` and the sqlite3 one in
# `scmd` in turn, `runs` times each, with {} in any argument replaced by the
# run number; sets `v_ms` and `s_ms` to the medians in milliseconds.
time_pair() {
  local vt=() st=() i a start args
  for ((i = 0; i < runs; i++)); do
    args=()
    for a in "${vcmd[@]}"; do args+=("${a//\{\}/$i}"); done
    start=${EPOCHREALTIME/[.,]/}
    "${args[@]}" >/dev/null
    vt+=($((${EPOCHREALTIME/[.,]/} - start)))
    args=()
    for a in "${scmd[@]}"; do args+=("${a//\{\}/$i}"); done
    start=${EPOCHREALTIME/[.,]/}
    "${args[@]}" >/dev/null
    st+=($((${EPOCHREALTIME/[.,]/} - start)))
  done
  v_ms=$(printf '%s\n' "${vt[@]}" | median)
  s_ms=$(printf '%s\n' "${st[@]}" | median)
}

row() {
  local size=$1 phase=$2 what=$3 v=$4 s=$5
  local ratio
  ratio=$(awk -v v="$v" -v s="$s" 'BEGIN { if (s > 0) printf "%.1fx", v / s; else print "-" }')
  printf '%-8s %-16s %-22s %12s %12s %8s\n' "$size" "$phase" "$what" "$v" "$s" "$ratio"
}

sql_quote() { printf "'%s'" "${1//\'/\'\'}"; }

readonly sqlite_schema="
CREATE TABLE memories(id TEXT PRIMARY KEY, scope TEXT NOT NULL, kind TEXT NOT NULL,
  title TEXT, summary TEXT, detail TEXT, importance INTEGER, pin_reason TEXT,
  created_at INTEGER NOT NULL);
CREATE INDEX memories_scope ON memories(scope);
CREATE VIRTUAL TABLE memories_fts USING fts5(title, summary, detail, content='memories',
  content_rowid='rowid');
CREATE TRIGGER memories_ai AFTER INSERT ON memories BEGIN
  INSERT INTO memories_fts(rowid, title, summary, detail)
  VALUES (new.rowid, new.title, new.summary, new.detail);
END;"

# The INSERT statements of the memories of a store_fill corpus on standard
# input, one per line.
insert_sql() {
  awk -F'\t' '
    function q(s) { gsub(/\047/, "\047\047", s); return "\047" s "\047" }
    {
      pin = $8 == "-" ? "NULL" : q($8)
      printf "INSERT INTO memories VALUES (%s, %s, %s, %s, %s, %s, %d, %s, unixepoch());\n",
        q($1), q($2), q($3), q($4), q($5), q($6), $7, pin
    }'
}

match_sql() {
  local word=$1 scope=${2:-}
  local scope_sql=""
  if [ -n "$scope" ]; then scope_sql=" AND m.scope = $(sql_quote "$scope")"; fi
  printf 'SELECT m.id, m.title, m.summary, m.detail FROM memories_fts JOIN memories m ON m.rowid = memories_fts.rowid WHERE memories_fts MATCH %s%s ORDER BY rank LIMIT 10;' \
    "$(sql_quote "$word")" "$scope_sql"
}

# Picks the word classes of a corpus file: sets `rare` (a word of the fewest
# memories among those in a memory of scope-3) and `common` (the word in most
# memories).
pick_words() {
  local corpus=$1
  read -r rare common < <(awk -F'\t' '
    {
      delete seen
      n = split($6, words, " ")
      for (i = 1; i <= n; i++) {
        if (words[i] in seen) continue
        seen[words[i]] = 1
        count[words[i]]++
        if ($2 == "scope-3") in_scope[words[i]] = 1
      }
    }
    END {
      best = ""; rare = ""
      for (w in count) {
        if (best == "" || count[w] > count[best] || (count[w] == count[best] && w < best)) best = w
        if (!(w in in_scope)) continue
        if (rare == "" || count[w] < count[rare] || (count[w] == count[rare] && w < rare)) rare = w
      }
      print rare, best
    }' "$corpus")
  if [ -z "$rare" ] || [ -z "$common" ]; then
    echo "process_bench: no rare or common word in the corpus" >&2
    exit 1
  fi
}

# Times every command on the vantri store $2 and the database $3; $1 labels
# the rows.
measure_queries() {
  local size=$1 phase=$2 store=$3 db=$4
  vcmd=("$vantri" --version)
  scmd=(sqlite3 :memory: "SELECT 1")
  time_pair
  row "$size" "$phase" start-up "$v_ms" "$s_ms"
  vcmd=("$vantri" --store "$store" remember --id "bench-$phase-{}" --scope scope-3 --kind fact
    --title "bench {}" --summary "a benchmark memory" --detail "one more memory")
  scmd=(sqlite3 "$db" "PRAGMA synchronous=FULL; $(printf 'bench-%s-{}\tscope-3\tfact\tbench {}\ta benchmark memory\tone more memory\t50\t-\n' "$phase" | insert_sql)")
  time_pair
  row "$size" "$phase" remember "$v_ms" "$s_ms"
  local class word
  for class in rare common absent; do
    case $class in
      rare) word=$rare ;;
      common) word=$common ;;
      absent) word=$absent_word ;;
    esac
    vcmd=("$vantri" --store "$store" recall --scope scope-3 --text "$word"
      --disclosure-depth full --limit 10)
    scmd=(sqlite3 "$db" "$(match_sql "$word" scope-3)")
    time_pair
    row "$size" "$phase" "recall $class" "$v_ms" "$s_ms"
    vcmd=("$vantri" --store "$store" search --text "$word" --limit 10)
    scmd=(sqlite3 "$db" "$(match_sql "$word")")
    time_pair
    row "$size" "$phase" "search $class" "$v_ms" "$s_ms"
  done
  local vbytes sbytes
  vbytes=$(du -sb "$store" | cut -f1)
  sbytes=$(du -sb "$db" | cut -f1)
  row "$size" "$phase" "bytes on disk (MB)" "$(awk -v b="$vbytes" 'BEGIN { printf "%.2f", b / 1e6 }')" \
    "$(awk -v b="$sbytes" 'BEGIN { printf "%.2f", b / 1e6 }')"
}

# Optimizes both sides; false, with a line saying so, when this vantri has no
# `optimize` yet.
optimize_both() {
  local size=$1 store=$2 db=$3 out start v s
  start=${EPOCHREALTIME/[.,]/}
  if ! out=$("$vantri" --store "$store" optimize --prune --older-than-days 0 2>&1); then
    if grep -qi "not implemented" <<<"$out"; then
      printf '%-8s %s\n' "$size" "optimize: not implemented in this vantri; after-optimize rows skipped"
      return 1
    fi
    echo "process_bench: optimize failed: $out" >&2
    exit 1
  fi
  v=$(((${EPOCHREALTIME/[.,]/} - start) / 1000))
  start=${EPOCHREALTIME/[.,]/}
  sqlite3 "$db" "INSERT INTO memories_fts(memories_fts) VALUES('optimize'); VACUUM;"
  s=$(((${EPOCHREALTIME/[.,]/} - start) / 1000))
  row "$size" optimize "optimize (once)" "$v" "$s"
}

# A store and a database of $1 memories, one process per memory, the two
# programs in turn; then its measurements before and after optimizing.
measure_processes() {
  local n=$1
  local store=$work/store-$n db=$work/sqlite-$n.db corpus=$work/corpus-$n.tsv
  rm -rf "$store" "$db"
  "$fill" --print "$n" >"$corpus"
  pick_words "$corpus"
  "$vantri" --store "$store" init >/dev/null
  sqlite3 "$db" "$sqlite_schema"
  insert_sql <"$corpus" >"$corpus.sql"
  local vtotal=0 stotal=0 start sql
  local id scope kind title summary detail importance pin
  while IFS=$'\t' read -r id scope kind title summary detail importance pin &&
    IFS= read -r sql <&3; do
    local pin_args=()
    if [ "$pin" != "-" ]; then pin_args=(--pin-reason "$pin"); fi
    start=${EPOCHREALTIME/[.,]/}
    "$vantri" --store "$store" remember --id "$id" --scope "$scope" --kind "$kind" \
      --title "$title" --summary "$summary" --detail "$detail" --importance "$importance" \
      "${pin_args[@]}" >/dev/null
    vtotal=$((vtotal + ${EPOCHREALTIME/[.,]/} - start))
    start=${EPOCHREALTIME/[.,]/}
    sqlite3 "$db" "PRAGMA synchronous=FULL; $sql"
    stotal=$((stotal + ${EPOCHREALTIME/[.,]/} - start))
  done <"$corpus" 3<"$corpus.sql"
  row "$n" fill "remember (mean)" "$(awk -v t=$vtotal -v n="$n" 'BEGIN { printf "%.1f", t / n / 1000 }')" \
    "$(awk -v t=$stotal -v n="$n" 'BEGIN { printf "%.1f", t / n / 1000 }')"
  measure_queries "$n" before-optimize "$store" "$db"
  if optimize_both "$n" "$store" "$db"; then
    measure_queries "$n" after-optimize "$store" "$db"
  fi
}

# A store of $1 memories filled in commits of 10,000 with its index built, and
# a database filled in one transaction and optimized.
measure_bulk() {
  local n=$1
  local store=$work/store-bulk-$n db=$work/sqlite-bulk-$n.db corpus=$work/corpus-$n.tsv
  rm -rf "$store" "$db"
  "$fill" --print "$n" >"$corpus"
  pick_words "$corpus"
  "$fill" "$store" "$n" --reindex
  {
    echo "$sqlite_schema"
    echo "BEGIN;"
    insert_sql <"$corpus"
    echo "COMMIT;"
    echo "INSERT INTO memories_fts(memories_fts) VALUES('optimize');"
  } | sqlite3 "$db"
  measure_queries "$n" indexed "$store" "$db"
}

echo "# $(uptime)"
printf '%-8s %-16s %-22s %12s %12s %8s\n' memories phase "per process" "vantri (ms)" \
  "sqlite3 (ms)" ratio
for n in $sizes; do measure_processes "$n"; done
if [ "$bulk_size" -gt 0 ]; then measure_bulk "$bulk_size"; fi
echo "# $(uptime)"
