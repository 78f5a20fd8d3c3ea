#!/usr/bin/env bash
# The window's preview of a ready result (served and read to its end) and its get_job latency
# while agents read the job event log back from its start, beside the same with no agent, the two
# interleaved round by round in one run after every job was read once (medians with the 10th and
# 90th percentiles and the worst, the ratio of the medians, the load average). The log holds jobs
# whose events carry 1 MiB of standard error each.
#   bench/agent/replay.sh [BUILD_DIR] [JOBS] [AGENTS] [ROUNDS]        (defaults: build, 24, 4, 60)
# Its scratch folder is made under TMPDIR (default /tmp) and removed at the end.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
cmake --build "$build" --target replay_bench -j2 >/dev/null
source bench/lib/stats.sh
echo "$(usable_processors)"
"$build/bench/agent/replay_bench" "${2:-24}" "${3:-4}" "${4:-60}" "${TMPDIR:-/tmp}"
