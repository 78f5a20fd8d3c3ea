#!/usr/bin/env bash
# The job road's figures:
#   (a) artifact digest throughput of the host beside sha256sum over the same 1 GiB directory
#       (ratio = host throughput / sha256sum throughput; target >= 0.8);
#   (b) jobs per second from submit to ready for 200 jobs on an engine that exits at once,
#       8 in flight, and the host's CPU time per job.
#   bench/jobs/run.sh [BUILD_DIR]     (default: build)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
work=${BENCH_DIR:-/tmp/vaxo-jobs-bench-data}

cmake --build "$build" --target jobs_bench vaxo_fake_engine -j4 >/dev/null
bench_bin="$build/bench/jobs/jobs_bench"
fake_engine="$build/tests/fake_engine/vaxo_fake_engine"

rm -rf "$work"
mkdir -p "$work/tree"
trap 'rm -rf "$work"' EXIT
# 1 GiB: 1024 files of 1 MiB in 16 folders.
for d in $(seq -w 0 15); do
  mkdir -p "$work/tree/$d"
  for f in $(seq -w 0 63); do
    head -c 1048576 /dev/urandom > "$work/tree/$d/$f.bin"
  done
done

best() { sort -n | head -n 1; }
host_runs=() ; sum_runs=()
for round in 1 2 3; do
  host_runs+=("$("$bench_bin" digest "$work/tree" | cut -d' ' -f1)")
  start=$(date +%s.%N)
  find "$work/tree" -type f -print0 | xargs -0 sha256sum > /dev/null
  end=$(date +%s.%N)
  sum_runs+=("$(echo "$end - $start" | bc -l)")
done
host=$(printf '%s\n' "${host_runs[@]}" | best)
sum=$(printf '%s\n' "${sum_runs[@]}" | best)
printf 'digest of 1 GiB: host %.3f s, sha256sum %.3f s, throughput ratio %.2f (target >= 0.8)\n' \
  "$host" "$sum" "$(echo "$sum / $host" | bc -l)"

read -r seconds cpu ready < <(FAKE_ENGINE_OUTPUT=file "$bench_bin" jobs "$fake_engine" 200 8)
printf 'jobs: %d of 200 ready in %.2f s = %.1f jobs/s (8 in flight); host CPU %.2f ms per job\n' \
  "$ready" "$seconds" "$(echo "200 / $seconds" | bc -l)" "$(echo "$cpu * 1000 / 200" | bc -l)"
