#!/usr/bin/env bash
# Loads a hello application on the web layer with wrk for 1, 8 and 64 connections and prints requests/s and
# latency percentiles. Builds a release build in build-bench/ (or $BUILD_DIR) first.
#   bench/web/run.sh [seconds per run, default 10]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${BUILD_DIR:-$root/build-bench}
duration=${1:-10}

"$root/scripts/install-deps" wrk

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZARNIK_SANITIZE=OFF -DZARNIK_TESTS=OFF >/dev/null
cmake --build "$build" --target web-hello >/dev/null

work=$(mktemp -d)
pid=
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

threads=$(nproc)
cat >"$work/hello.json" <<JSON
{ "service": { "ip": "127.0.0.1", "port": 0, "worker_threads": 64 },
  "logging": { "level": "warning" } }
JSON

"$build/bin/web-hello" -c "$work/hello.json" >"$work/out" 2>"$work/err" &
pid=$!
for _ in $(seq 50); do
  grep -q '^port ' "$work/out" 2>/dev/null && break
  sleep 0.1
done
port=$(sed -n 's/^port //p' "$work/out")
[ -n "$port" ] || { echo "web-hello did not start:" >&2; cat "$work/err" >&2; exit 1; }

printf '%-12s %12s %10s %10s %10s %10s\n' connections requests/s p50 p90 p99 max
for conns in 1 8 64; do
  t=$(( conns < threads ? conns : threads ))
  out=$(wrk -t "$t" -c "$conns" -d "${duration}s" --latency "http://127.0.0.1:$port/")
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
  p90=$(awk '$1 == "90%" {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  max=$(awk '$1 == "Latency" {print $4; exit}' <<<"$out")
  printf '%-12s %12s %10s %10s %10s %10s\n' "$conns" "$rps" "$p50" "$p90" "$p99" "$max"
  if grep -q 'Non-2xx\|Socket errors' <<<"$out"; then grep 'Non-2xx\|Socket errors' <<<"$out" | sed 's/^/  /'; fi
done
