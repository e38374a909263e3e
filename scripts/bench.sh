#!/usr/bin/env bash
# Builds and runs the benchmarks; results also go to <build>/bench-results/ as JSON,
# summed up at the end in a table of the figures the client is held to.
# Comparisons are measured side by side in one run and reported as ratios, since the
# absolute times of one machine vary. bench_startup starts the real client and a
# minimal tray program; without a display it runs them under Xvfb with a notification
# area, as scripts/run.sh does.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=scripts/lib/xvfb.sh
source "$here/scripts/lib/xvfb.sh"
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
  xvfb_start "$build/bench-results" 1280 800 || exit 1
  startup_display=$DISPLAY
  # Only the start-up benchmark runs on it.
  unset DISPLAY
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

# The figures the client is held to, each against its baseline of the same run.
python3 "$here/scripts/lib/benchtable.py" "$build/bench-results"
