#!/usr/bin/env bash
# The region checker against the converter, side by side on one generated world of 16 full
# regions: alternating runs, the median processor time (user + system) of each.
#
#   bench/regioncheck.sh [BUILD_DIR]        (BUILD_DIR defaults to build-bench)
#
# ROUNDS (default 5) sets the rounds, BENCH_WORK where the world goes (default a new temporary
# directory, removed at the end; a world already there is reused). Exits 1 when the checker
# takes more than 0.3 of the converter's processor time.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build-bench}
rounds=${ROUNDS:-5}

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DREGION2PAK_BENCH=ON \
    -DREGION2PAK_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target region2pak genworld regioncheck >/dev/null
build=$(cd "$build" && pwd)

. bench/work_dir.sh
bench_work_dir region2pak-bench
world=$work/full16
if [ ! -d "$world/region" ]; then
    "$build/genworld" --out "$world" --regions 16 --chunks 1024 >/dev/null
fi

: >"$work/converter.times"
: >"$work/regioncheck.times"
for ((round = 1; round <= rounds; round++)); do
    (cd "$world" && cpu_seconds "$build/region2pak" -j 1) >>"$work/converter.times"
    # The checker finds nothing wrong in a generated world, so it exits 0.
    cpu_seconds "$build/regioncheck" -j 1 "$world/region" >>"$work/regioncheck.times"
    echo "round $round: converter $(tail -n 1 "$work/converter.times") s," \
        "regioncheck $(tail -n 1 "$work/regioncheck.times") s"
done
converter=$(median_of <"$work/converter.times")
checker=$(median_of <"$work/regioncheck.times")
ratio=$(awk -v c="$checker" -v r="$converter" 'BEGIN { printf "%.3f", c / r }')
echo "summary converter_s=$converter regioncheck_s=$checker ratio=$ratio"
if awk -v r="$ratio" 'BEGIN { exit !(r <= 0.3) }'; then
    echo "met:    processor time regioncheck/converter on 16 full regions: $ratio (at most 0.3)"
else
    echo "MISSED: processor time regioncheck/converter on 16 full regions: $ratio (at most 0.3)"
    exit 1
fi
