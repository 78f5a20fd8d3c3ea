#!/usr/bin/env bash
# Part of run.sh, inside its D-Bus session.
set -euo pipefail

# One start: prints the milliseconds to a shown, loaded window; leaves the process running when
# KEEP is set (its pid in $BENCH_WORK/kept.pid).
start_once() {
  local program="$1" out="$BENCH_WORK/out.$$"
  : >"$out"
  local t0
  t0=$(date +%s%N)
  GTK_MODULES="$BENCH_PROBE" VAXO_PROBE_MODE=bench VAXO_PROBE_T0_NS="$t0" "$program" >"$out" 2>/dev/null &
  local pid=$!
  for _ in $(seq 1 600); do
    grep -q "^PROBE-SHOWN" "$out" && break
    sleep 0.01
  done
  awk '/^PROBE-SHOWN/ {print $2}' "$out"
  if [ -n "${KEEP:-}" ]; then
    echo "$pid" >"$BENCH_WORK/kept.pid"
  else
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
}

median() { sort -n | awk '{a[NR]=$1} END {if (NR%2) print a[(NR+1)/2]; else printf "%.1f\n", (a[NR/2]+a[NR/2+1])/2}'; }

# One warm-up start of each, then alternating runs.
start_once "$BENCH_APP" >/dev/null
start_once "$BENCH_BLANK" >/dev/null
: >"$BENCH_WORK/app.times"
: >"$BENCH_WORK/blank.times"
for _ in $(seq 1 "$BENCH_RUNS"); do
  start_once "$BENCH_APP" >>"$BENCH_WORK/app.times"
  start_once "$BENCH_BLANK" >>"$BENCH_WORK/blank.times"
done
app_ms=$(median <"$BENCH_WORK/app.times")
blank_ms=$(median <"$BENCH_WORK/blank.times")
echo "start-up to a shown, loaded window (median of $BENCH_RUNS runs)"
echo "  application:        $app_ms ms   (runs: $(tr '\n' ' ' <"$BENCH_WORK/app.times"))"
echo "  blank WebKitGTK:    $blank_ms ms   (runs: $(tr '\n' ' ' <"$BENCH_WORK/blank.times"))"
awk -v a="$app_ms" -v b="$blank_ms" 'BEGIN {printf "  ratio:              %.2f (target at most 1.5)\n", a / b}'

# Idle CPU: the application and every process below it, over 10 s after it settled.
KEEP=1 start_once "$BENCH_APP" >/dev/null
pid=$(cat "$BENCH_WORK/kept.pid")
sleep 3
ticks() {
  local total=0 p
  for p in $(ps -o pid= --ppid "$1") "$1"; do
    [ "$p" = "$1" ] || total=$((total + $(ticks "$p")))
  done
  awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null | { read -r own || own=0; echo $((total + own)); }
}
hz=$(getconf CLK_TCK)
before=$(ticks "$pid")
sleep 10
after=$(ticks "$pid")
awk -v t=$((after - before)) -v hz="$hz" 'BEGIN {printf "idle CPU of the running application: %.2f%% of one core over 10 s (target below 1%%)\n", 100 * t / hz / 10}'
kill -TERM "$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
