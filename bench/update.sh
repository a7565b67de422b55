#!/usr/bin/env bash
# What a resumed run costs: region2pak -u over a world whose packs are all up to date, against
# the full run that wrote them, on 16 generated full regions (16384 chunks), both at -j 1. The
# -u run reads each pack's record and head and entries, never a region file or a block.
# Target: the -u run takes at most 1 percent of the full run's wall clock time, and its summary
# counts every chunk of the world.
#
#   bench/update.sh [BUILD_DIR]        (BUILD_DIR defaults to build-bench)
#
# ROUNDS (default 5) sets the -u runs (the fastest counts), BENCH_WORK where the world goes
# (default a new temporary directory, removed at the end). Exits 1 when a target is missed.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build-bench}
rounds=${ROUNDS:-5}
if [ ! -x "$build/region2pak" ] || [ ! -x "$build/genworld" ]; then
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DREGION2PAK_TESTS=OFF >/dev/null
fi
cmake --build "$build" -j"$(( $(nproc) < 8 ? $(nproc) : 8 ))" --target region2pak genworld >/dev/null
converter=$(realpath "$build/region2pak")

. bench/work_dir.sh
bench_work_dir region2pak-update
world=$work/update16
if [ ! -d "$world/region" ]; then
    "$build/genworld" --out "$world" --regions 16 --chunks 1024 >/dev/null
fi

now() { date +%s.%N; }
seconds() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.4f", b - a }'; }

echo "==== region2pak -u over an up-to-date world, 16 full regions, load $(cut -d' ' -f1-3 /proc/loadavg) ===="
rm -f "$world"/world/*.pak
start=$(now)
(cd "$world" && "$converter" -j 1 >/dev/null 2>"$work/full.err")
full=$(seconds "$start" "$(now)")
best=
for _ in $(seq "$rounds"); do
    start=$(now)
    (cd "$world" && "$converter" -u -j 1 >/dev/null 2>"$work/update.err")
    took=$(seconds "$start" "$(now)")
    best=$(awk -v a="$took" -v b="${best:-$took}" 'BEGIN { print (a < b) ? a : b }')
done
ratio=$(awk -v u="$best" -v f="$full" 'BEGIN { printf "%.5f", u / f }')
printf '%-28s %10s s\n' "full run" "$full" "-u, all up to date (best)" "$best"
grep 'region files converted' "$work/full.err" "$work/update.err" | sed "s|$work/||"

missed=0
verdict "-u over an up-to-date world / full run, wall clock: $ratio (at most 0.01)" \
    "$(awk -v r="$ratio" 'BEGIN { print (r <= 0.01) ? 1 : 0 }')"
verdict "-u summary counts all 16384 chunks and every file as up to date" \
    "$(grep -q '0 region files converted, 0 failed, 16 up to date; 16384 chunks entered' \
        "$work/update.err" && echo 1 || echo 0)"
exit "$missed"
