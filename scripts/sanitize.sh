#!/usr/bin/env bash
# Builds the project with sanitizers and runs the tests under them; any report fails.
#   bash scripts/sanitize.sh            AddressSanitizer (leaks too) + UndefinedBehaviorSanitizer,
#                                       every test
#   bash scripts/sanitize.sh thread     ThreadSanitizer, the tests of the threaded layers
#                                       (tasks, device, store, service, the application)
# The build lands in build-asan/ or build-tsan/ beside build/ (ZELN_SANITIZE_BUILD_DIR
# overrides). Reports that lie wholly inside system libraries are suppressed by the
# files in scripts/sanitizers/, which say why.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
kind="${1:-address}"
supp="$here/scripts/sanitizers"
case "$kind" in
  address) sanitizers=address,undefined; build="$here/build-asan"; labels="" ;;
  thread) sanitizers=thread; build="$here/build-tsan"; labels='^(tasks|remote|device|store|messagexml|service|app)$' ;;
  *) echo "usage: $0 [address|thread]" >&2; exit 2 ;;
esac
build="${ZELN_SANITIZE_BUILD_DIR:-$build}"

"$here/scripts/setup.sh"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZELN_SANITIZE="$sanitizers" -DZELN_BUILD_BENCH=OFF >/dev/null

# The configure-time tree build is no test of the sanitizers.
select=(-E subproject_build)
[ -z "$labels" ] || select+=(-L "$labels")
# Only what the chosen tests need: a test is named after its program, and each test
# program depends on the programs it starts (zeln_msg, zeln_pushsim).
mapfile -t targets < <(ctest --test-dir "$build" -N "${select[@]}" | sed -n 's/^ *Test *#[0-9]*: //p')
[ -z "$labels" ] && targets=(all)
cmake --build "$build" --parallel "$(nproc)" --target "${targets[@]}"

export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# die_after_fork=0: a test that starts a program (QProcess, the PKCS#11 module) forks
# while threads run; ThreadSanitizer would otherwise end the child before its exec.
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:die_after_fork=0:suppressions=$supp/tsan.supp:print_suppressions=0"
ctest --test-dir "$build" --output-on-failure --parallel "$(nproc)" --timeout 900 "${select[@]}"
