#!/usr/bin/env bash
# The agent socket's figures: round trips per second and p50/p99 latency of
# converter.capabilities.get with 1 and 16 concurrent clients, beside a plain Unix-socket server
# that answers each request line with the agent's own reply, measured in interleaved rounds of
# the same run (medians with the spread; target: p99 within 2x the reference's).
#   bench/agent/run.sh [BUILD_DIR]        (default: build; its scratch folder under TMPDIR)
# REQUESTS_1 and REQUESTS_16 set the requests per client (default 20000 and 4000; 0 skips that
# part). First it prints the user-space instructions per request line served in process
# (AGENT_BENCH_CALLS lines, default 20000), where the machine lets it count them.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
source bench/lib/stats.sh
if bench_smoke; then : "${REQUESTS_1:=200}" "${REQUESTS_16:=20}" "${AGENT_BENCH_CALLS:=200}"; export AGENT_BENCH_CALLS; fi
bench_build "$build" --target agent_bench vaxo-cli -j4
usable_processors
"$build/bench/agent/agent_bench" "$build/share/redovovaziviz-desktop/engine/vaxo-cli" \
  "${REQUESTS_1:-20000}" "${REQUESTS_16:-4000}"
