#!/usr/bin/env bash
# Processor time and pack size of region2pak --level N against the default (zlib at its default
# level) on generated full regions (64 by default, 65536 chunks), for N = 1, 4, 6, 9 and 12. The settings
# take turns (default, 1, 4, ..., then again), so that a change in the machine's load reaches
# them all alike; the table gives each one's medians and their ratios to the default's.
# Processor time is user + system of the run and its workers.
#
#   bench/levels.sh [BUILD_DIR]        (BUILD_DIR defaults to build-bench)
#
# ROUNDS (default 3) sets the rounds, JOBS (default 4) the workers of each run, REGIONS the
# full regions generated (default 64), TERRAIN=flat a flat world (genworld --flat) rather than
# hills, WORLD a save folder to copy instead of generating one (it is copied, never changed; the
# table is headed with its path), BENCH_WORK where the world goes (default a new temporary directory, removed at the end). Every setting's packs must
# pass pakcheck with the default's number of chunks; exits 1 when one does not.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build-bench}
rounds=${ROUNDS:-3}
jobs=${JOBS:-4}
regions=${REGIONS:-64}
terrain=${TERRAIN:-natural}
levels=(default 1 4 6 9 12)
case $terrain in
natural) terrain_args=() ;;
flat) terrain_args=(--flat) ;;
*) echo "TERRAIN is natural or flat, not $terrain" >&2; exit 2 ;;
esac

if [ ! -x "$build/region2pak" ] || [ ! -x "$build/genworld" ] || [ ! -x "$build/pakcheck" ]; then
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DREGION2PAK_TESTS=OFF >/dev/null
fi
cmake --build "$build" -j"$jobs" --target region2pak genworld pakcheck >/dev/null
converter=$(realpath "$build/region2pak")
pakcheck=$(realpath "$build/pakcheck")

. bench/work_dir.sh
bench_work_dir region2pak-levels
world=$work/levels$regions-$terrain
if [ ! -d "$world/region" ]; then
    rm -rf "$world"
    if [ -n "${WORLD:-}" ]; then
        mkdir -p "$world/world"
        cp -r "$WORLD/region" "$world/region"
    else
        "$build/genworld" --out "$world" --regions "$regions" --chunks 1024 "${terrain_args[@]}" >/dev/null
    fi
fi

# One run of a setting: "processor_s wall_s pack_bytes" appended to $work/runs.SETTING.
run() {
    local setting=$1 args=()
    [ "$setting" = default ] || args=(--level "$setting")
    rm -f "$world"/world/*.pak
    /usr/bin/time -f '%U %S %e' -o "$work/time" \
        sh -c 'cd "$1" && shift && exec "$@" >/dev/null' sh "$world" \
        "$converter" -q -j "$jobs" "${args[@]}"
    local bytes
    bytes=$(find "$world/world" -name '*.pak' -printf '%s\n' | awk '{ n += $1 } END { print n }')
    awk -v b="$bytes" '{ printf "%.3f %.3f %d\n", $1 + $2, $3, b }' "$work/time" \
        >>"$work/runs.$setting"
}

# The chunks that pakcheck counts in every pack of world/, or "MALFORMED".
checked_chunks() {
    local summary
    summary=$("$pakcheck" --summary "$world"/world/*.pak | tail -n 1)
    case $summary in
    *", 0 malformed") echo "$summary" | awk '{ print $3 }' ;;
    *) echo MALFORMED ;;
    esac
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

failed=0
rm -f "$work"/runs.*
for round in $(seq "$rounds"); do
    for setting in "${levels[@]}"; do
        run "$setting"
        if [ "$round" = 1 ]; then
            chunks=$(checked_chunks)
            expected=${expected:-$chunks}
            if [ "$chunks" = MALFORMED ] || [ "$chunks" != "$expected" ]; then
                echo "level $setting: packs fail pakcheck or hold $chunks chunks, not $expected" >&2
                failed=1
            fi
        fi
    done
done

what=${WORLD:+$WORLD}
what=${what:-$regions full $terrain regions}
echo "==== region2pak --level N, $what, -j $jobs, $rounds rounds, load $(cut -d' ' -f1-3 /proc/loadavg) ===="
printf '%-8s %12s %8s %9s %14s %8s\n' level processor_s time wall_s pack_bytes size
base_cpu=$(cut -d' ' -f1 "$work/runs.default" | median)
base_size=$(cut -d' ' -f3 "$work/runs.default" | median)
for setting in "${levels[@]}"; do
    cpu=$(cut -d' ' -f1 "$work/runs.$setting" | median)
    wall=$(cut -d' ' -f2 "$work/runs.$setting" | median)
    size=$(cut -d' ' -f3 "$work/runs.$setting" | median)
    awk -v l="$setting" -v c="$cpu" -v w="$wall" -v s="$size" -v bc="$base_cpu" -v bs="$base_size" \
        'BEGIN { printf "%-8s %12.2f %7.2fx %9.2f %14d %7.3fx\n", l, c, c / bc, w, s, s / bs }'
done
exit "$failed"
