# Shared figures of the benchmark scripts: every figure is the median of its runs, printed with
# the spread (lowest-highest) and the load average, so one lucky run cannot flatter a ratio.
#   source "$(dirname "$0")/../lib/stats.sh"

median_of() {  # numbers as arguments -> their median
    printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {if (NR % 2) print a[(NR+1)/2]; else printf "%.6f\n", (a[NR/2]+a[NR/2+1])/2}'
}

spread_of() {  # numbers as arguments -> "lowest-highest"
    printf '%s\n' "$@" | sort -g | awk 'NR==1 {lo=$1} {hi=$1} END {printf "%g-%g\n", lo, hi}'
}

# The processors this run may use (a `taskset` limit counts), not the machine's.
usable_processors() {
    echo "$(nproc) usable processors (affinity $(taskset -pc $$ | sed 's/.*: //'))"
}

load_average() {
    echo "$(cut -d' ' -f1-3 /proc/loadavg) on $(usable_processors)"
}

# A fresh scratch folder named after the bench, under TMPDIR (default /tmp).
scratch_folder() {  # NAME
    mktemp -d "${TMPDIR:-/tmp}/vaxo-$1.XXXXXX"
}

# BENCH_SMOKE=1: the bench at a tiny size, every step run once, its figures printed but worth
# nothing; the test command runs every bench so (bench/CMakeLists.txt), and a step that fails
# fails the run.
bench_smoke() {
    [ "${BENCH_SMOKE:-0}" != 0 ]
}

# Builds the bench's targets: cmake --build ARGS..., unless they are built already
# (BENCH_NO_BUILD=1: the test command's build made them, and no second build may run beside it).
bench_build() {  # BUILD_DIR --target ... [-jN]
    [ "${BENCH_NO_BUILD:-0}" != 0 ] || cmake --build "$@" >/dev/null
}
