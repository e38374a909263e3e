#!/usr/bin/env bash
# Builds the whole project with sanitizers and runs every test under them.
#   bash scripts/sanitize.sh            AddressSanitizer + UndefinedBehaviorSanitizer
#   bash scripts/sanitize.sh thread     ThreadSanitizer
# The build lands in build-asan/ or build-tsan/ beside build/.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
kind="${1:-address}"
case "$kind" in
  address) sanitizers=address,undefined; build="$here/build-asan" ;;
  thread) sanitizers=thread; build="$here/build-tsan" ;;
  *) echo "usage: $0 [address|thread]" >&2; exit 2 ;;
esac

"$here/scripts/setup.sh"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZELN_SANITIZE="$sanitizers" -DZELN_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --parallel "$(nproc)"
export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
ctest --test-dir "$build" --output-on-failure --parallel "$(nproc)" --timeout 900 -E subproject_build
