#!/usr/bin/env bash
# pakcheck --against beside the conversion it checks, on one generated world of 16 full
# regions: alternating runs, the median processor time (user + system) of each at -j 1, and
# wall-clock time of each at -j 4; then, after region2pak --keep-rest, the check with the side
# files beside the packs against the check without them.
#
#   bench/against.sh [BUILD_DIR]        (BUILD_DIR defaults to build-bench)
#
# ROUNDS (default 5) sets the rounds, BENCH_WORK where the world goes (default a new temporary
# directory, removed at the end; a world already there is reused). Exits 1 when the check takes
# more than 0.15 of the conversion's processor time, or does not verify the packs.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build-bench}
rounds=${ROUNDS:-5}

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DREGION2PAK_BENCH=ON \
    -DREGION2PAK_TESTS=OFF >/dev/null
cmake --build "$build" -j8 --target region2pak genworld pakcheck >/dev/null
build=$(cd "$build" && pwd)

. bench/work_dir.sh
bench_work_dir region2pak-bench
world=$work/full16
if [ ! -d "$world/region" ]; then
    "$build/genworld" --out "$world" --regions 16 --chunks 1024 >/dev/null
fi

against() { (cd "$world" && "$build/pakcheck" --against region "$@" world/*.pak); }
# Without side files the check ends in 3: region/ still holds the rest of every chunk.
against_without_rest() { against "$@" || [ "$?" = 3 ]; }

rm -f "$world"/world/*.rest
for file in convert.cpu against.cpu convert.wall against.wall rest.cpu; do : >"$work/$file"; done
missed=0
for ((round = 1; round <= rounds; round++)); do
    (cd "$world" && cpu_seconds "$build/region2pak" -j 1) >>"$work/convert.cpu"
    cpu_seconds against_without_rest -j 1 >>"$work/against.cpu"
    (cd "$world" && wall_seconds "$build/region2pak" -j 4) >>"$work/convert.wall"
    wall_seconds against_without_rest -j 4 >>"$work/against.wall"
    echo "round $round: processor time at -j 1: convert $(tail -n 1 "$work/convert.cpu") s," \
        "against $(tail -n 1 "$work/against.cpu") s; wall clock at -j 4: convert" \
        "$(tail -n 1 "$work/convert.wall") s, against $(tail -n 1 "$work/against.wall") s"
done
# Right after a conversion every pack verifies (a generated world leaves nothing out).
status=0
against -j 4 >"$work/against.out" || status=$?
if [ "$status" != 3 ]; then
    cat "$work/against.out"
    echo "MISSED: the packs did not verify against region/ (exit $status, not 3)"
    missed=1
fi
(cd "$world" && "$build/region2pak" --keep-rest -j 4 >/dev/null 2>&1)
for ((round = 1; round <= rounds; round++)); do
    cpu_seconds against -j 1 >>"$work/rest.cpu"
    echo "round $round: processor time at -j 1 with side files: against $(tail -n 1 "$work/rest.cpu") s"
done
if ! against -j 4 >"$work/against.out" || ! grep -q '^safe to delete region/' "$work/against.out"; then
    cat "$work/against.out"
    echo "MISSED: the packs and side files did not verify against region/"
    missed=1
fi
rm -f "$world"/world/*.rest
ratio() { awk -v a="$(median_of <"$work/$1")" -v b="$(median_of <"$work/$2")" 'BEGIN { printf "%.3f", a / b }'; }
cpu_ratio=$(ratio against.cpu convert.cpu)
wall_ratio=$(ratio against.wall convert.wall)
echo "summary convert_cpu_s=$(median_of <"$work/convert.cpu") against_cpu_s=$(median_of <"$work/against.cpu")" \
    "ratio=$cpu_ratio; convert_wall_j4_s=$(median_of <"$work/convert.wall")" \
    "against_wall_j4_s=$(median_of <"$work/against.wall") ratio=$wall_ratio"
verdict "processor time pakcheck --against / region2pak at -j 1 on 16 full regions: $cpu_ratio (at most 0.15)" \
    "$(awk -v r="$cpu_ratio" 'BEGIN { print (r <= 0.15) ? 1 : 0 }')"
echo "wall clock pakcheck --against / region2pak at -j 4: $wall_ratio"
echo "processor time pakcheck --against with side files / without at -j 1: $(ratio rest.cpu against.cpu)" \
    "($(median_of <"$work/rest.cpu") / $(median_of <"$work/against.cpu") s)"
exit "$missed"
