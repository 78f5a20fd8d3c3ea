#!/usr/bin/env bash
# Runs the agent interface's fuzz targets (envelope reader, line framer) for longer than the
# tests do: ${SECONDS_EACH:-600} seconds each, on a scratch copy of the seed corpus.
#   bench/agent/fuzz.sh [BUILD_DIR]        (default: build; its scratch folder under TMPDIR)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
source bench/lib/stats.sh
if bench_smoke; then : "${SECONDS_EACH:=2}"; fi
bench_build "$build" --target agent_fuzz_targets -j4
usable_processors
work=$(scratch_folder agent-fuzz)
trap 'rm -rf "$work"' EXIT
for name in envelope framer; do
  mkdir -p "$work/$name"
  echo "== $name: ${SECONDS_EACH:-600} s"
  "$build/tests/fuzz/clang/${name}_fuzz" -max_total_time="${SECONDS_EACH:-600}" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$(realpath "$build")/tests/fuzz/crash-$name-" "$work/$name" "tests/fuzz/corpus/$name"
done
