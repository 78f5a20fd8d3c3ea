#!/usr/bin/env bash
# The retention sweep beside the job road: a store with ARTIFACTS expired 3D Tiles results of
# FILES files each (default 30 x 4,000, 120,000 files); while the sweep removes them, one client
# submits a job and polls it three times, again and again; the longest submit and poll answer
# during the sweep, beside the same client for as long with no sweep. Each figure is the median of
# ROUNDS rounds (default 3) with its spread, and the load average.
#   bench/jobs/sweep.sh [BUILD_DIR]     (ARTIFACTS=30 FILES=4000 ROUNDS=3)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
source bench/lib/stats.sh
if bench_smoke; then : "${ARTIFACTS:=2}" "${FILES:=100}" "${ROUNDS:=1}"; fi
artifacts=${ARTIFACTS:-30}
files=${FILES:-4000}
rounds=${ROUNDS:-3}

bench_build "$build" --target store_bench vaxo_fake_engine -j4
bench_bin="$build/bench/jobs/store_bench"
fake_engine="$build/tests/fake_engine/vaxo_fake_engine"
# The bench's folders go under a scratch folder of this run's own, removed at the end.
TMPDIR=$(scratch_folder sweep-bench)
export TMPDIR
trap 'rm -rf "$TMPDIR"' EXIT

sweep_submit=() ; sweep_poll=() ; idle_submit=() ; idle_poll=() ; seconds=() ; submits=()
for round in $(seq "$rounds"); do
  read -r a b c d e f < <(FAKE_ENGINE_OUTPUT=file "$bench_bin" sweep "$fake_engine" "$artifacts" "$files")
  sweep_submit+=("$a") ; sweep_poll+=("$b") ; idle_submit+=("$c") ; idle_poll+=("$d") ; seconds+=("$e") ; submits+=("$f")
done
echo "load average: $(load_average)"
printf 'sweep of %d expired results of %d files: %.2f s (%s), %s submits meanwhile\n' "$artifacts" "$files" \
  "$(median_of "${seconds[@]}")" "$(spread_of "${seconds[@]}")" "$(median_of "${submits[@]}")"
printf 'longest submit answer: %.1f ms during the sweep (%s), %.1f ms with no sweep (%s)\n' \
  "$(median_of "${sweep_submit[@]}")" "$(spread_of "${sweep_submit[@]}")" \
  "$(median_of "${idle_submit[@]}")" "$(spread_of "${idle_submit[@]}")"
printf 'longest poll answer:   %.1f ms during the sweep (%s), %.1f ms with no sweep (%s)\n' \
  "$(median_of "${sweep_poll[@]}")" "$(spread_of "${sweep_poll[@]}")" \
  "$(median_of "${idle_poll[@]}")" "$(spread_of "${idle_poll[@]}")"
