#!/usr/bin/env bash
# The real application window under the current DISPLAY and D-Bus session, taken as a new user
# takes it (tour_steps.txt): the page at 1280x820 and at the 980x640 minimum, a result in the
# preview pane and popped out into a second window of the app, a foreign window refused, files
# dragged in from another window onto the input zone and onto the canvas (and one of another kind
# refused), and the mouse wheel zooming the graph at both sizes. Saves
# screenshots of both sizes and of the second window.
# Usage: window_tour.sh APP PROBE_MODULE ENGINE ARTIFACT_DIR
set -u
app="$1" probe="$2" engine="$3" artifacts="${VAXO_TEST_ARTIFACTS:-$4}"
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/window_lib.sh"
require_display

work=$(mktemp -d "${TMPDIR:-/tmp}/vaxo-tour.XXXXXX")
app_pid=""
cleanup() {
  if [ -n "$app_pid" ]; then
    kill -TERM "$app_pid" 2>/dev/null
    for _ in $(seq 1 50); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$app_pid" 2>/dev/null
    wait "$app_pid" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/home" "$work/tmp" "$work/in" "$work/steps" "$artifacts"
box='v -1 0 0\nv 3 0 0\nv 3 2 0\nv -1 2 0\nv -1 0 1\nv 3 0 1\nv 3 2 1\nv -1 2 1\nf 1 4 3 2\nf 5 6 7 8\nf 1 2 6 5\nf 4 8 7 3\nf 1 5 8 4\nf 2 3 7 6\n'
printf "$box" > "$work/in/model.obj"
printf "$box" > "$work/in/model drop.obj"
printf "$box" > "$work/in/box.obj"
printf 'II*\0' > "$work/in/photo.tif"
for step in "$here"/tour/*.js; do
  name=$(basename "$step")
  [ "$name" = prelude.js ] && continue
  cat "$here/tour/prelude.js" "$step" | sed -e "s|@MODEL@|$work/in/model.obj|g" \
    -e "s|@DROP_ZONE_FILE@|$work/in/model drop.obj|g" -e "s|@DROP_CANVAS_FILE@|$work/in/box.obj|g" \
    -e "s|@DROP_WRONG_FILE@|$work/in/photo.tif|g" > "$work/steps/$name"
done
sed -e "s|@ARTIFACTS@|$artifacts|g" -e "s| \([a-z-]*\.js\)$| $work/steps/\1|" "$here/tour_steps.txt" > "$work/steps.txt"
rm -f "$artifacts"/window-tour-*.png

export HOME="$work/home" XDG_DATA_HOME="$work/home/data" TMPDIR="$work/tmp" VAXO_CLI_BIN="$engine"
export GTK_MODULES="$probe" VAXO_PROBE_MODE=tour VAXO_PROBE_STEPS="$work/steps.txt"

start_app_until PROBE-DONE 1500
grep -q "^PROBE-DONE" "$work/app.out" || fail "the tour did not finish"
grep -q "^PROBE-STEP-FAILED" "$work/app.out" && fail "a step of the tour could not be taken"
results=$(grep -c "^PROBE-RESULT " "$work/app.out")
ok=$(grep -c "^PROBE-RESULT [a-z-]* OK" "$work/app.out")
[ "$results" -gt 0 ] && [ "$results" = "$ok" ] || fail "page checks of the tour"
grep -q "^PROBE-POPUP 1 vaxo-app://localhost/preview/index.html?job=job-[0-9-]*&format=glb | 飞岩格式转换工具 · REDOVovaziviz · 结果预览$" "$work/app.out" ||
  fail "the preview was not popped out into a second window of the app"
grep -q "^PROBE-POPUPS 1$" "$work/app.out" || fail "a window of another site was opened"
for shot in window-tour-1280x820 window-tour-980x640 window-tour-popup; do
  [ -s "$artifacts/$shot.png" ] || fail "no screenshot $shot.png"
done
echo "window tour passed; screenshots: $artifacts/window-tour-*.png"
