#!/usr/bin/env bash
# The client killed with SIGKILL at random moments, round after round, then one clean
# run; prints the figures and fails unless every served message ends stored once and
# acknowledged, none acknowledged before it was stored.
#   scripts/crashloop.sh [build-dir [rounds [messages-per-round [seed]]]]
set -euo pipefail
build=${1:-build}
shift || true
cmake --build "$build" --parallel 2 --target zeln_crashloop
QT_QPA_PLATFORM=offscreen "$build/tests/app/zeln_crashloop" "$@"
