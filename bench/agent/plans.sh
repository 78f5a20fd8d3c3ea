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
cmake --build "$build" --target plans_bench -j4 >/dev/null
source bench/lib/stats.sh
echo "load average: $(load_average)"
"$build/bench/agent/plans_bench" "${2:-1000}" "${TMPDIR:-/tmp}"
if [ -d /dev/shm ]; then
  echo
  "$build/bench/agent/plans_bench" "${2:-1000}" /dev/shm
fi
