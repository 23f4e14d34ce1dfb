# Sourced by the store benchmarks. `bench_setup BUILD_DIR` configures BUILD_DIR
# with the release preset when it has no build yet, builds `vantri` and
# `store_fill` there, and sets `vantri`, `fill` and `work`: WORK_DIR when set
# (created if missing, kept), else a new temporary directory removed at exit.
bench_setup() {
  local build=$1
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
}
