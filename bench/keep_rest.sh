#!/usr/bin/env bash
# What keeping the rest costs, side by side in one run on 8 generated full regions (8192
# chunks), all at -j 1 and processor time (the median of ROUNDS runs each, interleaved):
#   region2pak --keep-rest against a plain conversion, in time and in bytes on disk;
#   pak2region (all 8 region files made again) against a plain conversion.
# Targets: --keep-rest adds at most 10 % time; pak2region costs less than a conversion.
#
#   bench/keep_rest.sh [BUILD_DIR]        (BUILD_DIR defaults to build-bench)
#
# ROUNDS (default 3), BENCH_WORK where the world goes (default a new temporary directory,
# removed at the end). Exits 1 when a target is missed.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build-bench}
rounds=${ROUNDS:-3}
if [ ! -x "$build/region2pak" ] || [ ! -x "$build/pak2region" ] || [ ! -x "$build/genworld" ]; then
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DREGION2PAK_TESTS=OFF >/dev/null
fi
cmake --build "$build" -j"$(( $(nproc) < 8 ? $(nproc) : 8 ))" --target region2pak pak2region genworld >/dev/null
converter=$(realpath "$build/region2pak")
rebuilder=$(realpath "$build/pak2region")

. bench/work_dir.sh
bench_work_dir region2pak-keeprest
world=$work/keeprest8
if [ ! -d "$world/region" ]; then
    "$build/genworld" --out "$world" --regions 8 --chunks 1024 >/dev/null
fi

plain=() kept=() again=()
for _ in $(seq "$rounds"); do
    rm -f "$world"/world/*
    plain+=("$(cd "$world" && cpu_seconds "$converter" -j 1)")
    pack_bytes=$(cat "$world"/world/*.pak | wc -c)
    rm -f "$world"/world/*
    kept+=("$(cd "$world" && cpu_seconds "$converter" -j 1 --keep-rest)")
    rest_bytes=$(cat "$world"/world/*.rest | wc -c)
    rm -rf "$work/again"
    again+=("$(cd "$world" && cpu_seconds "$rebuilder" -o "$work/again" world/)")
done
region_bytes=$(cat "$world"/region/*.mcr | wc -c)
same=1
for file in "$world"/region/*.mcr; do
    cmp -s "$file" "$work/again/$(basename "$file")" || same=0
done
plain_s=$(printf '%s\n' "${plain[@]}" | median_of)
kept_s=$(printf '%s\n' "${kept[@]}" | median_of)
again_s=$(printf '%s\n' "${again[@]}" | median_of)
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
time_ratio=$(ratio "$kept_s" "$plain_s")
bytes_ratio=$(ratio "$(( pack_bytes + rest_bytes ))" "$pack_bytes")
again_ratio=$(ratio "$again_s" "$plain_s")

echo "==== --keep-rest and pak2region, 8 full regions, -j 1, load $(cut -d' ' -f1-3 /proc/loadavg) ===="
printf '%-40s %10s s\n' "region2pak (processor, median)" "$plain_s" \
    "region2pak --keep-rest" "$kept_s" "pak2region" "$again_s"
printf '%-40s %10s bytes\n' "region files" "$region_bytes" "packs" "$pack_bytes" \
    "side files" "$rest_bytes"
echo "side files / packs: $(ratio "$rest_bytes" "$pack_bytes"), side files / region files: $(ratio "$rest_bytes" "$region_bytes")"
echo "region files made again byte for byte as genworld wrote them: $([ "$same" = 1 ] && echo yes || echo no)"

missed=0
verdict "--keep-rest / plain conversion, processor time: $time_ratio (at most 1.10)" \
    "$(awk -v r="$time_ratio" 'BEGIN { print (r <= 1.10) ? 1 : 0 }')"
echo "        --keep-rest / plain conversion, bytes on disk: $bytes_ratio"
verdict "pak2region / plain conversion, processor time: $again_ratio (below 1)" \
    "$(awk -v r="$again_ratio" 'BEGIN { print (r < 1) ? 1 : 0 }')"
exit "$missed"
