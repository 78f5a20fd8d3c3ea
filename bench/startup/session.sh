#!/usr/bin/env bash
# Part of run.sh, inside its D-Bus session.
set -euo pipefail

# Processor time in clock ticks of a process and every process below it, counting the children
# it has already waited for.
ticks() {
  local total=0 p
  for p in $(ps -o pid= --ppid "$1"); do
    total=$((total + $(ticks "$p")))
  done
  awk '{print $14 + $15 + $16 + $17}' "/proc/$1/stat" 2>/dev/null | { read -r own || own=0; echo $((total + own)); }
}
hz=$(getconf CLK_TCK)

# One start: one line of figures from watch_start.py (the shown window, then the settled page; see
# its head for the fields). Leaves the process running when KEEP is set (its pid in
# $BENCH_WORK/kept.pid).
start_once() {
  local program="$1" out="$BENCH_WORK/out.$$"
  : >"$out"
  local t0
  t0=$(date +%s%N)
  GTK_MODULES="$BENCH_PROBE" VAXO_PROBE_MODE=bench VAXO_PROBE_T0_NS="$t0" "$program" >"$out" 2>/dev/null &
  local pid=$!
  python3 "$BENCH_WATCH" "$out" "$pid" "$BENCH_SETTLE_MS" 30
  if [ -n "${KEEP:-}" ]; then
    echo "$pid" >"$BENCH_WORK/kept.pid"
  else
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
}

median() { cut -d' ' -f"${1:-1}" | sort -n | awk '{a[NR]=$1} END {if (NR%2) print a[(NR+1)/2]; else printf "%.1f\n", (a[NR/2]+a[NR/2+1])/2}'; }
column() { cut -d' ' -f"$1" "$2" | tr '\n' ' '; }

# One warm-up start of each (none in a smoke run), then rounds of one start of each, the order
# turned by one each round so that no window always follows the same one.
if [ "${BENCH_SMOKE:-0}" = 0 ]; then
  start_once "$BENCH_APP" >/dev/null
  start_once "$BENCH_BLANK" >/dev/null
  start_once "$BENCH_FLOOR" >/dev/null
fi
: >"$BENCH_WORK/app.times"
: >"$BENCH_WORK/blank.times"
: >"$BENCH_WORK/floor.times"
order=("$BENCH_APP app" "$BENCH_BLANK blank" "$BENCH_FLOOR floor")
for round in $(seq 1 "$BENCH_RUNS"); do
  for i in 0 1 2; do
    read -r program name <<<"${order[(round + i) % 3]}"
    start_once "$program" >>"$BENCH_WORK/$name.times"
  done
done
# Fields of a start's line: 1 shown ms, 2-5 processor ms at the shown window (all, own, web,
# network), 6 settled ms, 7-10 processor ms at the settled page, 11 never settled, 12 DMA-BUF
# renderer off.
app="$BENCH_WORK/app.times" blank="$BENCH_WORK/blank.times" floor="$BENCH_WORK/floor.times"
echo "start-up, $BENCH_RUNS interleaved rounds (medians); load average $(cut -d' ' -f1-3 /proc/loadavg); $BENCH_PROCESSORS"
echo "a page counts as settled from the first moment after it was shown from which all the window's processes together"
echo "use at most one clock tick (10 ms) of processor time over the next $BENCH_SETTLE_MS ms (bench/startup/watch_start.py)"
for f in "$app" "$blank" "$floor"; do
  never=$(awk '$11 == 1' "$f" | wc -l)
  [ "$never" = 0 ] || echo "  WARNING: $never rounds of $(basename "$f" .times) never settled within 30 s; their last sample is counted"
done
echo "DMA-BUF renderer off in the web process (rounds): application $(awk '$12 == 1' "$app" | wc -l), blank $(awk '$12 == 1' "$blank" | wc -l), least app-page window $(awk '$12 == 1' "$floor" | wc -l) of $BENCH_RUNS each"
row() {  # NAME FILE
  printf '  %-22s %7s ms %7s ms   %7s ms %7s ms   own %s / %s, web %s / %s, network %s / %s ms\n' "$1" \
    "$(median 1 <"$2")" "$(median 2 <"$2")" "$(median 6 <"$2")" "$(median 7 <"$2")" \
    "$(median 3 <"$2")" "$(median 8 <"$2")" "$(median 4 <"$2")" "$(median 9 <"$2")" "$(median 5 <"$2")" "$(median 10 <"$2")"
}
printf '  %-22s %10s %10s   %10s %10s   %s\n' "" "shown" "processor" "settled" "processor" "processor by process, shown / settled"
row "application" "$app"
row "blank WebKitGTK" "$blank"
row "least app-page window" "$floor"
# The ratio of the medians, and the ratio of each interleaved pair of runs: its quartiles show
# whether the gap to the target is larger than the noise of a busy machine (a clock tick is 10 ms of
# each process). Processor time is what the target is on: other work on the machine stretches wall
# time far more than it changes this.
ratios() {  # FIELD A B: "median ratio, per round median, quartiles, range"
  local ma mb
  ma=$(median "$1" <"$2")
  mb=$(median "$1" <"$3")
  paste -d' ' <(cut -d' ' -f"$1" "$2") <(cut -d' ' -f"$1" "$3") | awk '$2 > 0 {print $1 / $2}' | sort -n |
    awk -v a="$ma" -v b="$mb" '{r[NR]=$1} END {if (NR == 0) exit;
         printf "%.2f (per round: median %.2f, quartiles %.2f-%.2f, range %.2f-%.2f)", a / b,
                (r[int((NR+1)/2)] + r[int(NR/2)+1]) / 2, r[int((NR+3)/4)], r[int((3*NR+1)/4)], r[1], r[NR]}'
}
echo "application / blank WebKitGTK:"
echo "  processor time to the settled page: $(ratios 7 "$app" "$blank")   target at most 1.2"
echo "  processor time to the shown window: $(ratios 2 "$app" "$blank")"
echo "  wall time to the settled page:      $(ratios 6 "$app" "$blank")"
echo "  wall time to the shown window:      $(ratios 1 "$app" "$blank")"
# Where the gap lies: the least app-page window has the machinery the page stands on (its own
# scheme, a start script, a replying message handler, the same renderer) and a page of one line.
# The application beyond it is its own page's work and its back end's start.
echo "least app-page window / blank, processor time to the settled page: $(ratios 7 "$floor" "$blank")"
echo "application / least app-page window, the same:                    $(ratios 7 "$app" "$floor")"
echo "processor ms by round (settled): application $(column 7 "$app")"
echo "                                 blank $(column 7 "$blank")"
echo "                                 least app-page window $(column 7 "$floor")"
[ -n "${BENCH_SKIP_IDLE:-}" ] && exit 0

# Idle CPU of a running program and every process below it, over IDLE_SPAN s (10) after it settled (1 s
# after 1 s in a smoke run), IDLE_ROUNDS rounds (default 3, one in a smoke run) of the application
# and the blank window in turns. The application's own process (the host: its commands, its
# store, its threads) is shown apart from the web and network processes below it.
idle_wait=5 idle_span="${BENCH_IDLE_SPAN:-10}" idle_rounds="${BENCH_IDLE_ROUNDS:-3}"
[ "${BENCH_SMOKE:-0}" = 0 ] || idle_wait=1 idle_span=1 idle_rounds=1
own_ticks() { awk '{print $14 + $15 + $16 + $17}' "/proc/$1/stat" 2>/dev/null || echo 0; }
idle_percent() {  # PROGRAM: "all own" in % of one core
  KEEP=1 start_once "$1" >/dev/null
  local pid before after own_before own_after
  pid=$(cat "$BENCH_WORK/kept.pid")
  sleep "$idle_wait"
  before=$(ticks "$pid") own_before=$(own_ticks "$pid")
  sleep "$idle_span"
  after=$(ticks "$pid") own_after=$(own_ticks "$pid")
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  awk -v t=$((after - before)) -v o=$((own_after - own_before)) -v hz="$hz" -v span="$idle_span" \
    'BEGIN {printf "%.2f %.2f\n", 100 * t / hz / span, 100 * o / hz / span}'
}
: >"$BENCH_WORK/app.idle"
: >"$BENCH_WORK/blank.idle"
for round in $(seq 1 "$idle_rounds"); do
  if [ $((round % 2)) = 1 ]; then
    idle_percent "$BENCH_APP" >>"$BENCH_WORK/app.idle"
    idle_percent "$BENCH_BLANK" >>"$BENCH_WORK/blank.idle"
  else
    idle_percent "$BENCH_BLANK" >>"$BENCH_WORK/blank.idle"
    idle_percent "$BENCH_APP" >>"$BENCH_WORK/app.idle"
  fi
done
echo "idle CPU over $idle_span s ($idle_rounds rounds, median; % of one core; a clock tick is $(awk -v hz="$hz" -v s="$idle_span" 'BEGIN {printf "%.2f", 100 / hz / s}')):"
echo "  application $(median 1 <"$BENCH_WORK/app.idle")% (target below 0.5%), blank WebKitGTK $(median 1 <"$BENCH_WORK/blank.idle")%"
echo "  the application's own process $(median 2 <"$BENCH_WORK/app.idle")%, the blank window's $(median 2 <"$BENCH_WORK/blank.idle")%"
echo "  by round: application $(column 1 "$BENCH_WORK/app.idle")/ blank $(column 1 "$BENCH_WORK/blank.idle")"
