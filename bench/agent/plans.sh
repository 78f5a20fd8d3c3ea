#!/usr/bin/env bash
# Plans and submissions per operation through the agent runtime's request path, beside a bare
# SQLite INSERT and a bare small write with fdatasync per operation measured in the same run
# (medians and p99s), and the agent database's size afterwards (target: under 1 ms per plan and
# per submission, the engine excluded). Run on the temporary directory's disk (TMPDIR, default
# /tmp), where every synced commit waits for the disk's sync and the p99s are one such sync, and on
# memory (/dev/shm), where what is left is the host's own work.
#   bench/agent/plans.sh [BUILD_DIR] [COUNT]        (defaults: build, 1000)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
source bench/lib/stats.sh
count=${2:-1000}
# A smoke run: 20 of each, on the temporary directory's disk only.
bench_smoke && count=${2:-20}
bench_build "$build" --target plans_bench -j4
# The runtime keeps its pairing folder beside the agent socket, under TMPDIR: in a scratch folder
# of this run's own, on the same disk, removed at the end.
work=$(scratch_folder plans-bench)
trap 'rm -rf "$work"' EXIT
export TMPDIR="$work"
echo "load average: $(load_average)"
"$build/bench/agent/plans_bench" "$count" "$work"
if [ -d /dev/shm ] && ! bench_smoke; then
  echo
  "$build/bench/agent/plans_bench" "$count" /dev/shm
fi
