#!/usr/bin/env bash
# Wall-clock speedup of region2pak -j N against -j 1 on 64 generated full regions (65536
# chunks), for N = 1, 2, 4, 8 and one per core. Every run's standard output must equal that of
# -j 1 apart from the time figures. Target: a speedup of at least 0.8 x N up to the core count.
#
#   bench/jobs.sh [BUILD_DIR]        (BUILD_DIR defaults to build-bench)
#
# BENCH_WORK sets where the world goes (default a new temporary directory, removed at the
# end). Exits 1 when a target is missed or an output differs.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build-bench}
if [ ! -x "$build/region2pak" ] || [ ! -x "$build/genworld" ]; then
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DREGION2PAK_TESTS=OFF >/dev/null
fi
cmake --build "$build" -j"$(nproc)" --target region2pak genworld >/dev/null
converter=$(realpath "$build/region2pak")

. bench/work_dir.sh
bench_work_dir region2pak-jobs
world=$work/jobs64
if [ ! -d "$world/region" ]; then
    "$build/genworld" --out "$world" --regions 64 --chunks 1024 >/dev/null
fi

cores=$(nproc)
jobs=$(printf '%s\n' 1 2 4 8 "$cores" | sort -n | uniq)
without_times() { sed -E 's/-?[0-9.]+(e[-+][0-9]+)? Seconds$/T Seconds/' "$1"; }

echo "==== region2pak -j N, 64 full regions, $cores cores, load $(cut -d' ' -f1-3 /proc/loadavg) ===="
printf '%6s %10s %9s %9s\n' jobs wall_s speedup target
missed=0
base=
for n in $jobs; do
    rm -f "$world"/world/*.pak
    start=$(date +%s.%N)
    (cd "$world" && "$converter" -q -j "$n" >"$work/out.$n")
    end=$(date +%s.%N)
    wall=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.2f", b - a }')
    base=${base:-$wall}
    speedup=$(awk -v a="$base" -v b="$wall" 'BEGIN { printf "%.2f", a / b }')
    target=$(awk -v n="$n" -v c="$cores" 'BEGIN { if (n <= c) printf "%.2f", 0.8 * n; else print "-" }')
    verdict=met
    if [ "$target" != "-" ] && awk -v s="$speedup" -v t="$target" 'BEGIN { exit !(s < t) }'; then
        verdict=MISSED
        missed=1
    fi
    if ! cmp -s <(without_times "$work/out.1") <(without_times "$work/out.$n"); then
        verdict="$verdict, OUTPUT DIFFERS"
        missed=1
    fi
    printf '%6s %10s %9s %9s  %s\n' "$n" "$wall" "$speedup" "$target" "$verdict"
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
exit "$missed"
