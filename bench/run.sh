#!/usr/bin/env bash
# Side-by-side benchmark: the converter against the libdeflate and zlib floors on generated
# worlds, the converter's peak memory, how its time per chunk scales, and the NBT library
# benchmark.
#
#   bench/run.sh [BUILD_DIR]        (BUILD_DIR defaults to build-bench)
#
# ROUNDS (default 5) sets the rounds per world, BENCH_WORK where the worlds go (default a new
# temporary directory, removed at the end). Exits 1 when a target is missed.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build-bench}
rounds=${ROUNDS:-5}

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DREGION2PAK_BENCH=ON \
    -DREGION2PAK_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target region2pak genworld sidebyside nbt_bench >/dev/null

. bench/work_dir.sh
bench_work_dir region2pak-bench

# name regions chunks-per-region
worlds=(
    "full16 16 1024"
    "regions1 1 64"
    "regions64 64 64"
    "chunks16 1 16"
    "chunks1024 1 1024"
)
for world in "${worlds[@]}"; do
    read -r name regions chunks <<<"$world"
    if [ ! -d "$work/$name/region" ]; then
        "$build/genworld" --out "$work/$name" --regions "$regions" --chunks "$chunks" >/dev/null
    fi
done

# Prints the sidebyside report for a world and keeps its summary line in $work/NAME.summary.
measure() {
    "$build/bench/sidebyside" --world "$work/$1" --converter "$build/region2pak" \
        --rounds "$rounds" | tee "$work/$1.log"
    grep '^summary ' "$work/$1.log" >"$work/$1.summary"
}
value() { # value NAME KEY
    tr ' ' '\n' <"$work/$1.summary" | sed -n "s/^$2=//p"
}

missed=0
within() { # within A B FRACTION: 1 when A and B differ by at most FRACTION of B
    awk -v a="$1" -v b="$2" -v f="$3" 'BEGIN { d = (a - b) / b; if (d < 0) d = -d; print (d <= f) ? 1 : 0 }'
}

echo "==== NBT library: parse and serialize against inflate ===="
"$build/bench/nbt_bench" | tee "$work/nbt.log"

for world in "${worlds[@]}"; do
    read -r name _ <<<"$world"
    echo "==== $name ===="
    measure "$name"
done

echo "==== results ===="
ratio=$(value full16 ratio)
peak=$(value full16 peak_kib)
bound=$(value full16 bound_kib)
verdict "processor time converter/libdeflate floor on 16 full regions: $ratio (at most 1.05)" \
    "$(awk -v r="$ratio" 'BEGIN { print (r <= 1.05) ? 1 : 0 }')"
ratio_zlib=$(value full16 ratio_zlib)
verdict "processor time converter/zlib floor on 16 full regions: $ratio_zlib (at most 0.85)" \
    "$(awk -v r="$ratio_zlib" 'BEGIN { print (r <= 0.85) ? 1 : 0 }')"
verdict "peak resident memory: $peak KiB (at most $bound KiB)" \
    "$(awk -v p="$peak" -v b="$bound" 'BEGIN { print (p <= b) ? 1 : 0 }')"
one=$(value regions1 converter_us_per_chunk)
many=$(value regions64 converter_us_per_chunk)
verdict "time per chunk, 1 region: $one us, 64 regions: $many us (within 10 percent)" \
    "$(within "$many" "$one" 0.10)"
small=$(value chunks16 converter_us_per_chunk)
large=$(value chunks1024 converter_us_per_chunk)
verdict "time per chunk, region of 16 chunks: $small us, of 1024: $large us (within 10 percent)" \
    "$(within "$small" "$large" 0.10)"
parse=$(sed -n 's/^ratio parse\/inflate: \([0-9.]*\).*/\1/p' "$work/nbt.log")
verdict "parse/inflate: $parse (at most 0.6: well under the inflate)" \
    "$(awk -v r="$parse" 'BEGIN { print (r <= 0.6) ? 1 : 0 }')"
grep '^ratio serialize/parse' "$work/nbt.log"
BENCH_WORK=$work bench/pakmap.sh "$build" || missed=1
BENCH_WORK=$work bench/tiles.sh "$build" || missed=1
BENCH_WORK=$work bench/views.sh "$build" || missed=1
BENCH_WORK=$work ROUNDS=$rounds bench/regioncheck.sh "$build" || missed=1
BENCH_WORK=$work ROUNDS=$rounds bench/regionfix.sh "$build" || missed=1
BENCH_WORK=$work bench/jobs.sh "$build" || missed=1
BENCH_WORK=$work bench/update.sh "$build" || missed=1
BENCH_WORK=$work ROUNDS=$rounds bench/against.sh "$build" || missed=1
exit "$missed"
