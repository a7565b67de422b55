#!/usr/bin/env bash
# The views and layers of pakmap against today's day map, processor time at -j 1, medians of
# ROUNDS rounds (default 3) in one run on a converted world of 16 full regions:
#   relief        the single PNG with relief / the same without (--no-relief): at most 1.10
#   each layer    --tiles --layers L / --tiles --layers day, for night, caves and lit-caves:
#                 at most 1.3 each
#   nothing new   a re-run of all four layers into the same folder / their first full draw:
#                 at most 0.10
#   column data   the bytes of the day layer's column data (the top block under the page's
#                 pointer) beside the bytes of its tiles; with BEFORE, the day layer's full
#                 draw against that of BEFORE's pakmap (the cost of the column data, when
#                 BEFORE was built from the commit before it)
# Every PNG made goes through the strict reader (bench/strict_png).
#
#   bench/views.sh [BUILD_DIR]        (BUILD_DIR defaults to build-bench)
#
# WORLD names a converted world's folder of packs to copy instead of generating one;
# BENCH_WORK where the world goes; BEFORE the build folder of another version of pakmap.
# Exits 1 when a target is missed.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build-bench}
rounds=${ROUNDS:-3}
cores=$(nproc)

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DREGION2PAK_BENCH=ON \
    -DREGION2PAK_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(( cores < 8 ? cores : 8 ))" --target region2pak genworld pakmap \
    strict_png >/dev/null

. bench/work_dir.sh
bench_work_dir views-bench
world=$work/map16
pack_world "$world" 16 "$build"

rm -f "$work"/*.times
record() { # record NAME COMMAND...: appends the command's processor time to NAME.times
    local name=$1
    shift
    cpu_seconds "$@" >>"$work/$name.times"
}
median() { sort -g "$work/$1.times" | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
within() { awk -v a="$1" -v b="$2" -v r="$3" 'BEGIN { print (a <= r * b) ? 1 : 0 }'; }

for _ in $(seq "$rounds"); do
    record flat "$build/pakmap" -j 1 --no-relief -o "$work/flat.png" "$world/world"
    record relief "$build/pakmap" -j 1 -o "$work/relief.png" "$world/world"
    for layer in day night caves lit-caves; do
        rm -rf "$work/$layer"
        record "$layer" "$build/pakmap" -j 1 --tiles "$work/$layer" --layers "$layer" "$world/world"
    done
    if [ -n "${BEFORE:-}" ]; then
        rm -rf "$work/before"
        record before "$BEFORE/pakmap" -j 1 --tiles "$work/before" "$world/world"
    fi
    rm -rf "$work/all"
    record all "$build/pakmap" -j 1 --tiles "$work/all" --layers day,night,caves,lit-caves \
        "$world/world"
    record again "$build/pakmap" -j 1 --tiles "$work/all" --layers day,night,caves,lit-caves \
        "$world/world"
done

missed=0
verdict "every picture and tile passes the strict PNG reader" \
    "$(find "$work/all" -path "$work/all/leaflet" -prune -o -name '*.png' -print0 |
        xargs -0 "$build/bench/strict_png" "$work/flat.png" "$work/relief.png" >&2 && echo 1 || echo 0)"
echo "==== pakmap views on $(ls "$world"/world/*.pak | wc -l) packs, medians of $rounds rounds, processor time at -j 1 ===="
flat=$(median flat) relief=$(median relief) day=$(median day)
verdict "relief / no relief, single PNG: $(ratio "$relief" "$flat") ($relief / $flat s; at most 1.10)" \
    "$(within "$relief" "$flat" 1.10)"
for layer in night caves lit-caves; do
    time=$(median "$layer")
    verdict "$layer layer / day layer: $(ratio "$time" "$day") ($time / $day s; at most 1.3)" \
        "$(within "$time" "$day" 1.3)"
done
bytes() { # bytes DIR SUFFIX: the bytes of the files below DIR's zoom folders ending in SUFFIX
    find "$1" -path "$1/[0-9]*" -name "*$2" -print0 | xargs -0 cat | wc -c
}
columns=$(bytes "$work/day" .js) pictures=$(bytes "$work/day" .png)
echo "column data: $columns bytes beside $pictures bytes of day tiles ($(ratio "$columns" "$pictures"))"
if [ -n "${BEFORE:-}" ]; then
    before=$(median before)
    echo "day layer with column data / $BEFORE's day layer: $(ratio "$day" "$before") ($day / $before s)"
fi
all=$(median all) again=$(median again)
verdict "re-run with nothing changed / full draw, four layers: $(ratio "$again" "$all") ($again / $all s; at most 0.10)" \
    "$(within "$again" "$all" 0.10)"
exit "$missed"
