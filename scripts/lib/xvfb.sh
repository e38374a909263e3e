# shellcheck shell=bash
# Sourced, not run: a virtual X display with a notification area (trayer, bottom left),
# so that tray icons and their menus appear where no desktop is.
#
#   xvfb_start LOGDIR WIDTH HEIGHT
#
# Starts Xvfb and trayer, logging to LOGDIR/xvfb.log and LOGDIR/trayer.log, adds both
# process ids to the caller's pids array (its EXIT trap ends them) and exports DISPLAY.
# Returns non-zero, with Xvfb's log on standard error, when the display does not come up.

xvfb_start() {
  local logdir=$1 width=$2 height=$3
  local displayfile="$logdir/xvfb.display"
  rm -f "$displayfile"
  Xvfb -displayfd 3 -screen 0 "${width}x${height}x24" -nolisten tcp 3>"$displayfile" \
    >"$logdir/xvfb.log" 2>&1 &
  pids+=($!)
  local _
  for _ in $(seq 100); do
    [ -s "$displayfile" ] && break
    sleep 0.1
  done
  if [ ! -s "$displayfile" ]; then
    echo "${0##*/}: Xvfb did not start" >&2
    cat "$logdir/xvfb.log" >&2
    return 1
  fi
  DISPLAY=":$(tr -d '[:space:]' <"$displayfile")"
  export DISPLAY
  trayer --edge bottom --align left --widthtype pixel --width 120 --height 28 \
    --transparent false --tint 0xd6d6d6 >"$logdir/trayer.log" 2>&1 &
  pids+=($!)
}
