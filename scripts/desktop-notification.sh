#!/usr/bin/env bash
# The desktop-notification path made visible without a desktop: on a private session
# bus the client (notify_style=desktop, offscreen) fetches the demo's public messages
# from the simulator and announces them to the fake notification service of the
# tests, which prints what it was asked to show. Writes that record to $1.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="${ZELN_BUILD_DIR:-$here/build}"
out="$1"

cmake --build "$build" --parallel 2 --target zeln_msg zeln_pushsim zeln_fakenotifyd >/dev/null
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT

"$build/tools/zeln_pushsim" --port 0 --messages "$here/tools/pushsim/demo-messages.json" \
  >"$work/pushsim.out" 2>&1 &
url=""
for _ in $(seq 50); do
  url=$(sed -n 's/^Listening on //p' "$work/pushsim.out" | head -n 1)
  [ -n "$url" ] && break
  sleep 0.1
done
[ -n "$url" ] || { echo "desktop-notification.sh: the simulator did not start" >&2; exit 1; }

mkdir -p "$work/home" "$work/runtime"
chmod 700 "$work/runtime"
printf '[main]\nendpoint=%s\nrequest_time=3600\nnotify_style=desktop\npkcs11_module=/nonexistent.so\n' \
  "$url" >"$work/home/zeln_msg.ini"

ZELN_HOME="$work/home" XDG_RUNTIME_DIR="$work/runtime" QT_QPA_PLATFORM=offscreen \
  dbus-run-session -- bash -c '
    "$1" >"$2" 2>/dev/null &
    service=$!
    for _ in $(seq 50); do grep -q ready "$2" && break; sleep 0.1; done
    "$3" req_pub_msg >/dev/null 2>&1 &
    client=$!
    for _ in $(seq 150); do grep -q "\"Notify\"" "$2" && break; sleep 0.1; done
    kill -TERM "$client"; wait "$client" || true
    kill "$service"' _ "$build/tests/tools/zeln_fakenotifyd" "$work/calls.jsonl" "$build/app/zeln_msg"

if ! grep -q '"Notify"' "$work/calls.jsonl"; then
  echo "desktop-notification.sh: no notification was raised" >&2
  exit 1
fi
# One readable block per notification: what a person would see, and the buttons.
python3 - "$work/calls.jsonl" >"$out" <<'PY'
import json, sys
for line in open(sys.argv[1], encoding="utf-8"):
    line = line.strip()
    if not line.startswith("{"):
        continue
    call = json.loads(line)
    if call.get("call") != "Notify":
        continue
    actions = call["actions"]
    print("application:", call["appName"])
    print("summary:    ", call["summary"])
    print("body:       ", call["body"].replace("\n", "\n             "))
    print("actions:    ", ", ".join(f"{actions[i+1]} ({actions[i]})" for i in range(0, len(actions), 2)))
    print("expires:    ", "never" if call["timeout"] == 0 else f'{call["timeout"]} ms')
PY
cat "$out"
