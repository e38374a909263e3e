#!/usr/bin/env bash
# Pictures of the windows for review by eye (not a test): the popup, the message view
# with the key plugged in (private content, a message with rich formatting) and pulled
# out (the hint), a message with hostile markup shown as data, the tray menu,
# and the four management windows, in build/screenshots/; the tray icon cut out of the
# popup's picture, and the desktop notification's record (desktop-notification.txt).
#
# It drives the real client through the demo world of scripts/run.sh, always under
# Xvfb with a notification area (scripts/lib/xvfb.sh) and the CJK font that the set-up
# installs, so the pictures do not depend on the desktop it is started from.
#
#   screenshots.sh            at QT_SCALE_FACTOR (1 when unset)
#   screenshots.sh --scales   at 1, 1.25 and 2 in turn, each set in its own folder
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="${ZELN_BUILD_DIR:-$here/build}"

if [ "${1:-}" = --scales ]; then
  status=0
  for scale in 1 1.25 2; do
    QT_SCALE_FACTOR=$scale bash "${BASH_SOURCE[0]}" || status=1
  done
  exit "$status"
fi

# QT_SCALE_FACTOR=2 shows the windows as on a high-density screen; those pictures go
# beside the others. run.sh sizes the display by the same factor, so the client sees a
# 1280x800 screen of its own pixels at every scale. QT_SCALE_FACTOR rather than
# QT_SCREEN_SCALE_FACTORS: with Xvfb's one screen both give the same pictures, and the
# one factor for the whole client is also what run.sh reads to size the display.
out="$build/screenshots"
[ "${QT_SCALE_FACTOR:-1}" = 1 ] || out="$out-x$QT_SCALE_FACTOR"
rm -rf "$out"
mkdir -p "$out"
status=0
env -u DISPLAY -u WAYLAND_DISPLAY bash "$here/scripts/run.sh" --demo --for 75 --shots "$out" ||
  status=$?
# The periodic pictures of the run are not part of the review set.
rm -f "$out"/screen-*.png
# The notification area (trayer, bottom left) with the icon ringing while the popup's
# messages wait unread.
if [ -f "$out/popup.png" ]; then
  convert "$out/popup.png" -gravity SouthWest -crop 120x28+0+0 +repage -scale 400% \
    "$out/tray-icon.png" || true
fi
# Where the popup cannot go: the same announcement as a desktop notification, recorded
# as text by the tests' fake notification service.
bash "$here/scripts/desktop-notification.sh" "$out/desktop-notification.txt" >/dev/null ||
  status=1

expected=(popup tray-icon message-view-with-key tray-menu message-view-without-key message-view-key-back
  all-messages message-view-hostile message-overview cert-messages cert-manager)
missing=()
for name in "${expected[@]}"; do
  [ -f "$out/$name.png" ] || missing+=("$name")
done
[ -s "$out/desktop-notification.txt" ] || missing+=(desktop-notification.txt)
echo "screenshots.sh: pictures in $out:"
ls -1 "$out"
if ((${#missing[@]})); then
  echo "screenshots.sh: missing: ${missing[*]} (run.sh ended with $status)" >&2
  exit 1
fi
exit "$status"
