#!/usr/bin/env bash
# Times semantic retrieval as whole processes on stores with stored
# embeddings, beside the floor of an exact scan of the same vectors, and
# prints a table of mean wall-clock times.
#
# usage: bench/backend/semantic_bench.sh [BUILD_DIR]
#   BUILD_DIR  a configured release build holding cli/vantri and
#              bench/backend/{store_fill,semantic_floor} (built here when
#              stale); default build/release, configured with the release
#              preset when missing.
# environment:
#   EMBED_SERVER  the command of another local embedding server answering
#                 POST /v1/embeddings ({"model","input"}) with deterministic
#                 vectors of DIMENSIONS values; "{port}" in it is replaced by
#                 the port it must listen on (127.0.0.1). Default: the build's
#                 fake_embedding_server, whose vectors fold words the way
#                 store_fill's do. Started here, stopped at exit.
#   EMBED_PORT    the port of EMBED_SERVER (default: a free one)
#   SIZES         store sizes (default "10000 100000")
#   RUNS          processes timed per cell (default 5)
#   DIMENSIONS    embedding length (default 384)
#   WORK_DIR      where the stores and the configuration folder go (default:
#                 a new temporary directory, removed at exit)
#
# Each store is filled in bulk by `store_fill --embeddings` (one commit per
# 10,000 memories, each memory's vector written to `memory_embeddings`, vectors
# switched on in `vector_config`) and timed with:
#   recall   `recall --scope scope-3 --text Q --mode semantic --provider local`
#   search   `search --text Q --mode hybrid --provider local`
#   floor    `semantic_floor STORE Q DIM`: one process reading the whole
#            embedding table and ranking an exact cosine top-40 (its own
#            read+pack and scan milliseconds are shown too)
# Q is the text of memory 3 (scope-3). The store keeps no vector index: every
# command scores every stored vector.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/release}
sizes=${SIZES:-"10000 100000"}
runs=${RUNS:-5}
dimensions=${DIMENSIONS:-384}
model=fake-$dimensions

. "$root/bench/backend/bench_setup.sh"
bench_setup "$build"
cmake --build "$build" --target semantic_floor >/dev/null
floor=$build/bench/backend/semantic_floor

server_pid=
stop_server() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
}
# The work folder's own trap (when bench_setup made one) runs after the server stops.
previous_trap=$(trap -p EXIT | sed -e "s/^trap -- '//" -e "s/' EXIT$//")
trap 'stop_server; '"$previous_trap" EXIT
if [ -n "${EMBED_SERVER:-}" ]; then
  port=${EMBED_PORT:-$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')}
  base=http://127.0.0.1:$port
  # shellcheck disable=SC2086
  ${EMBED_SERVER//\{port\}/$port} >"$work/server.log" 2>&1 &
  server_pid=$!
else
  cmake --build "$build" --target fake_embedding_server >/dev/null
  rm -f "$work/server.url"
  server_bin=$build/bench/backend/fake_embedding_server
  [ -x "$server_bin" ] || server_bin=$build/tests/cli/fake_embedding_server
  "$server_bin" --dimensions "$dimensions" \
    --port-file "$work/server.url" >"$work/server.log" 2>&1 &
  server_pid=$!
  for ((i = 0; i < 100; i++)); do
    if [ -s "$work/server.url" ]; then break; fi
    sleep 0.1
  done
  base=$(cat "$work/server.url" 2>/dev/null || true)
fi
for ((i = 0; ; i++)); do
  if [ -n "$base" ] && curl -sf -o /dev/null -X POST -H 'Content-Type: application/json' \
    -d "{\"model\":\"$model\",\"input\":\"probe\"}" "$base/v1/embeddings"; then
    break
  fi
  if ((i >= 100)) || ! kill -0 "$server_pid" 2>/dev/null; then
    echo "semantic_bench: the embedding server did not answer at ${base:-its address}:" >&2
    cat "$work/server.log" >&2
    exit 1
  fi
  sleep 0.1
done

export VANTRI_CONFIG_HOME=$work/config
mkdir -p "$VANTRI_CONFIG_HOME"
"$vantri" providers set-local --name local --endpoint "$base/v1" \
  --model "$model" >/dev/null

query=$("$fill" --print 4 | tail -n 1 | cut -f 5)

now_ns() { date +%s%N; }

# Mean milliseconds of `runs` runs of "$@"; a failing run ends the benchmark.
mean_ms() {
  local total=0 start end i
  for ((i = 0; i < runs; i++)); do
    start=$(now_ns)
    if ! "$@" >/dev/null; then
      echo "semantic_bench: failed: $*" >&2
      exit 1
    fi
    end=$(now_ns)
    total=$((total + end - start))
  done
  echo $((total / runs / 1000000))
}

measure() {
  local n=$1
  local store=$work/store-semantic-$n
  rm -rf "$store"
  local start fill_s
  start=$(now_ns)
  "$fill" "$store" "$n" --embeddings "$dimensions" --model "$model"
  fill_s=$(awk -v ns=$(($(now_ns) - start)) 'BEGIN { printf "%.1f", ns / 1e9 }')
  local recall search floor_ms inner
  recall=$(mean_ms "$vantri" --store "$store" recall --scope scope-3 --text "$query" \
    --mode semantic --provider local)
  search=$(mean_ms "$vantri" --store "$store" search --text "$query" --mode hybrid \
    --provider local)
  floor_ms=$(mean_ms "$floor" "$store" "$query" "$dimensions")
  inner=$("$floor" "$store" "$query" "$dimensions" | tail -n 1 |
    awk '{ printf "%s+%s", $4, $6 }')
  printf '%-10s %10s %20s %19s %12s %24s\n' "$n" "$fill_s" "$recall" "$search" "$floor_ms" "$inner"
}

printf '%-10s %10s %20s %19s %12s %24s\n' memories "fill (s)" "recall semantic (ms)" \
  "search hybrid (ms)" "floor (ms)" "floor read+scan (ms)"
for n in $sizes; do measure "$n"; done
