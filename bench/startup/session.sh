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

# The same ticks split by process: the program's own process and whatever else it started (with
# the children they have waited for, such as the engine's manifest run), its web processes and its
# network process.
descendants() {
  local c
  echo "$1"
  for c in $(ps -o pid= --ppid "$1"); do descendants "$c"; done
}
ticks_by_role() {
  local p t own=0 web=0 net=0
  for p in $(descendants "$1"); do
    t=$(awk '{print $14 + $15 + $16 + $17}' "/proc/$p/stat" 2>/dev/null) || continue
    [ -n "$t" ] || continue
    case "$(cat "/proc/$p/comm" 2>/dev/null)" in
      WebKitWebProces*) web=$((web + t)) ;;
      WebKitNetworkPr*) net=$((net + t)) ;;
      *) own=$((own + t)) ;;
    esac
  done
  echo "$own $web $net"
}

# One start: prints the milliseconds to a shown, loaded window and the processor milliseconds the
# program and its helper processes had used by then; leaves the process running when KEEP is set
# (its pid in $BENCH_WORK/kept.pid).
start_once() {
  local program="$1" out="$BENCH_WORK/out.$$"
  : >"$out"
  local t0
  t0=$(date +%s%N)
  GTK_MODULES="$BENCH_PROBE" VAXO_PROBE_MODE=bench VAXO_PROBE_T0_NS="$t0" "$program" >"$out" 2>/dev/null &
  local pid=$!
  for _ in $(seq 1 3000); do
    grep -q "^PROBE-SHOWN" "$out" && break
    sleep 0.01
  done
  local used roles
  used=$(ticks "$pid")
  roles=$(ticks_by_role "$pid")
  awk -v t="$used" -v r="$roles" -v hz="$hz" \
    '/^PROBE-SHOWN/ {split(r, p, " "); print $2, 1000 * t / hz, 1000 * p[1] / hz, 1000 * p[2] / hz, 1000 * p[3] / hz}' "$out"
  if [ -n "${KEEP:-}" ]; then
    echo "$pid" >"$BENCH_WORK/kept.pid"
  else
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
}

median() { cut -d' ' -f"${1:-1}" | sort -n | awk '{a[NR]=$1} END {if (NR%2) print a[(NR+1)/2]; else printf "%.1f\n", (a[NR/2]+a[NR/2+1])/2}'; }

# One warm-up start of each, then alternating runs.
start_once "$BENCH_APP" >/dev/null
start_once "$BENCH_BLANK" >/dev/null
: >"$BENCH_WORK/app.times"
: >"$BENCH_WORK/blank.times"
: >"$BENCH_WORK/floor.times"
start_once "$BENCH_FLOOR" >/dev/null
for _ in $(seq 1 "$BENCH_RUNS"); do
  start_once "$BENCH_APP" >>"$BENCH_WORK/app.times"
  start_once "$BENCH_BLANK" >>"$BENCH_WORK/blank.times"
  start_once "$BENCH_FLOOR" >>"$BENCH_WORK/floor.times"
done
app_ms=$(median 1 <"$BENCH_WORK/app.times")
blank_ms=$(median 1 <"$BENCH_WORK/blank.times")
app_cpu=$(median 2 <"$BENCH_WORK/app.times")
blank_cpu=$(median 2 <"$BENCH_WORK/blank.times")
echo "start-up to a shown, loaded window (median of $BENCH_RUNS runs; load average $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores)"
echo "  application:        $app_ms ms   (runs: $(cut -d' ' -f1 "$BENCH_WORK/app.times" | tr '\n' ' '))"
echo "  blank WebKitGTK:    $blank_ms ms   (runs: $(cut -d' ' -f1 "$BENCH_WORK/blank.times" | tr '\n' ' '))"
awk -v a="$app_ms" -v b="$blank_ms" 'BEGIN {printf "  ratio:              %.2f (target at most 1.2)\n", a / b}'
# Processor time up to the same moment, all processes of each program together: other work on the
# machine stretches wall time far more than it changes this.
echo "  processor time:     application $app_cpu ms (runs: $(cut -d' ' -f2 "$BENCH_WORK/app.times" | tr '\n' ' ')), blank WebKitGTK $blank_cpu ms (runs: $(cut -d' ' -f2 "$BENCH_WORK/blank.times" | tr '\n' ' '))"
awk -v a="$app_cpu" -v b="$blank_cpu" 'BEGIN {printf "  ratio:              %.2f (same target)\n", a / b}'
# The ratio of each interleaved pair of runs: its quartiles show whether the gap to the target is
# larger than the noise of a busy machine (a clock tick is 10 ms of each process).
paste -d' ' <(cut -d' ' -f2 "$BENCH_WORK/app.times") <(cut -d' ' -f2 "$BENCH_WORK/blank.times") |
  awk '$2 > 0 {print $1 / $2}' | sort -n |
  awk '{r[NR]=$1} END {if (NR == 0) exit;
       printf "  per-round processor ratio: median %.2f, quartiles %.2f-%.2f, range %.2f-%.2f (%d rounds)\n",
              (r[int((NR+1)/2)] + r[int(NR/2)+1]) / 2, r[int((NR+3)/4)], r[int((3*NR+1)/4)], r[1], r[NR], NR}'
# Where the gap lies: the same processor time of a window with the least machinery the page
# stands on (its own scheme, a start script, a replying message handler, the same renderer) and a
# page of one line. The application beyond it is its own page's work.
floor_cpu=$(median 2 <"$BENCH_WORK/floor.times")
echo "  least app-page window: $floor_cpu ms processor time (runs: $(cut -d' ' -f2 "$BENCH_WORK/floor.times" | tr '\n' ' '))"
awk -v f="$floor_cpu" -v b="$blank_cpu" -v a="$app_cpu" \
  'BEGIN {printf "  ratios: least app-page window / blank %.2f, application / least app-page window %.2f\n", f / b, a / f}'
# The same medians by process, to say which of them carries the gap.
by_role() { echo "own $(median 3 <"$1") ms, web $(median 4 <"$1") ms, network $(median 5 <"$1") ms"; }
echo "  by process (medians): application $(by_role "$BENCH_WORK/app.times")"
echo "                        least app-page window $(by_role "$BENCH_WORK/floor.times")"
echo "                        blank WebKitGTK $(by_role "$BENCH_WORK/blank.times")"
[ -n "${BENCH_SKIP_IDLE:-}" ] && exit 0

# Idle CPU of a running program and every process below it, over 10 s after it settled.
idle_percent() {
  KEEP=1 start_once "$1" >/dev/null
  local pid before after
  pid=$(cat "$BENCH_WORK/kept.pid")
  sleep 5
  before=$(ticks "$pid")
  sleep 10
  after=$(ticks "$pid")
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  awk -v t=$((after - before)) -v hz="$hz" 'BEGIN {printf "%.2f", 100 * t / hz / 10}'
}
app_idle=$(idle_percent "$BENCH_APP")
blank_idle=$(idle_percent "$BENCH_BLANK")
echo "idle CPU over 10 s: application $app_idle% of one core (target below 0.5%), blank WebKitGTK $blank_idle%"
