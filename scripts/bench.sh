#!/usr/bin/env bash
# Builds and runs the benchmarks; results also go to <build>/bench-results/ as JSON.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="${ZELN_BUILD_DIR:-$here/build}"

"$here/scripts/setup.sh"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --parallel "$(nproc)" --target all
mkdir -p "$build/bench-results"
for bench in "$build"/bench/bench_*; do
  [ -x "$bench" ] || continue
  name=$(basename "$bench")
  "$bench" --benchmark_out="$build/bench-results/$name.json" --benchmark_out_format=json "$@"
done
