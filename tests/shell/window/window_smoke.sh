#!/usr/bin/env bash
# Smoke test of the real application window under the current DISPLAY and D-Bus session:
# the page's invoke function, an unknown command, the preview scheme, the content security
# policy, confirm, and SIGTERM while a conversion runs. Saves a screenshot of the window.
# Usage: window_smoke.sh APP PROBE_MODULE FAKE_ENGINE ARTIFACT_DIR
set -u
app="$1" probe="$2" engine="$3" artifacts="${VAXO_TEST_ARTIFACTS:-$4}"
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/window_lib.sh"
require_display

work=$(mktemp -d "${TMPDIR:-/tmp}/vaxo-smoke.XXXXXX")
app_pid="" engine_pid=""
cleanup() {
  [ -n "$app_pid" ] && kill -KILL "$app_pid" 2>/dev/null
  [ -n "$engine_pid" ] && kill -KILL "$engine_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/home" "$work/tmp" "$artifacts"
printf 'v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n' > "$work/model.obj"
mkdir -p "$work/picks"
sed -e "s|@INPUT@|$work/model.obj|" -e "s|@PICK_DIR@|$work/picks|g" "$here/smoke_checks.js" > "$work/checks.js"
sed "s|@INPUT@|$work/model.obj|" "$here/smoke_slow_job.js" > "$work/slow.js"
touch "$work/gate"

export HOME="$work/home" XDG_DATA_HOME="$work/home/data" TMPDIR="$work/tmp"
export VAXO_CLI_BIN="$engine" FAKE_ENGINE_OUTPUT=file FAKE_ENGINE_WAIT_FILE="$work/gate" FAKE_ENGINE_PID_FILE="$work/engine.pid"
export GTK_MODULES="$probe" VAXO_PROBE_MODE=smoke VAXO_PROBE_SCRIPT="$work/checks.js" VAXO_PROBE_SCRIPT2="$work/slow.js"
export VAXO_PROBE_PICK="$work/picks/picked.glb" VAXO_PROBE_GATE="$work/gate" VAXO_PROBE_PID_FILE="$work/engine.pid" VAXO_PROBE_SCREENSHOT="$artifacts/window-smoke.png"
rm -f "$VAXO_PROBE_SCREENSHOT"

start_app_until PROBE-READY 900
grep -q "^PROBE-READY" "$work/app.out" || fail "the page checks did not finish"
[ "$(grep -c '^PROBE-RESULT OK' "$work/app.out")" = 2 ] || fail "page checks"
grep -q "^PROBE-QUESTION 烟雾测试：继续吗？" "$work/app.out" || fail "no native question for confirm"
grep -q "^PROBE-PICKER 选择输出文件 smoke model.glb$" "$work/app.out" || fail "no save dialog with the suggested name"
[ -s "$VAXO_PROBE_SCREENSHOT" ] || fail "no screenshot"
grep -q "^PROBE-SIZE 1280 820$" "$work/app.out" || fail "the window did not open at 1280x820"
read -r _ shrunk_w shrunk_h < <(grep "^PROBE-SIZE-AFTER-SHRINK" "$work/app.out")
[ "${shrunk_w:-0}" -ge 980 ] && [ "${shrunk_h:-0}" -ge 640 ] || fail "the window shrank below 980x640: $shrunk_w x $shrunk_h"

for _ in $(seq 1 100); do
  [ -s "$work/engine.pid" ] && break
  sleep 0.1
done
engine_pid=$(cat "$work/engine.pid" 2>/dev/null)
[ -n "$engine_pid" ] && kill -0 "$engine_pid" 2>/dev/null || fail "the blocked conversion's engine is not running"

# A second instance starts beside the first and leaves the first one's running job alone.
GTK_MODULES="$probe" VAXO_PROBE_MODE=bench VAXO_PROBE_T0_NS=0 "$app" >"$work/second.out" 2>"$work/second.err" &
second_pid=$!
for _ in $(seq 1 300); do
  grep -q "^PROBE-SHOWN" "$work/second.out" && break
  kill -0 "$second_pid" 2>/dev/null || break
  sleep 0.1
done
grep -q "^PROBE-SHOWN" "$work/second.out" || { cat "$work/second.err"; fail "a second instance did not show its window"; }
kill -TERM "$second_pid"
wait "$second_pid" 2>/dev/null
kill -0 "$engine_pid" 2>/dev/null || fail "the second instance stopped the first one's engine"

kill -TERM "$app_pid"
for _ in $(seq 1 200); do
  kill -0 "$app_pid" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$app_pid" 2>/dev/null && fail "the application did not end after SIGTERM"
wait "$app_pid" 2>/dev/null
app_pid=""
# The application ends its engine as it quits; under load the engine's exit may trail a moment
# behind, so its state is read until it is gone or a zombie (5 s at most).
state=""
for _ in $(seq 1 50); do
  state=$(awk '{print $3}' "/proc/$engine_pid/stat" 2>/dev/null)
  { [ -z "$state" ] || [ "$state" = "Z" ]; } && break
  sleep 0.1
done
if [ -n "$state" ] && [ "$state" != "Z" ]; then
  fail "engine $engine_pid still runs after the application ended"
fi
engine_pid=""
echo "window smoke test passed; screenshot: $VAXO_PROBE_SCREENSHOT"
