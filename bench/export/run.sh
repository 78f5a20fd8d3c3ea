#!/usr/bin/env bash
# Export and preview throughput beside cp -r and cat on the same disk.
#   bench/export/run.sh [BUILD_DIR]        (default: build)
# Makes a 2 GiB 3D Tiles directory of 32,768 files of 64 KiB and a 2 GiB single file in a scratch
# folder under TMPDIR (default /tmp; it picks the disk), exports each with the export code and copies it with
# `cp -r`, alternating, and prints the median of ${ROUNDS:-3} rounds and the ratio export / cp
# (targets: the tree <= 0.5, since the export copies its files on every core; the single file
# <= 1.0). The export flushes what it wrote to disk before it answers, so each copy is timed
# together with the flush that makes it as durable: for the tree, `cp -r` and a `sync -f` of the
# file system (the export of a tree ends with one such flush itself); for the single file, `cp`
# and an fsync of that file and its folder (`sync FILE DIR`), which is all the export flushes.
# Figures are medians with the spread (lowest-highest) of the rounds. The tree is also exported, in
# the same rounds, as the application exports it: with the record it keeps for the next start (a
# mark of every entry the copy holds); that is printed beside the plain export.
# Then serves 1 GiB through the preview function and reads it with `cat` (target >= 0.8 of cat's
# throughput). Caches cannot be dropped here: the page cache is warm for both sides (the sources
# were just written and read once untimed), and every copy is synced before the next one starts.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
source bench/lib/stats.sh
# 2 GiB to export, 1 GiB to preview; a smoke run takes 4 MiB and 2 MiB.
mib=1024 half="1 GiB" whole="2 GiB"
if bench_smoke; then : "${ROUNDS:=1}"; mib=2 half="2 MiB" whole="4 MiB"; fi
rounds=${ROUNDS:-3}
file_kib=${FILE_KIB:-64}

bench_build "$build" --target export_bench -j4
bench_bin="$build/bench/export/export_bench"

work=$(scratch_folder export-bench)
trap 'rm -rf "$work"' EXIT

echo "preparing data in $work ..."
python3 - "$work/tiles" "$file_kib" "$mib" <<'PY'
import os, sys
root, kib = sys.argv[1], int(sys.argv[2])
total = 2 * int(sys.argv[3]) * 1024 * 1024
count = total // (kib * 1024)
block = os.urandom(kib * 1024)
os.makedirs(root)
with open(os.path.join(root, "tileset.json"), "w") as f:
    f.write('{"asset":{"version":"1.0"},"root":{}}')
for i in range(count):
    d = os.path.join(root, "tiles", "%03d" % (i % 256))
    if i < 256:
        os.makedirs(d)
    with open(os.path.join(d, "%06d.b3dm" % i), "wb") as f:
        f.write(block[i % 97:] + block[:i % 97])
print(f"tiles: {count} files of {kib} KiB in 256 folders")
PY
head -c $((2 * mib * 1024 * 1024)) /dev/urandom > "$work/model.glb"
head -c $((mib * 1024 * 1024)) "$work/model.glb" > "$work/preview.glb"
sync

seconds() { python3 -c 'import time; print(f"{time.monotonic():.6f}")'; }
time_of() {  # runs "$@", prints its wall time in seconds
    local start end
    start=$(seconds)
    "$@"
    end=$(seconds)
    python3 -c "print(f'{$end - $start:.3f}')"
}

compare_copy() {  # name source format reference-flush [recorded]
    local name=$1 source=$2 format=$3 flush=$4 cp_times=() export_times=() recorded_times=() export_flush
    local recorded=${5:-}
    # One untimed pass of each warms the caches and the allocator.
    cp -r "$source" "$work/warm-cp" && "$bench_bin" export "$source" "$work/warm-export" "$format"
    rm -rf "$work/warm-cp" "$work/warm-export"; sync
    for ((r = 0; r < rounds; r++)); do
        if [ "$flush" = file ]; then
            cp_times+=("$(time_of bash -c "cp '$source' '$work/cp-copy' && sync '$work/cp-copy' '$work'")")
            export_flush=true
        else
            cp_times+=("$(time_of bash -c "cp -r '$source' '$work/cp-copy' && sync -f '$work'")")
            export_flush="sync -f '$work'"
        fi
        rm -rf "$work/cp-copy"; sync
        export_times+=("$(time_of bash -c "'$bench_bin' export '$source' '$work/export-copy' '$format' && $export_flush")")
        rm -rf "$work/export-copy"; sync
        if [ -n "$recorded" ]; then
            recorded_times+=("$(time_of bash -c "'$bench_bin' export-recorded '$source' '$work/export-copy' '$format' '$work/records' && $export_flush")")
            rm -rf "$work/export-copy"; sync
        fi
    done
    local cp_median export_median
    cp_median=$(median_of "${cp_times[@]}")
    export_median=$(median_of "${export_times[@]}")
    local reference="cp -r+sync -f"
    [ "$flush" = file ] && reference="cp+fsync"
    printf '%-28s %s %7.3f s (%s)   export %7.3f s (%s)   ratio export/cp %.3f   (load %s)\n' \
        "$name" "$reference" "$cp_median" "$(spread_of "${cp_times[@]}")" "$export_median" \
        "$(spread_of "${export_times[@]}")" "$(python3 -c "print($export_median / $cp_median)")" "$(load_average)"
    if [ -n "$recorded" ]; then
        local recorded_median
        recorded_median=$(median_of "${recorded_times[@]}")
        printf '%-28s recorded export %7.3f s (%s)   ratio recorded/export %.3f   ratio recorded/cp %.3f\n' \
            "$name" "$recorded_median" "$(spread_of "${recorded_times[@]}")" \
            "$(python3 -c "print($recorded_median / $export_median)")" "$(python3 -c "print($recorded_median / $cp_median)")"
    fi
}

echo "page cache: warm for both cp and export (caches cannot be dropped here)"
echo "load average before: $(load_average) (the figures below are printed with the load after each)"
compare_copy "3dtiles, $((2 * mib * 1024 / file_kib)) x $file_kib KiB" "$work/tiles" 3dtiles filesystem recorded
compare_copy "glb, one $whole file" "$work/model.glb" glb file

compare_read() {  # name sink-command
    local name=$1 sink=$2 cat_times=() preview_times=()
    cat "$work/preview.glb" >/dev/null
    for ((r = 0; r < rounds; r++)); do
        cat_times+=("$(time_of bash -c "cat '$work/preview.glb' $sink")")
        preview_times+=("$(time_of bash -c "'$bench_bin' preview '$work/preview.glb' $sink")")
    done
    local cat_median preview_median
    cat_median=$(median_of "${cat_times[@]}")
    preview_median=$(median_of "${preview_times[@]}")
    printf '%-28s cat %7.3f s (%s)   preview %7.3f s (%s)   throughput vs cat %.2f   (load %s)\n' \
        "$name" "$cat_median" "$(spread_of "${cat_times[@]}")" "$preview_median" "$(spread_of "${preview_times[@]}")" \
        "$(python3 -c "print($cat_median / $preview_median)")" "$(load_average)"
}

compare_read "preview $half -> /dev/null" ">/dev/null"
compare_read "preview $half -> pipe" "| cat >/dev/null"
