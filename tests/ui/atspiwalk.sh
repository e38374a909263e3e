#!/usr/bin/env bash
# The windows as a screen reader meets them: zeln_atspihost on a virtual display, the
# accessibility bus launched on a private session bus, and atspiwalk.py walking them
# with pyatspi.
#   atspiwalk.sh HOST
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# shellcheck source=scripts/lib/xvfb.sh
source "$here/scripts/lib/xvfb.sh"
host=$1

logdir=$(mktemp -d)
pids=()
finish() {
  local rc=$?
  kill "${pids[@]}" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$logdir"
  exit "$rc"
}
trap finish EXIT
xvfb_start "$logdir" 1280 800

# Qt's bridge speaks to the accessibility bus whether or not a screen reader asked
# for it first; the bus launcher starts on the session bus when it is first asked.
export QT_QPA_PLATFORM=xcb QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1
# Debian's interpreter, which the python3-pyatspi package is for, whatever python3 a
# user's PATH finds first.
dbus-run-session -- /usr/bin/python3 "$here/tests/ui/atspiwalk.py" "$host"
