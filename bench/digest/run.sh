#!/usr/bin/env bash
# Artifact digest throughput beside the machine's own SHA-256 limit, measured in the same run:
#   (a) 1 GiB in 1024 files of 1 MiB (16 folders), in the page cache: the host's member digests
#       and artifact digest, beside `openssl speed -evp sha256` of one core times the usable
#       cores (target: ratio >= 0.7);
#   (b) one 1 GiB file: the host beside the same files read one by one on one thread, as the
#       host did before it spread the work (target: ratio >= 1.0, no slower).
# The median of ${ROUNDS:-5} rounds each, with the spread (lowest-highest); each round measures the
# host and then openssl (one core, then every usable core), so the host's rounds and the
# reference's are interleaved. The load average and the processors the run may use are printed
# with the figures, since other work on the machine takes cores from both the host and the
# reference.
#   bench/digest/run.sh [BUILD_DIR]     (default: build)
# Its 2 GiB scratch folder is made under TMPDIR (default /tmp) and removed at the end.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
source bench/lib/stats.sh
# 1024 files of 1 MiB and one file of 1 GiB, openssl speed for 2 s a block size; a smoke run takes
# files of 16 KiB and 1 s of the one block size read.
block_kib=1024 speed=(-seconds 2) size="1 GiB"
if bench_smoke; then : "${ROUNDS:=1}"; block_kib=16 speed=(-seconds 1 -bytes 16384) size="16 MiB"; fi
rounds=${ROUNDS:-5}

bench_build "$build" --target digest_bench -j4
bench_bin="$build/bench/digest/digest_bench"

work=$(scratch_folder digest-bench)
trap 'rm -rf "$work"' EXIT
python3 - "$work" "$block_kib" <<'PY'
import os, sys
root = sys.argv[1]
block = os.urandom(int(sys.argv[2]) << 10)
for d in range(16):
    os.makedirs(os.path.join(root, "tree", "%02d" % d))
    for f in range(64):
        i = d * 64 + f
        with open(os.path.join(root, "tree", "%02d" % d, "%02d.bin" % f), "wb") as out:
            out.write(block[i:] + block[:i])
with open(os.path.join(root, "one.bin"), "wb") as out:
    for i in range(1024):
        out.write(block[i:] + block[:i])
PY
cat "$work"/tree/*/* "$work/one.bin" >/dev/null  # into the page cache

cores=$(nproc)
# openssl speed prints k (1000 bytes) per second for 16384-byte blocks in its last column.
openssl_per_core() { openssl speed -evp sha256 "${speed[@]}" 2>/dev/null | awk '/^sha256/ {sub(/k$/, "", $NF); print $NF * 1000}'; }
openssl_all_cores() { openssl speed -evp sha256 "${speed[@]}" -multi "$cores" 2>/dev/null | awk '/^sha256/ {sub(/k$/, "", $NF); print $NF * 1000}'; }

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
tree_runs=() one_runs=() seq_runs=() core_runs=() multi_runs=() tree_cpu=() one_cpu=() seq_cpu=()
for _ in $(seq 1 "$rounds"); do
  read -r s _ _ c < <("$bench_bin" members "$work/tree"); tree_runs+=("$s"); tree_cpu+=("$c")
  core_runs+=("$(openssl_per_core)")
  read -r s _ _ c < <("$bench_bin" members "$work/one.bin"); one_runs+=("$s"); one_cpu+=("$c")
  read -r s _ _ c < <("$bench_bin" one-by-one "$work/one.bin"); seq_runs+=("$s"); seq_cpu+=("$c")
  multi_runs+=("$(openssl_all_cores)")
done
tree=$(median_of "${tree_runs[@]}")
one=$(median_of "${one_runs[@]}")
seq=$(median_of "${seq_runs[@]}")
tree_c=$(median_of "${tree_cpu[@]}")
one_c=$(median_of "${one_cpu[@]}")
seq_c=$(median_of "${seq_cpu[@]}")
per_core=$(median_of "${core_runs[@]}")
all_cores=$(median_of "${multi_runs[@]}")
gib=$((block_kib * 1024 * 1024))

echo "load average before: $load_before, after: $(load_average)"
echo "spread of the rounds (s): host tree $(spread_of "${tree_runs[@]}"), host one file $(spread_of "${one_runs[@]}"), one file at a time $(spread_of "${seq_runs[@]}"); openssl per core (B/s) $(spread_of "${core_runs[@]}"), on every core (B/s) $(spread_of "${multi_runs[@]}")"
awk -v t="$tree" -v c="$per_core" -v n="$cores" -v m="$all_cores" -v b="$gib" -v size="$size" 'BEGIN {
  host = b / t / 1e9; ref = c * n / 1e9
  printf "%s in 1024 files: host %.3f s = %.2f GB/s; openssl speed %.2f GB/s per core x %d cores = %.2f GB/s; ratio %.2f (target >= 0.7)\n", size, t, host, c / 1e9, n, ref, host / ref
  printf "  (openssl speed -multi %d on this machine now: %.2f GB/s, ratio %.2f)\n", n, m / 1e9, host / (m / 1e9)
}'
# Processor time, which other work on the machine disturbs far less than wall time: the host's
# bytes per processor-second beside openssl's one core, and how many threads were busy on average.
awk -v t="$tree" -v tc="$tree_c" -v c="$per_core" -v b="$gib" 'BEGIN {
  printf "  processor time: host %.3f s = %.2f GB per processor-second, ratio %.2f to openssl'"'"'s one core; %.1f threads busy on average\n", tc, b / tc / 1e9, b / tc / c, tc / t
}'
awk -v o="$one" -v s="$seq" -v b="$gib" -v size="$size" 'BEGIN {
  printf "one %s file: host %.3f s = %.2f GB/s; one file at a time on one thread %.3f s; ratio %.2f (target >= 1.0)\n", size, o, b / o / 1e9, s, s / o
}'
awk -v o="$one_c" -v s="$seq_c" 'BEGIN {
  printf "  processor time: host %.3f s, one file at a time %.3f s; ratio %.2f\n", o, s, s / o
}'
