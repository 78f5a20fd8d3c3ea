#!/usr/bin/env bash
# Start-up benchmark: time from process start to a shown window whose page has loaded, median of
# RUNS runs (default 10) under a private Xvfb and D-Bus session, for the application and for a
# minimal WebKitGTK window loading a blank page; prints both and their ratio, the processor time
# each had used by then and its ratio, then the idle CPU use of each running program (its own
# process and the web view's helper processes). The processor-time ratio of each interleaved pair
# of runs is printed too, as median, quartiles and range; then the same figure of a third window
# with the least machinery the page stands on (bench/startup/page_floor_window.c), to say where
# the gap lies, and the medians of each program's own process, web process and network process.
# Usage: [RUNS=N] [BENCH_SKIP_IDLE=1] bench/startup/run.sh [BUILD_DIR]   (default build/, built by
# scripts/run or scripts/test); BENCH_SKIP_IDLE leaves out the idle measurement.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
build="${1:-build}"
runs="${RUNS:-10}"
app="$root/$build/bin/redovovaziviz-desktop"
probe="$root/$build/tests/shell/window/libvaxo_window_probe.so"
cmake --build "$build" --target redovovaziviz-desktop vaxo-cli vaxo_window_probe >/dev/null

work=$(mktemp -d /tmp/vaxo-bench.XXXXXX)
xvfb_pid=""
cleanup() {
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
gcc -O2 -o "$work/blank-window" bench/startup/blank_window.c $(pkg-config --cflags --libs gtk+-3.0 webkit2gtk-4.1)
gcc -O2 -o "$work/page-floor-window" bench/startup/page_floor_window.c $(pkg-config --cflags --libs gtk+-3.0 webkit2gtk-4.1)

display=""
for n in $(seq 170 240); do
  if [ ! -e "/tmp/.X11-unix/X$n" ] && [ ! -e "/tmp/.X$n-lock" ]; then display=$n; break; fi
done
Xvfb ":$display" -screen 0 1400x900x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 1 100); do [ -e "/tmp/.X11-unix/X$display" ] && break; sleep 0.1; done
export DISPLAY=":$display"
export HOME="$work/home" XDG_DATA_HOME="$work/home/data" TMPDIR="$work/tmp" XDG_RUNTIME_DIR="$work/runtime"
mkdir -p "$HOME" "$TMPDIR" && mkdir -m 0700 -p "$XDG_RUNTIME_DIR"
export BENCH_APP="$app" BENCH_BLANK="$work/blank-window" BENCH_FLOOR="$work/page-floor-window" BENCH_PROBE="$probe" BENCH_RUNS="$runs" BENCH_WORK="$work"
export BENCH_SKIP_IDLE="${BENCH_SKIP_IDLE:-}"
dbus-run-session -- bash "$root/bench/startup/session.sh"
