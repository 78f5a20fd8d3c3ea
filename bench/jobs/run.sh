#!/usr/bin/env bash
# The job road's figures:
#   (a) artifact digest throughput of the host (which hashes on every core) beside `openssl dgst
#       -sha256` run on every core over the same 1 GiB directory (ratio = host throughput /
#       openssl throughput; target >= 0.8);
#   (b) on the C++ fake engine that exits at once: the median time from submit to ready, one job
#       at a time (target <= 10 ms), beside the median run of the engine alone, one at a time from
#       a plain loop (their rounds interleaved); jobs per second for 200 jobs with 8 in flight (target >= 500)
#       and the host's processor time per job (target <= 2 ms); beside the jobs figure, the same
#       engine run 200 times, 8 at a time, straight from a plain loop (the most the host could reach:
#       ratio = jobs per second / engine runs per second); beside the processor time, the least
#       system work of a run from a plain loop (two folders, the request file, the engine started
#       and reaped, its result read, and the synced commits a sound host must make: one for each
#       run accepted, one for the ends of the runs reaped together; the argument is at floor_work
#       in jobs_bench.cpp), 8 at a time;
#       the host's processor time per job with one job in flight as well; this machine's cost of
#       one system call, of one hand-over to a waiting thread, and of the engine's own run one and
#       eight at a time; where a target is missed, the reason in this run's own figures;
#   (c) the time from a cancel to the end of its running engine (target <= 10 ms);
#   (d) under strace, the system calls per job of the host's own threads (the engines left out)
#       over one batch of 200 jobs 8 in flight, beside the same count for the plain loop's runs,
#       with the commonest calls of each, the disk syncs (fsync, fdatasync) per job of each, and
#       the pages each wrote to its store's write-ahead log per job (skipped where strace is
#       missing); beside (b), the store commits per job of each (synced and lazy).
# Every figure is the median of its rounds, printed with its spread (lowest-highest), the load
# average and the processors the run may use.
#   bench/jobs/run.sh [BUILD_DIR]     (default: build; SKIP_DIGEST=1 leaves out (a) and its 1 GiB)
# Its scratch folder, removed at the end, is made under TMPDIR (default /tmp).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}

source bench/lib/stats.sh
bench_build "$build" --target jobs_bench vaxo_fake_engine -j4
bench_bin="$build/bench/jobs/jobs_bench"
fake_engine="$build/tests/fake_engine/vaxo_fake_engine"
# The sizes: batches of 200 jobs, 5 rounds, 20 runs a round one at a time, 1 GiB to digest (16
# folders of 64 files of 1 MiB); a smoke run takes a sliver of each.
batch=200 rounds=5 singles=20 folders=16 files=64 file_kib=1024 tree_size="1 GiB"
if bench_smoke; then batch=16 rounds=1 singles=3 folders=2 files=4 file_kib=64 tree_size="512 KiB"; fi
work=$(scratch_folder jobs-bench)
trap 'rm -rf "$work"' EXIT
# The driver's own scratch folders go into this run's folder, so a run removes only its own.
export TMPDIR="$work/tmp"
mkdir -p "$work/tree" "$TMPDIR"
# 1 GiB: 1024 files of 1 MiB in 16 folders.
if [[ "${SKIP_DIGEST:-0}" != 1 ]]; then
for d in $(seq -w 0 $((folders - 1))); do
  mkdir -p "$work/tree/$d"
  for f in $(seq -w 0 $((files - 1))); do
    head -c $((file_kib * 1024)) /dev/urandom > "$work/tree/$d/$f.bin"
  done
done

# The host hashes on every core, so the reference does too: openssl over the same files, one
# process a core, each given an equal share of them.
cores=$(nproc)
host_runs=() ; ref_runs=()
for round in $(seq "$rounds"); do
  host_runs+=("$("$bench_bin" digest "$work/tree" | cut -d' ' -f1)")
  start=$(date +%s.%N)
  find "$work/tree" -type f -print0 | xargs -0 -P"$cores" -n $(( (folders * files + cores - 1) / cores )) openssl dgst -sha256 > /dev/null
  end=$(date +%s.%N)
  ref_runs+=("$(echo "$end - $start" | bc -l)")
done
host=$(median_of "${host_runs[@]}")
ref=$(median_of "${ref_runs[@]}")
printf 'digest of %s: host %.3f s (%s), openssl dgst on %d cores %.3f s (%s), throughput ratio %.2f (target >= 0.8)\n' "$tree_size" \
  "$host" "$(spread_of "${host_runs[@]}")" "$cores" "$ref" "$(spread_of "${ref_runs[@]}")" "$(echo "$ref / $host" | bc -l)"
fi

echo "load average: $(load_average)"
# Submit to ready one job at a time beside the engine alone one at a time: five rounds of each,
# interleaved, medians beside medians.
latencies=() ; worsts=() ; one_runs=() ; one_engine_cpus=()
for round in $(seq "$rounds"); do
  read -r median_ms worst_ms < <(FAKE_ENGINE_OUTPUT=file "$bench_bin" latency "$fake_engine" "$singles")
  latencies+=("$median_ms") ; worsts+=("$worst_ms")
  read -r _ _ engine_cpu run_ms < <(FAKE_ENGINE_OUTPUT=file "$bench_bin" engines "$fake_engine" "$singles" 1)
  one_runs+=("$run_ms") ; one_engine_cpus+=("$(echo "$engine_cpu * 1000 / $singles" | bc -l)")
done
median_ms=$(median_of "${latencies[@]}")
one_ms=$(median_of "${one_runs[@]}")
one_engine_ms=$(median_of "${one_engine_cpus[@]}")
printf 'submit to ready, one job at a time: median %.2f ms (rounds %s, largest %.2f ms); target <= 10 ms: ratio %.2f\n' \
  "$median_ms" "$(spread_of "${latencies[@]}")" "$(printf '%s\n' "${worsts[@]}" | sort -g | tail -n 1)" "$(echo "$median_ms / 10" | bc -l)"
printf '  the engine alone, one run at a time from a plain loop: median %.2f ms a run (rounds %s); the host'"'"'s part of the median: %.2f ms\n' \
  "$one_ms" "$(spread_of "${one_runs[@]}")" "$(echo "$median_ms - $one_ms" | bc -l)"
# Five rounds of each, interleaved; each figure is the median of its rounds.
job_secs=() ; job_cpus=() ; readies=() ; alones=() ; alone_cpus=() ; alone_engine_cpus=() ; floor_cpus=()
single_cpus=() ; synced_commits=() ; lazy_commits=() ; floor_commits=()
for round in $(seq "$rounds"); do
  read -r seconds cpu ready synced lazy < <(FAKE_ENGINE_OUTPUT=file "$bench_bin" jobs "$fake_engine" "$batch" 8)
  job_secs+=("$seconds") ; job_cpus+=("$cpu") ; readies+=("$ready") ; synced_commits+=("$synced") ; lazy_commits+=("$lazy")
  read -r _ single_cpu _ < <(FAKE_ENGINE_OUTPUT=file "$bench_bin" jobs "$fake_engine" "$batch" 1)
  single_cpus+=("$single_cpu")
  read -r alone_s alone_c alone_e _ < <(FAKE_ENGINE_OUTPUT=file "$bench_bin" engines "$fake_engine" "$batch" 8)
  alones+=("$alone_s") ; alone_cpus+=("$alone_c") ; alone_engine_cpus+=("$alone_e")
  read -r _ floor_cpu floor_commit_count < <(FAKE_ENGINE_OUTPUT=file "$bench_bin" floor "$fake_engine" "$batch" 8)
  floor_cpus+=("$floor_cpu") ; floor_commits+=("$floor_commit_count")
done
seconds=$(median_of "${job_secs[@]}")
cpu=$(median_of "${job_cpus[@]}")
alone=$(median_of "${alones[@]}")
alone_cpu=$(median_of "${alone_cpus[@]}")
alone_engine_cpu=$(median_of "${alone_engine_cpus[@]}")
single_cpu=$(median_of "${single_cpus[@]}")
floor_cpu=$(median_of "${floor_cpus[@]}")
ready=$(printf '%s\n' "${readies[@]}" | sort -n | head -n 1)
rate=$(echo "$batch / $seconds" | bc -l)
alone_rate=$(echo "$batch / $alone" | bc -l)
per_job=$(echo "$cpu * 1000 / $batch" | bc -l)
printf 'jobs: at least %d of %d ready in each round; median of %d rounds %.2f s (%s) = %.1f jobs/s (8 in flight); target >= 500: ratio %.2f\n' \
  "$ready" "$batch" "$rounds" "$seconds" "$(spread_of "${job_secs[@]}")" "$rate" "$(echo "$rate / 500" | bc -l)"
printf 'the engine alone, %d runs 8 at a time from a plain loop: %.1f runs/s; jobs beside it: ratio %.2f\n' \
  "$batch" "$alone_rate" "$(echo "$rate / $alone_rate" | bc -l)"
floor_per_job=$(echo "$floor_cpu * 1000 / $batch" | bc -l)
single_per_job=$(echo "$single_cpu * 1000 / $batch" | bc -l)
printf 'host processor time per job: %.2f ms (8 in flight; rounds %s s for %d jobs); target <= 2 ms: ratio %.2f\n' "$per_job" "$(spread_of "${job_cpus[@]}")" "$batch" "$(echo "$per_job / 2" | bc -l)"
printf '  one job in flight: %.2f ms (rounds %s s for %d jobs); target <= 2 ms: ratio %.2f\n' "$single_per_job" "$(spread_of "${single_cpus[@]}")" "$batch" "$(echo "$single_per_job / 2" | bc -l)"
printf 'the least system work of a run from a plain loop: %.2f ms of processor time; the host beside it: ratio %.2f\n' \
  "$floor_per_job" "$(echo "$per_job / $floor_per_job" | bc -l)"
printf 'store commits per job (8 in flight): host %.2f synced and %.2f lazy, the plain loop %.2f (synced)\n' \
  "$(echo "$(median_of "${synced_commits[@]}") / $batch" | bc -l)" "$(echo "$(median_of "${lazy_commits[@]}") / $batch" | bc -l)" \
  "$(echo "$(median_of "${floor_commits[@]}") / $batch" | bc -l)"
alone_per_run=$(echo "$alone_cpu * 1000 / $batch" | bc -l)
printf '  of which starting and reaping the engine alone, from a plain loop: %.2f ms\n' "$alone_per_run"
read -r call_us wake_us < <("$bench_bin" machine)
printf 'this machine: one system call %.2f us, one hand-over to a waiting thread %.2f us\n' "$call_us" "$wake_us"
alone_engine_ms=$(echo "$alone_engine_cpu * 1000 / $batch" | bc -l)
printf '  the engine'"'"'s own processor time a run: %.2f ms one at a time (%.1f runs/s), %.2f ms eight at a time (%.1f runs/s): ratio %.2f\n' \
  "$one_engine_ms" "$(echo "1000 / $one_ms" | bc -l)" "$alone_engine_ms" "$alone_rate" "$(echo "$alone_engine_ms / $one_engine_ms" | bc -l)"
# Where a target is missed, the reason in figures of this run.
if (( $(echo "$alone_rate < 500" | bc -l) )); then
  printf 'jobs/s not met: the engine alone starts and ends only %.1f times a second here, below 500\n' "$alone_rate"
fi
if (( $(echo "$per_job > 2" | bc -l) )); then
  if (( $(echo "$floor_per_job >= 2" | bc -l) )); then
    printf 'processor time per job not met: the least system work of a run alone takes %.2f ms here (the engine'"'"'s start and reaping alone %.2f), more than the 2 ms\n' \
      "$floor_per_job" "$alone_per_run"
  else
    printf 'processor time per job not met with 8 in flight: the least system work of a run takes %.2f of the 2 ms here (the engine'"'"'s start and reaping alone %.2f), leaving %.2f ms for the host'"'"'s own work (states, events, artifact rows, validation, digest), which takes %.2f ms\n' \
      "$floor_per_job" "$alone_per_run" "$(echo "2 - $floor_per_job" | bc -l)" "$(echo "$per_job - $floor_per_job" | bc -l)"
  fi
  printf '  one job at a time the host takes %.2f ms a job; 8 at a time this machine charges more for the same work: the engine'"'"'s own run costs %.2f times its processor time one at a time, for %.2f times the runs a second\n' \
    "$single_per_job" "$(echo "$alone_engine_ms / $one_engine_ms" | bc -l)" "$(echo "$alone_rate * $one_ms / 1000" | bc -l)"
fi
# System calls per job: one batch of each under strace (which slows both alike), the host's own
# threads only; the figures above are measured without it.
if command -v strace >/dev/null; then
  FAKE_ENGINE_OUTPUT=file strace -f -qq -y -o "$work/jobs.strace" "$bench_bin" jobs "$fake_engine" "$batch" 8 >/dev/null
  FAKE_ENGINE_OUTPUT=file strace -f -qq -y -o "$work/floor.strace" "$bench_bin" floor "$fake_engine" "$batch" 8 >/dev/null
  host_calls=$(bench/lib/host_calls.py "$work/jobs.strace" "$batch" 12)
  floor_calls=$(bench/lib/host_calls.py "$work/floor.strace" "$batch" 12)
  syncs() { bench/lib/host_calls.py "$1" "$batch" 1000 | awk '$1 == "fsync" || $1 == "fdatasync" {n += $2} END {printf "%.2f", n}'; }
  host_syncs=$(syncs "$work/jobs.strace")
  floor_syncs=$(syncs "$work/floor.strace")
  read -r host_wal_pages host_wal_writes host_file_pages < <(bench/lib/host_calls.py "$work/jobs.strace" "$batch" --store)
  read -r floor_wal_pages floor_wal_writes floor_file_pages < <(bench/lib/host_calls.py "$work/floor.strace" "$batch" --store)
  rm -f "$work/jobs.strace" "$work/floor.strace"
  printf 'system calls per job (host threads only, 8 in flight): host %s, the plain loop %s: ratio %.2f\n' \
    "$(head -n 1 <<<"$host_calls")" "$(head -n 1 <<<"$floor_calls")" \
    "$(echo "$(head -n 1 <<<"$host_calls") / $(head -n 1 <<<"$floor_calls")" | bc -l)"
  echo "  disk syncs (fsync, fdatasync) per job: host $host_syncs, the plain loop $floor_syncs"
  printf '  WAL page writes per job: host %s, the plain loop %s: ratio %.2f (all writes to the log, frame headers too: host %s, the plain loop %s; pages checkpoints wrote into the store: host %s, the plain loop %s)\n' \
    "$host_wal_pages" "$floor_wal_pages" "$(echo "$host_wal_pages / $floor_wal_pages" | bc -l)" "$host_wal_writes" "$floor_wal_writes" \
    "$host_file_pages" "$floor_file_pages"
  echo "  the host's commonest:"; tail -n +2 <<<"$host_calls"
  echo "  the plain loop's commonest:"; tail -n +2 <<<"$floor_calls"
else
  echo 'system calls per job: not counted (no strace here)'
fi
read -r cancel_ms cancel_worst < <(FAKE_ENGINE_SLEEP_MS=60000 "$bench_bin" cancel "$fake_engine" "$singles")
printf 'cancel to the engine'"'"'s end: median %.2f ms (largest %.2f ms); target <= 10 ms: ratio %.2f\n' \
  "$cancel_ms" "$cancel_worst" "$(echo "$cancel_ms / 10" | bc -l)"
echo "load average after: $(load_average)"
