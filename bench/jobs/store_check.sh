#!/usr/bin/env bash
# The integrity check the host runs over the job store at every open, on a store at its caps:
# JOBS ended jobs and EVENTS events (the event log keeps 5,000), each with STDERR_BYTES of engine
# standard error (a job keeps at most 1 MiB), an artifact and an export per job (30 of the
# artifacts 3D Tiles results of 4,000 members) and 5,000 audit rows. The check is timed with the
# file out of the page cache (cold) and in it (warm), medians of ROUNDS rounds, beside reading the
# file once with cat. At the caps (the default) the store takes about 10.6 GB and some minutes to
# build; JOBS=5000 EVENTS=5000 STDERR_BYTES=2048 makes a heavy but ordinary one.
#   bench/jobs/store_check.sh [BUILD_DIR]     (JOBS=5000 EVENTS=5000 STDERR_BYTES=1048576 ROUNDS=3)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
source bench/lib/stats.sh
if bench_smoke; then : "${JOBS:=10}" "${EVENTS:=10}" "${STDERR_BYTES:=2048}" "${ROUNDS:=1}"; fi
jobs=${JOBS:-5000}
events=${EVENTS:-5000}
stderr_bytes=${STDERR_BYTES:-1048576}
rounds=${ROUNDS:-3}
work=${BENCH_DIR:-}

bench_build "$build" --target store_bench -j4
bench_bin="$build/bench/jobs/store_bench"
if [ -n "$work" ]; then
  rm -rf "$work"
  mkdir -p "$work"
else
  work=$(scratch_folder store-check-bench)
fi
trap 'rm -rf "$work"' EXIT
store="$work/jobs.sqlite3"
bytes=$("$bench_bin" fill "$store" "$jobs" "$events" "$stderr_bytes")
read -r cold warm < <("$bench_bin" check "$store" "$rounds")
# The same bytes read in order, out of the page cache first.
python3 -c "import os,sys; fd=os.open(sys.argv[1], os.O_RDONLY); os.posix_fadvise(fd,0,0,os.POSIX_FADV_DONTNEED)" "$store"
start=$(date +%s.%N)
cat "$store" > /dev/null
end=$(date +%s.%N)
echo "load average: $(load_average)"
printf 'store of %d jobs and %d events with %d bytes of standard error each: %.2f GB\n' "$jobs" "$events" \
  "$stderr_bytes" "$(echo "$bytes / 1000000000" | bc -l)"
printf 'integrity check at open: %.2f s cold, %.2f s warm (medians of %d); cat of the file, cold: %.2f s\n' \
  "$cold" "$warm" "$rounds" "$(echo "$end - $start" | bc -l)"
