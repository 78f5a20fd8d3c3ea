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
source bench/lib/stats.sh
# A smoke run: 2 jobs, 1 agent, 2 rounds.
sizes=(24 4 60)
bench_smoke && sizes=(2 1 2)
bench_build "$build" --target replay_bench -j2
echo "$(usable_processors)"
"$build/bench/agent/replay_bench" "${2:-${sizes[0]}}" "${3:-${sizes[1]}}" "${4:-${sizes[2]}}" "${TMPDIR:-/tmp}"
