#!/usr/bin/env bash
# The window's preview and get_job latency while agents read the job event log back from its
# start, beside the same with no agent, in one run (medians with the spread, and the load
# average). The log holds jobs whose events carry 1 MiB of standard error each.
#   bench/agent/replay.sh [BUILD_DIR] [JOBS] [AGENTS] [ROUNDS]        (defaults: build, 24, 4, 60)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
cmake --build "$build" --target replay_bench -j2 >/dev/null
"$build/bench/agent/replay_bench" "${2:-24}" "${3:-4}" "${4:-60}" "${TMPDIR:-/tmp}"
