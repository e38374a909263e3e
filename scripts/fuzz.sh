#!/usr/bin/env bash
# Runs every fuzz target of tests/fuzz/ for SECONDS each (default 600) and prints
# executions and findings per target.
#   bash scripts/fuzz.sh [SECONDS] [TARGET...]     e.g. bash scripts/fuzz.sh 120 inifile
# Built with clang, libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer in
# build-fuzz/. Each target starts from its seed corpus (tests/fuzz/corpus/<target>/)
# and keeps what it learns in build-fuzz/fuzz-corpus/<target>/; an input that fails
# lands in build-fuzz/findings/<target>/. Exits 1 when any target found something.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
seconds="${1:-600}"
shift || true
build="${ZELN_FUZZ_BUILD_DIR:-$here/build-fuzz}"
seeds="$here/tests/fuzz/corpus"

"$here/scripts/setup.sh"
CC=clang CXX=clang++ cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZELN_FUZZ=ON -DZELN_SANITIZE=address,undefined -DZELN_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --parallel "$(nproc)" --target zeln_fuzzers

targets=("$@")
if ((${#targets[@]} == 0)); then
  for dir in "$seeds"/*/; do targets+=("$(basename "$dir")"); done
fi

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export LSAN_OPTIONS="suppressions=$here/scripts/sanitizers/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

failed=0
summary=()
for target in "${targets[@]}"; do
  work="$build/fuzz-corpus/$target"
  findings="$build/findings/$target"
  log="$build/findings/$target.log"
  rm -rf "$findings"
  mkdir -p "$work" "$findings"
  echo "== fuzz_$target for ${seconds}s"
  set +e
  "$build/tests/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$findings/" "$work" "$seeds/$target" >"$log" 2>&1
  rc=$?
  set -e
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  found=$(find "$findings" -type f | wc -l)
  if ((rc != 0 || found > 0)); then
    failed=1
    tail -40 "$log"
  fi
  summary+=("$(printf '%-16s executions %-12s findings %s (exit %s)' "$target" "${runs:-?}" "$found" "$rc")")
done
printf '%s\n' "${summary[@]}"
exit "$failed"
