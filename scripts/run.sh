#!/usr/bin/env bash
# Sets up, builds and starts the client.
#
#   bash scripts/run.sh [--for SECONDS] [--shots DIR] [--demo] [--notify STYLE]
#   bash scripts/run.sh --insert-key | --remove-key
#
# With an endpoint in the user's settings it runs the client on them. Without one it
# runs a demo world that needs nothing outside this machine, all under build/demo/:
# the push-service simulator with tools/pushsim/demo-messages.json, a SoftHSM2 token
# standing for the demo key (its holder has messages with private content), a client
# home (ZELN_HOME) whose INI points at both, and the client itself.
# --insert-key / --remove-key plug and pull the demo key and tell the running demo
# client (command 1228). Without a display everything runs under Xvfb: the script
# walks through the popup, the message view and the tray menu, writes screenshots
# into a folder it names, and stops after --for SECONDS (default 60). --notify sets
# the demo client's notify_style (auto, popup or desktop) to try a notification server.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=scripts/lib/xvfb.sh
source "$here/scripts/lib/xvfb.sh"
build="${ZELN_BUILD_DIR:-$here/build}"
demo="$build/demo"

# The screen size and click offsets below are in the client's own pixels; under
# QT_SCALE_FACTOR (2 for a high-density screen, 1.25 for a fractional one) the
# screen's are that many times more, rounded.
scale=${QT_SCALE_FACTOR:-1}
[[ "$scale" =~ ^[0-9]+(\.[0-9]+)?$ ]] || scale=1
px() { awk -v v="$1" -v s="$scale" 'BEGIN { printf "%d", v * s + 0.5 }'; }

client="$build/app/zeln_msg"
pushsim="$build/tools/zeln_pushsim"
softhsm_module=/usr/lib/softhsm/libsofthsm2.so
key_label=ZELN-DEMO-KEY
# The certificate label and trust-id extension the client reads a key's holder from.
cert_label=LAB_USERCERT_SIG
trust_oid=1.2.86.21.1.3
demo_trust_id=DEMO-TRUST-1

duration=""
shots=""
force_demo=0
key_action=""
notify_style=""

usage() {
  sed -n '2,16p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'
}

while (($#)); do
  case "$1" in
    --for) duration="${2:?--for needs seconds}"; shift 2 ;;
    --shots) shots="${2:?--shots needs a folder}"; shift 2 ;;
    --demo) force_demo=1; shift ;;
    --notify) notify_style="${2:?--notify needs auto, popup or desktop}"; shift 2 ;;
    --insert-key) key_action=insert; shift ;;
    --remove-key) key_action=remove; shift ;;
    -h|--help) usage; exit 0 ;;
    *) echo "run.sh: unknown argument $1" >&2; usage >&2; exit 2 ;;
  esac
done
if [ -n "$duration" ] && ! [[ "$duration" =~ ^[0-9]+$ ]]; then
  echo "run.sh: --for takes whole seconds" >&2
  exit 2
fi

say() { echo "run.sh: $*"; }

# The environment every demo program shares: the token store, the client home, and a
# runtime folder of its own so that the demo's lock and command socket never meet a
# client the user runs outside the demo.
demo_env() {
  export SOFTHSM2_CONF="$demo/softhsm/softhsm2.conf"
  export ZELN_HOME="$demo/home"
  export XDG_RUNTIME_DIR="$demo/runtime"
}

key_present() {
  softhsm2-util --show-slots 2>/dev/null | grep -q "Label:.*$key_label"
}

insert_key() {
  if key_present; then
    say "the demo key is already plugged in"
    return 0
  fi
  softhsm2-util --init-token --free --label "$key_label" \
    --so-pin 12345678 --pin 123456 >/dev/null
  pkcs11-tool --module "$softhsm_module" --token-label "$key_label" --login --pin 123456 \
    --write-object "$demo/key/cert.der" --type cert --label "$cert_label" >/dev/null
  say "demo key plugged in (token $key_label, holder trust id $demo_trust_id)"
}

remove_key() {
  if ! key_present; then
    say "the demo key is not plugged in"
    return 0
  fi
  softhsm2-util --delete-token --token "$key_label" >/dev/null
  say "demo key pulled out"
}

# Tells the running client to read the key again.
tell_client() {
  if "$client" --post 1228; then
    say "told the client (command 1228)"
  else
    say "no running demo client was told (start one with bash scripts/run.sh)"
  fi
}

if [ -n "$key_action" ]; then
  if [ ! -f "$demo/softhsm/softhsm2.conf" ] || [ ! -f "$demo/key/cert.der" ]; then
    echo "run.sh: no demo world in $demo yet; start it with bash scripts/run.sh" >&2
    exit 1
  fi
  demo_env
  if [ "$key_action" = insert ]; then insert_key; else remove_key; fi
  tell_client
  exit 0
fi

# --- set-up and build -------------------------------------------------------------
"$here/scripts/setup.sh"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --parallel "$(nproc)" --target zeln_msg zeln_pushsim

# --- which world ------------------------------------------------------------------
settings_files() {
  if [ -n "${ZELN_HOME:-}" ]; then
    echo "$ZELN_HOME/zeln_msg.ini"
    return
  fi
  echo "${XDG_CONFIG_HOME:-$HOME/.config}/ZELN/zeln_msg.ini"
  local first="${XDG_CONFIG_DIRS:-/etc/xdg}"
  first="${first%%:*}"
  echo "${first:-/etc/xdg}/ZELN/zeln_msg.ini"
}

endpoint_configured() {
  local f
  while read -r f; do
    [ -f "$f" ] && grep -Eq '^[[:space:]]*endpoint[[:space:]]*=' "$f" && return 0
  done < <(settings_files)
  return 1
}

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
trap 'exit 130' INT TERM

mode=demo
if ((force_demo == 0)) && endpoint_configured; then
  mode=real
fi

mkdir -p "$demo"
# One run at a time: a second would wipe the first one's home and runtime folder.
exec 9>"$demo/run.lock"
if ! flock -n 9; then
  echo "run.sh: another run.sh runs already (lock $demo/run.lock)" >&2
  exit 1
fi

# --- display ----------------------------------------------------------------------
headless=0
if [ -z "${DISPLAY:-}" ]; then
  headless=1
  : "${duration:=60}"
  # A notification area comes with it, so that the tray icon and its menu can appear.
  xvfb_start "$demo" "$(px 1280)" "$(px 800)" || exit 1
  say "no display: running under Xvfb on $DISPLAY"
fi
export QT_QPA_PLATFORM=xcb

# --- demo world -------------------------------------------------------------------
if [ "$mode" = demo ]; then
  say "no endpoint in the settings: running the demo world in $demo"
  demo_env
  rm -rf "$demo/home" "$demo/runtime" "$demo/softhsm"
  mkdir -p "$demo/home" "$demo/softhsm/tokens" "$demo/key"
  mkdir -m 700 "$demo/runtime"
  printf 'directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\nslots.removable = true\n' \
    "$demo/softhsm/tokens" >"$SOFTHSM2_CONF"

  # The demo key's certificate: self-signed, the holder's trust id in its extension.
  if [ ! -f "$demo/key/cert.der" ]; then
    openssl req -x509 -utf8 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
      -keyout "$demo/key/key.pem" -days 3650 \
      -subj "/C=CN/O=ZELN 演示单位/CN=张三" \
      -addext "$trust_oid=ASN1:FORMAT:UTF8,UTF8String:$demo_trust_id" \
      -outform DER -out "$demo/key/cert.der" 2>/dev/null
  fi

  "$pushsim" --port 0 --messages "$here/tools/pushsim/demo-messages.json" \
    --record "$demo/pushsim-requests.jsonl" >"$demo/pushsim.out" 2>&1 &
  pids+=($!)
  url=""
  for _ in $(seq 100); do
    url=$(sed -n 's/^Listening on //p' "$demo/pushsim.out" | head -n 1)
    [ -n "$url" ] && break
    sleep 0.1
  done
  [ -n "$url" ] || { echo "run.sh: the simulator did not start" >&2; cat "$demo/pushsim.out" >&2; exit 1; }
  say "push-service simulator at $url"

  cat >"$ZELN_HOME/zeln_msg.ini" <<EOF
[main]
endpoint=$url
pkcs11_module=$softhsm_module
request_time=60
EOF
  [ -z "$notify_style" ] || echo "notify_style=$notify_style" >>"$ZELN_HOME/zeln_msg.ini"
  insert_key
fi

# --- the client -------------------------------------------------------------------
client_out="$demo/client-output.log"
"$client" >"$client_out" 2>&1 &
client_pid=$!
pids+=("$client_pid")
say "client started (pid $client_pid), output in $client_out"

client_alive() { kill -0 "$client_pid" 2>/dev/null; }

# The client's exit code and the tail of what it wrote, when it has ended by itself.
report_exit() {
  local code=0
  wait "$client_pid" || code=$?
  say "the client exited with code $code"
  echo "--- last lines of its output ($client_out):"
  tail -n 20 "$client_out" || true
  local log
  for log in "${ZELN_HOME:-}/zeln_msg.log" "${XDG_STATE_HOME:-$HOME/.local/state}/ZELN/zeln_msg.log"; do
    if [ -f "$log" ]; then
      echo "--- last lines of its log ($log):"
      tail -n 20 "$log"
      break
    fi
  done
  return "$code"
}

if ((headless == 0)); then
  [ "$mode" = demo ] && say "plug and pull the demo key from another terminal: bash scripts/run.sh --insert-key / --remove-key"
  if [ -n "$duration" ]; then
    end=$((SECONDS + duration))
    while client_alive && ((SECONDS < end)); do sleep 1; done
    if client_alive; then
      say "stopping after $duration seconds"
      exit 0
    fi
  fi
  report_exit
  exit $?
fi

# --- headless: a walk through the windows, with screenshots -------------------------
if [ -z "$shots" ]; then
  shots="$demo/screenshots-$(date +%Y%m%d-%H%M%S)"
fi
mkdir -p "$shots"
say "screenshots go to $shots"
end=$((SECONDS + duration))

shot() {
  import -display "$DISPLAY" -window root "$shots/$1.png" 2>/dev/null &&
    say "screenshot $shots/$1.png"
}

# Every few seconds, whatever is on the screen.
(
  n=0
  while ((SECONDS < end)); do
    n=$((n + 1))
    import -display "$DISPLAY" -window root "$shots/$(printf 'screen-%03d' "$n").png" 2>/dev/null || true
    sleep 3
  done
  # Without the run's lock: a sleep left over from the killed loop would hold it past
  # the run's end, and a run right after (screenshots.sh --scales) would find it taken.
) 9>&- &
pids+=($!)

# The first visible window of the client whose title matches the extended regular
# expression $1, waited for until the deadline, or at most $2 seconds when given.
# Each pattern spans the whole title (^...$; a view's bracketed name as .+): the
# windows' titles share words with each other and with the popup's.
# Titles, not sizes: at a fractional scale Qt rounds a window's size in screen pixels
# its own way.
wait_window() {
  local id until=$end
  [ -n "${2:-}" ] && until=$((SECONDS + $2))
  ((until > end)) && until=$end
  while ((SECONDS < until)) && client_alive; do
    id=$(xdotool search --onlyvisible --pid "$client_pid" --name "$1" 2>/dev/null | head -n 1 || true)
    if [ -n "$id" ]; then
      echo "$id"
      return 0
    fi
    sleep 0.5
  done
  return 1
}

early_exit() {
  say "the client ended before the $duration seconds were over"
  local code=0
  report_exit || code=$?
  exit "$code"
}

# Opens the tray menu and chooses its entry number $1 (1 查看消息 … 4 关闭) by keyboard.
tray_entry() {
  local tray X Y WIDTH HEIGHT SCREEN WINDOW i
  tray=$(xdotool search --onlyvisible --class trayer 2>/dev/null | head -n 1 || true)
  [ -n "$tray" ] || return 1
  eval "$(xdotool getwindowgeometry --shell "$tray")"
  xdotool mousemove --sync $((X + 12)) $((Y + HEIGHT / 2)) click 3
  sleep 1
  for ((i = 0; i < $1; i++)); do xdotool key Down; done
  xdotool key Return
}

# The management windows, filled from the demo store: the browser, the overview, one
# certificate's messages (a double-click on the holder's row) and the certificates.
manage_tour() {
  local id X Y WIDTH HEIGHT SCREEN WINDOW
  "$client" --post 1225 >/dev/null 2>&1 || true
  if id=$(wait_window '^ZELN消息查看$' 10); then
    sleep 1
    shot all-messages
    # The oldest message comes first: the demo's one with hostile markup, shown in
    # the browser's message pane. The list starts 7 pixels in (307 beside the
    # certificate list), 23 below the 30-pixel title bar; rows are 30 high.
    eval "$(xdotool getwindowgeometry --shell "$id")"
    local listX=7
    [ "$WIDTH" = "$(px 870)" ] && listX=307
    xdotool mousemove --sync $((X + $(px $((listX + 80))))) $((Y + $(px $((30 + 23 + 15))))) click 1
    sleep 1.5
    shot message-view-hostile
  fi
  # Without a window manager each window opens at the top left, over the last one.
  tray_entry 3 || return 0
  if id=$(wait_window '^消息总揽$' 10); then
    sleep 1
    shot message-overview
    eval "$(xdotool getwindowgeometry --shell "$id")"
    # The public row comes first, the holder's certificate second.
    xdotool mousemove --sync $((X + $(px 100))) $((Y + $(px 131))) click --repeat 2 --delay 80 1
    if wait_window '^消息管理 \[.+\]$' 10 >/dev/null; then
      sleep 1
      shot cert-messages
    fi
  fi
  tray_entry 2 || return 0
  if wait_window '^证书管理$' 10 >/dev/null; then
    sleep 1
    shot cert-manager
  fi
}

tour() {
  local popup geometry X Y WIDTH HEIGHT view tray
  # The popup rises once the key has been read and its holder's messages fetched.
  popup=$(wait_window '^数字证书消息提示$') || return 1
  sleep 1.5 # the slide-in
  shot popup
  eval "$(xdotool getwindowgeometry --shell "$popup")"
  # The newest message's link sits at the top left of the content under the title bar.
  xdotool mousemove --sync $((X + $(px 45))) $((Y + HEIGHT - $(px $((150 - 22))))) click 1
  view=$(wait_window '^查看(公共)?消息 \[.+\]$') || return 1
  sleep 1.5
  shot message-view-with-key

  tray=$(xdotool search --onlyvisible --class trayer 2>/dev/null | head -n 1 || true)
  if [ -n "$tray" ]; then
    eval "$(xdotool getwindowgeometry --shell "$tray")"
    xdotool mousemove --sync $((X + 12)) $((Y + HEIGHT / 2)) click 3
    sleep 1
    shot tray-menu
    xdotool key Escape
  fi

  [ "$mode" = demo ] || return 0
  # Pull the key: the open message view falls back to the public content.
  remove_key
  tell_client
  sleep 4
  shot message-view-without-key
  insert_key
  tell_client
  sleep 4
  shot message-view-key-back
  manage_tour
}

if ! tour; then
  client_alive || early_exit
  say "the walk-through did not get through (see the periodic screenshots)"
fi
while client_alive && ((SECONDS < end)); do sleep 1; done
client_alive || early_exit
say "stopping after $duration seconds; screenshots in $shots"
