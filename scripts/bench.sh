#!/usr/bin/env bash
# Builds and runs the benchmarks; results also go to <build>/bench-results/ as JSON.
# Comparisons are measured side by side in one run and reported as ratios, since the
# absolute times of one machine vary. bench_startup starts the real client and a
# minimal tray program; without a display it runs them under Xvfb with a notification
# area, as scripts/run.sh does.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="${ZELN_BUILD_DIR:-$here/build}"

"$here/scripts/setup.sh"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --parallel "$(nproc)" --target all
mkdir -p "$build/bench-results"

pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
}
trap cleanup EXIT

# A display with a notification area for the tray icons, unless there is one already;
# its name in startup_display.
startup_display="${DISPLAY:-}"
start_display() {
  [ -n "$startup_display" ] && return 0
  local displayfile="$build/bench-results/xvfb.display"
  rm -f "$displayfile"
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$displayfile" \
    >"$build/bench-results/xvfb.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do
    [ -s "$displayfile" ] && break
    sleep 0.1
  done
  [ -s "$displayfile" ] || { echo "bench.sh: Xvfb did not start" >&2; exit 1; }
  startup_display=":$(tr -d '[:space:]' <"$displayfile")"
  DISPLAY="$startup_display" trayer --edge bottom --align left --widthtype pixel --width 120 --height 28 \
    >"$build/bench-results/trayer.log" 2>&1 &
  pids+=($!)
}

for bench in "$build"/bench/bench_*; do
  [ -x "$bench" ] || continue
  name=$(basename "$bench")
  if [ "$name" = bench_startup ]; then
    start_display
    DISPLAY="$startup_display" "$bench" --benchmark_out="$build/bench-results/$name.json" \
      --benchmark_out_format=json "$@"
  else
    "$bench" --benchmark_out="$build/bench-results/$name.json" --benchmark_out_format=json "$@"
  fi
done
