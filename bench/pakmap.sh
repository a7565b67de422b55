#!/usr/bin/env bash
# pakmap against its floor (bench/pakmap_floor: only Pack::InflateBlock of the same blocks)
# on a converted world of 256 x 256 chunks (64 full regions, long enough runs that the clock's
# resolution does not decide the speedup): processor time at -j 1, wall-clock speedup with
# -j N, peak resident memory, chunks per second.
#
#   bench/pakmap.sh [BUILD_DIR]        (BUILD_DIR defaults to build-bench)
#
# ROUNDS (default 3) sets the rounds (medians are reported), JOBS the thread counts tried
# (default 2 4 8 and the core count, capped at the core count), BENCH_WORK where the world
# goes. Exits 1 when a target is missed.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build-bench}
rounds=${ROUNDS:-3}
cores=$(nproc)

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DREGION2PAK_BENCH=ON \
    -DREGION2PAK_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(( cores < 8 ? cores : 8 ))" \
    --target region2pak genworld pakmap pakmap_floor strict_png >/dev/null

. bench/work_dir.sh
bench_work_dir pakmap-bench
world=$work/map64
if [ ! -f "$world/world/X0_Z0.pak" ]; then
    "$build/genworld" --out "$world" --regions 64 --chunks 1024 >/dev/null
    (cd "$world" && "$OLDPWD/$build/region2pak" -q -j 0 >/dev/null)
fi
packs=("$world"/world/*.pak)
chunks=$((${#packs[@]} * 1024))

# run NAME COMMAND...: one timed run; appends "wall cpu maxrss_kib" to $work/NAME.times
run() {
    local name=$1
    shift
    /usr/bin/time -f "%e %U %S %M" -o "$work/time.txt" "$@" >/dev/null
    awk '{ printf "%s %.3f %s\n", $1, $2 + $3, $4 }' "$work/time.txt" >>"$work/$name.times"
}
median() { # median NAME FIELD
    awk -v f="$2" '{ print $f }' "$work/$1.times" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}

jobs_list=()
for jobs in $(printf '%s\n' ${JOBS:-2 4 8 "$cores"} | sort -n | uniq); do
    [ "$jobs" -le "$cores" ] && jobs_list+=("$jobs")
done
rm -f "$work"/*.times
for _ in $(seq "$rounds"); do
    run floor "$build/bench/pakmap_floor" "${packs[@]}"
    run j1 "$build/pakmap" -j 1 -o "$work/map.png" "$world/world"
    for jobs in "${jobs_list[@]}"; do
        run "j$jobs" "$build/pakmap" -j "$jobs" -o "$work/map.png" "$world/world"
    done
done

missed=0
verdict "the picture passes the strict PNG reader" \
    "$("$build/bench/strict_png" "$work/map.png" >&2 && echo 1 || echo 0)"
floor_cpu=$(median floor 2)
j1_cpu=$(median j1 2)
j1_wall=$(median j1 1)
echo "==== pakmap on $chunks chunks (${#packs[@]} packs), medians of $rounds rounds ===="
echo "floor: $floor_cpu s processor time; pakmap -j 1: $j1_cpu s processor, $j1_wall s wall"
awk -v c="$chunks" -v t="$j1_wall" 'BEGIN { printf "pakmap -j 1: %.0f chunks per second\n", c / t }'
verdict "processor time pakmap -j 1 / floor: $(awk -v a="$j1_cpu" -v b="$floor_cpu" 'BEGIN { printf "%.3f", a / b }') (at most 1.3)" \
    "$(awk -v a="$j1_cpu" -v b="$floor_cpu" 'BEGIN { print (a <= 1.3 * b) ? 1 : 0 }')"
peak=$(median j1 3)
for jobs in "${jobs_list[@]}"; do
    wall=$(median "j$jobs" 1)
    speedup=$(awk -v a="$j1_wall" -v b="$wall" 'BEGIN { printf "%.2f", a / b }')
    awk -v c="$chunks" -v t="$wall" -v j="$jobs" 'BEGIN { printf "pakmap -j %d: %.0f chunks per second\n", j, c / t }'
    verdict "wall-clock speedup with -j $jobs: $speedup (at least $(awk -v j="$jobs" 'BEGIN { print 0.8 * j }'))" \
        "$(awk -v s="$speedup" -v j="$jobs" 'BEGIN { print (s >= 0.8 * j) ? 1 : 0 }')"
    jpeak=$(median "j$jobs" 3)
    [ "$jpeak" -gt "$peak" ] && peak=$jpeak
done
# One band of this picture: 4096 pixels x 16 rows x 4 bytes.
band_kib=$((4096 * 16 * 4 / 1024))
verdict "peak resident memory: $peak KiB (at most 64 MiB + one band, $((65536 + band_kib)) KiB)" \
    "$([ "$peak" -le $((65536 + band_kib)) ] && echo 1 || echo 0)"
exit "$missed"
