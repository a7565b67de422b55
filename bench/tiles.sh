#!/usr/bin/env bash
# pakmap --tiles beside the single picture on the same converted world of 64 full regions
# (256 x 256 chunks): processor time of the deepest zoom and of all coarser zooms against the
# single PNG's at -j 1, the wall-clock speedup of a whole tiled map with -j N, peak resident
# memory and chunks per second per core. Beside each -j N it times what the machine gives N
# threads of this work: N single-threaded pakmap processes at once, each drawing tiles of
# 1/N of the packs, and the share of processor time the hypervisor took (steal) meanwhile.
#
#   bench/tiles.sh [BUILD_DIR]        (BUILD_DIR defaults to build-bench)
#
# WORLD names a converted world's folder of packs to copy instead of generating one; ROUNDS
# (default 3) the rounds (medians are reported); JOBS the thread counts (default 4 8 and the
# core count, capped at the core count); BENCH_WORK where the world goes. The coarser zooms are
# timed by removing them and drawing again (the deepest tiles are then kept), the deepest zoom
# as the whole run less that. Every PNG made goes through the strict reader (bench/strict_png).
#
# Each round also times a re-run with nothing new (every tile kept) RERUNS times (default 10)
# and counts its system calls once at the end (strace -f -c, where strace is installed).
#
# BEFORE names the build folder of another version of pakmap (an older commit built apart):
# each round then also draws the tiles at -j 1 with it, beside this build's run, and the
# chunks per second of processor time and the tiles' bytes of both are compared (the goal:
# at least 1.3 times the speed, tiles no more than 10 % larger); its re-runs with nothing new
# take turns with this build's, and both are compared per round, min and median (the goal:
# no more processor time and no more system calls than before). Exits 1 when a target is
# missed.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build-bench}
rounds=${ROUNDS:-3}
reruns=${RERUNS:-10}
cores=$(nproc)

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DREGION2PAK_BENCH=ON \
    -DREGION2PAK_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(( cores < 8 ? cores : 8 ))" --target region2pak genworld pakmap \
    strict_png >/dev/null

. bench/work_dir.sh
bench_work_dir tiles-bench
world=$work/map64
pack_world "$world" 64 "$build"
packs=("$world"/world/*.pak)
chunks=$((${#packs[@]} * 1024))
tiles=$work/tiles

run() { # run NAME COMMAND...: appends "wall cpu maxrss_kib" to $work/NAME.times
    local name=$1
    shift
    /usr/bin/time -f "%e %U %S %M" -o "$work/time.txt" "$@" >/dev/null
    awk '{ printf "%s %.3f %s\n", $1, $2 + $3, $4 }' "$work/time.txt" >>"$work/$name.times"
}
steal_and_busy() { # prints the machine's steal and busy jiffies so far
    awk '/^cpu / { print $9, $2 + $3 + $4 + $7 + $8 }' /proc/stat
}
run_with_steal() { # run_with_steal NAME COMMAND...: run, and appends the steal share to NAME.steal
    local name=$1 before after
    before=$(steal_and_busy)
    run "$@"
    after=$(steal_and_busy)
    echo "$before $after" | awk '{ s = $3 - $1; b = $4 - $2; printf "%.3f\n", (s + b > 0) ? s / (s + b) : 0 }' \
        >>"$work/$name.steal"
}
apart() { # apart N: appends the wall clock of N single-threaded runs at once over N parts
    local jobs=$1 part start
    rm -rf "$work/apart"
    mkdir -p "$work/apart"
    start=$(date +%s.%N)
    for part in $(seq 0 $((jobs - 1))); do
        local mine=()
        for index in "${!packs[@]}"; do
            [ $((index % jobs)) -eq "$part" ] && mine+=("${packs[$index]}")
        done
        "$build/pakmap" -j 1 --tiles "$work/apart/$part" "${mine[@]}" >/dev/null &
    done
    wait
    echo "$(date +%s.%N) $start" | awk '{ printf "%.3f\n", $1 - $2 }' >>"$work/apart$jobs.times"
}
rerun() { # rerun NAME PAKMAP DIR: RERUNS re-runs with nothing new into DIR; appends "cpu wall" ms of one
    local name=$1 pakmap=$2 dir=$3 TIMEFORMAT='%U %S %R'
    { time for _ in $(seq "$reruns"); do
        "$pakmap" -j 1 --tiles "$dir" "$world/world" >/dev/null 2>&1
    done; } 2>&1 | awk -v n="$reruns" '{ printf "%.2f %.2f\n", 1000 * ($1 + $2) / n, 1000 * $3 / n }' \
        >>"$work/$name.rerun"
}
syscalls() { # syscalls PAKMAP DIR: the system calls of one re-run with nothing new, "-" without strace
    if command -v strace >/dev/null; then
        strace -f -c -o "$work/strace.txt" "$1" -j 1 --tiles "$2" "$world/world" >/dev/null 2>&1
        awk '/ total$/ { print $4 }' "$work/strace.txt"
    else
        echo -
    fi
}
min_median() { # min_median FILE FIELD: "min / median" of a column
    awk -v f="$2" '{ print $f }' "$1" | sort -g | awk '{ v[NR] = $1 } END { printf "%s / %s", v[1], v[int((NR + 1) / 2)] }'
}
median() { # median NAME FIELD
    awk -v f="$2" '{ print $f }' "$work/$1.times" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}
coarser_only() { # removes every zoom folder but the deepest
    local deepest
    deepest=$(ls "$tiles" | grep -E '^[0-9]+$' | sort -n | tail -1)
    for zoom in $(ls "$tiles" | grep -E '^[0-9]+$'); do
        [ "$zoom" = "$deepest" ] || rm -rf "${tiles:?}/$zoom"
    done
}

jobs_list=()
for jobs in $(printf '%s\n' ${JOBS:-4 8 "$cores"} | sort -n | uniq); do
    [ "$jobs" -le "$cores" ] && jobs_list+=("$jobs")
done
tile_bytes() { # tile_bytes DIR: the bytes of every tile under DIR
    find "$1" -path "$1/[0-9]*" -name '*.png' -print0 | xargs -0 cat | wc -c
}
rm -f "$work"/*.times "$work"/*.steal "$work"/*.rerun
for round in $(seq "$rounds"); do
    run png "$build/pakmap" -j 1 -o "$work/map.png" "$world/world"
    if [ -n "${BEFORE:-}" ]; then
        rm -rf "$work/before"
        run before "$BEFORE/pakmap" -j 1 --tiles "$work/before" "$world/world"
    fi
    rm -rf "$tiles"
    run tiles "$build/pakmap" -j 1 --tiles "$tiles" "$world/world"
    coarser_only
    run coarser "$build/pakmap" -j 1 --tiles "$tiles" "$world/world"
    run kept "$build/pakmap" -j 1 --tiles "$tiles" "$world/world"
    # Re-runs with nothing new, this build's and the earlier one's taking turns.
    if [ -n "${BEFORE:-}" ] && [ $((round % 2)) -eq 0 ]; then
        rerun before "$BEFORE/pakmap" "$work/before"
    fi
    rerun now "$build/pakmap" "$tiles"
    if [ -n "${BEFORE:-}" ] && [ $((round % 2)) -eq 1 ]; then
        rerun before "$BEFORE/pakmap" "$work/before"
    fi
    for jobs in "${jobs_list[@]}"; do
        rm -rf "$tiles"
        run_with_steal "j$jobs" "$build/pakmap" -j "$jobs" --tiles "$tiles" "$world/world"
        apart "$jobs"
    done
done

missed=0
verdict "every tile and the single picture pass the strict PNG reader" \
    "$(find "$tiles" -path "$tiles/[0-9]*" -name '*.png' -print0 |
        xargs -0 "$build/bench/strict_png" "$work/map.png" >&2 && echo 1 || echo 0)"
png_cpu=$(median png 2)
tiles_cpu=$(median tiles 2)
coarser_cpu=$(median coarser 2)
kept_cpu=$(median kept 2)
deepest_cpu=$(awk -v a="$tiles_cpu" -v b="$coarser_cpu" -v k="$kept_cpu" 'BEGIN { printf "%.3f", a - (b - k) }')
coarse_cpu=$(awk -v b="$coarser_cpu" -v k="$kept_cpu" 'BEGIN { printf "%.3f", b - k }')
tiles_wall=$(median tiles 1)
echo "==== pakmap --tiles on $chunks chunks (${#packs[@]} packs), medians of $rounds rounds ===="
echo "single PNG -j 1: $png_cpu s processor; tiles -j 1: $tiles_cpu s processor, $tiles_wall s wall"
echo "  of which the deepest zoom $deepest_cpu s, the coarser zooms $coarse_cpu s; a run that keeps every tile $kept_cpu s"
awk -v c="$chunks" -v t="$(median png 2)" 'BEGIN { printf "single PNG -j 1: %.0f chunks per second per core\n", c / t }'
awk -v c="$chunks" -v t="$tiles_cpu" 'BEGIN { printf "tiles -j 1: %.0f chunks per second per core (every zoom)\n", c / t }'
verdict "deepest zoom / single PNG: $(awk -v a="$deepest_cpu" -v b="$png_cpu" 'BEGIN { printf "%.3f", a / b }') (at most 1.3)" \
    "$(awk -v a="$deepest_cpu" -v b="$png_cpu" 'BEGIN { print (a <= 1.3 * b) ? 1 : 0 }')"
verdict "coarser zooms / single PNG: $(awk -v a="$coarse_cpu" -v b="$png_cpu" 'BEGIN { printf "%.3f", a / b }') (at most 0.5)" \
    "$(awk -v a="$coarse_cpu" -v b="$png_cpu" 'BEGIN { print (a <= 0.5 * b) ? 1 : 0 }')"
if [ -n "${BEFORE:-}" ]; then
    before_cpu=$(median before 2)
    before_bytes=$(tile_bytes "$work/before")
    rm -rf "$tiles"
    "$build/pakmap" -j 1 --tiles "$tiles" "$world/world" >/dev/null
    after_bytes=$(tile_bytes "$tiles")
    echo "before ($BEFORE) tiles -j 1: $before_cpu s processor, $before_bytes bytes of tiles;" \
        "this build: $tiles_cpu s, $after_bytes bytes"
    awk -v c="$chunks" -v b="$before_cpu" -v a="$tiles_cpu" \
        'BEGIN { printf "tiles -j 1 chunks per second of processor time: before %.0f, now %.0f\n", c / b, c / a }'
    verdict "tiles -j 1 speed against before: $(awk -v a="$tiles_cpu" -v b="$before_cpu" 'BEGIN { printf "%.2f", b / a }') (at least 1.3)" \
        "$(awk -v a="$tiles_cpu" -v b="$before_cpu" 'BEGIN { print (b >= 1.3 * a) ? 1 : 0 }')"
    verdict "tile bytes against before: $(awk -v a="$after_bytes" -v b="$before_bytes" 'BEGIN { printf "%.3f", a / b }') (at most 1.1)" \
        "$(awk -v a="$after_bytes" -v b="$before_bytes" 'BEGIN { print (a <= 1.1 * b) ? 1 : 0 }')"
fi
now_syscalls=$(syscalls "$build/pakmap" "$tiles")
echo "re-run with nothing new, -j 1, per run (min / median of $rounds rounds of $reruns): $(min_median "$work/now.rerun" 1) ms processor, $(min_median "$work/now.rerun" 2) ms wall; $now_syscalls system calls"
awk -v a="$(median tiles 2)" -v b="$(sort -g "$work/now.rerun" | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')" \
    'BEGIN { printf "  re-run / full draw, processor time: %.4f\n", b / 1000 / a }'
if [ -n "${BEFORE:-}" ]; then
    before_syscalls=$(syscalls "$BEFORE/pakmap" "$work/before")
    echo "  before: $(min_median "$work/before.rerun" 1) ms processor, $(min_median "$work/before.rerun" 2) ms wall; $before_syscalls system calls"
    paste -d ' ' "$work/now.rerun" "$work/before.rerun" | awk '{ printf "%.3f %.3f\n", $1 / $3, $2 / $4 }' >"$work/ratio.rerun"
    verdict "re-run with nothing new, this build / before, paired per round, min / median: processor $(min_median "$work/ratio.rerun" 1), wall $(min_median "$work/ratio.rerun" 2) (median at most 1.0)" \
        "$(sort -g "$work/ratio.rerun" | awk '{ v[NR] = $1 } END { print (v[int((NR + 1) / 2)] <= 1.0) ? 1 : 0 }')"
    if [ "$now_syscalls" != - ]; then
        verdict "re-run system calls, this build / before: $now_syscalls / $before_syscalls (at most as many)" \
            "$( [ "$now_syscalls" -le "$before_syscalls" ] && echo 1 || echo 0)"
    fi
fi
peak=$(median tiles 3)
for jobs in "${jobs_list[@]}"; do
    wall=$(median "j$jobs" 1)
    speedup=$(awk -v a="$tiles_wall" -v b="$wall" 'BEGIN { printf "%.2f", a / b }')
    awk -v c="$chunks" -v t="$wall" -v j="$jobs" -v p="$(median "j$jobs" 2)" \
        'BEGIN { printf "tiles -j %d: %.0f chunks per second, %.0f per core\n", j, c / t, c / p }'
    verdict "wall-clock speedup of tiles with -j $jobs: $speedup (at least $(awk -v j="$jobs" 'BEGIN { print 0.8 * j }'))" \
        "$(awk -v s="$speedup" -v j="$jobs" 'BEGIN { print (s >= 0.8 * j) ? 1 : 0 }')"
    awk -v a="$tiles_wall" -v b="$(median "apart$jobs" 1)" -v j="$jobs" \
        -v s="$(sort -g "$work/j$jobs.steal" | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')" \
        -v t="$speedup" \
        'BEGIN { printf "  beside it: %d single-threaded processes at once on 1/%d of the packs each: %.2f; steal during -j %d: %.0f %%, so %.2f of the cores given\n", j, j, a / b, j, 100 * s, t / (j * (1 - s)) }'
    jpeak=$(median "j$jobs" 3)
    [ "$jpeak" -gt "$peak" ] && peak=$jpeak
done
# The chunk list (24 bytes a chunk, twice while sorted) and a few regions' worth per thread.
echo "peak resident memory: $peak KiB"
exit "$missed"
