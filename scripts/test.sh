#!/usr/bin/env bash
# The one test command: set-up, build and every test headless (the fuzz corpora
# replayed among them), then the same suite under AddressSanitizer + UndefinedBehavior-
# Sanitizer and the threaded layers under ThreadSanitizer (scripts/sanitize.sh).
# ZELN_SKIP_SANITIZERS=1 stops after the plain run, for a quick check by hand.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="${ZELN_BUILD_DIR:-$here/build}"

"$here/scripts/setup.sh"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --parallel "$(nproc)"
export QT_QPA_PLATFORM=offscreen
ctest --test-dir "$build" --output-on-failure --parallel "$(nproc)" --timeout 600

[ "${ZELN_SKIP_SANITIZERS:-0}" = 1 ] && exit 0
"$here/scripts/sanitize.sh" address
"$here/scripts/sanitize.sh" thread
