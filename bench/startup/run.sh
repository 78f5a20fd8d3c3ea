#!/usr/bin/env bash
# Start-up benchmark, under a private Xvfb and D-Bus session, RUNS rounds (default 10) of one start
# each of three windows, interleaved: the application, a minimal WebKitGTK window loading a blank
# page (the reference), and a window with the least machinery the application's page stands on
# (bench/startup/page_floor_window.cpp), which says how much of the gap is the page's own work.
# Every window is counted twice: at the shown window (mapped, its page's load finished) and at its
# settled page (the rule is in bench/startup/watch_start.py), the target being on the second. The
# reference windows make the application's own renderer choice (they are built with its source).
# Prints the medians of each window's wall and processor time at both moments, its processes'
# share (own, web, network) at the settled page, the ratios of the medians with each round's
# ratio's median, quartiles and range, then the idle CPU use of the application and the blank
# window (all their processes).
# Usage: [RUNS=N] [SETTLE_MS=500] [IDLE_ROUNDS=3] [IDLE_SPAN=10] [BENCH_SKIP_IDLE=1]
# bench/startup/run.sh [BUILD_DIR]   (default build/); SETTLE_MS is the quiet span that counts a
# page as settled; IDLE_ROUNDS and IDLE_SPAN (seconds) the idle measurement's rounds and span;
# BENCH_SKIP_IDLE leaves out the idle measurement. The scratch folder is made under TMPDIR.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
build="${1:-build}"
source bench/lib/stats.sh
# A smoke run: one round, a short quiet span, a short idle measurement, no warm-up starts.
if bench_smoke; then : "${RUNS:=1}" "${SETTLE_MS:=100}"; fi
runs="${RUNS:-10}"
bench_build "$build" --target redovovaziviz-desktop vaxo-cli vaxo_window_probe bench_blank_window bench_page_floor_window
build=$(realpath "$build")
app="$build/bin/redovovaziviz-desktop"
probe="$build/tests/shell/window/libvaxo_window_probe.so"

work=$(scratch_folder startup-bench)
xvfb_pid=""
cleanup() {
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

display=""
for n in $(seq 170 240); do
  if [ ! -e "/tmp/.X11-unix/X$n" ] && [ ! -e "/tmp/.X$n-lock" ]; then display=$n; break; fi
done
Xvfb ":$display" -screen 0 1400x900x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 1 100); do [ -e "/tmp/.X11-unix/X$display" ] && break; sleep 0.1; done
export DISPLAY=":$display"
export HOME="$work/home" XDG_DATA_HOME="$work/home/data" TMPDIR="$work/tmp" XDG_RUNTIME_DIR="$work/runtime"
# The windows' caches and settings (WebKit's among them) in the scratch folder too, not the user's.
export XDG_CONFIG_HOME="$work/home/config" XDG_CACHE_HOME="$work/home/cache" XDG_STATE_HOME="$work/home/state"
mkdir -p "$HOME" "$TMPDIR" && mkdir -m 0700 -p "$XDG_RUNTIME_DIR"
export BENCH_APP="$app" BENCH_BLANK="$build/bench/startup/bench_blank_window"
export BENCH_FLOOR="$build/bench/startup/bench_page_floor_window" BENCH_PROBE="$probe" BENCH_RUNS="$runs" BENCH_WORK="$work"
export BENCH_WATCH="$root/bench/startup/watch_start.py" BENCH_SETTLE_MS="${SETTLE_MS:-500}" BENCH_PROCESSORS="$(usable_processors)"
export BENCH_SKIP_IDLE="${BENCH_SKIP_IDLE:-}" BENCH_IDLE_ROUNDS="${IDLE_ROUNDS:-3}" BENCH_IDLE_SPAN="${IDLE_SPAN:-10}"
dbus-run-session -- bash "$root/bench/startup/session.sh"
