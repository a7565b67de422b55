#!/usr/bin/env bash
# Every core on every save, and only the chunks that changed:
#  1. one full region file at -j 1, 2, 4, 8 and one per core: wall-clock speed-up against -j 1;
#  2. the six-file world (genworld's default halving sizes) and a sixteen-file world of full
#     regions at one job per core, against their processor time spread over the cores;
#  3. -u after 1, 10 and 50 percent of every file's chunks changed (genworld --played), against a
#     full conversion of the same files, at -j 1 and at one job per core.
# Ratios are paired per round (both runs in one round, one after the other) and reported as
# min and median over the rounds. Every run's packs and standard output (times aside) must equal
# those of -j 1, and -u's packs those of the full conversion.
# Aims: one file at -j 8 at least 5 x (where there are 8 cores); -u after 1 % changed at most
# 0.05 x a full conversion.
#
#   bench/cores.sh [BUILD_DIR]        (BUILD_DIR defaults to build-bench)
#
# ROUNDS (default 5) sets the rounds, BENCH_WORK where the worlds go (default a new temporary
# directory, removed at the end). BEFORE names the build folder of another version of
# region2pak (an older commit built apart): every figure is then measured for both in the same
# rounds, one after the other, and their packs and outputs must agree. Each row gives the
# median load average (1 minute) of its rounds. Exits 1 when an aim is missed (by this build)
# or an output differs.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build-bench}
rounds=${ROUNDS:-5}
if [ ! -x "$build/region2pak" ] || [ ! -x "$build/genworld" ]; then
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DREGION2PAK_TESTS=OFF >/dev/null
fi
cmake --build "$build" -j"$(( $(nproc) < 8 ? $(nproc) : 8 ))" --target region2pak genworld >/dev/null
converter=$(realpath "$build/region2pak")
genworld=$(realpath "$build/genworld")
# The builds measured, by name: "after" is BUILD_DIR's, "before" BEFORE's.
declare -A converters=([after]=$converter)
builds=after
if [ -n "${BEFORE:-}" ]; then
    converters[before]=$(realpath "$BEFORE/region2pak")
    builds="before after"
fi

. bench/work_dir.sh
bench_work_dir region2pak-cores
cores=$(nproc)
missed=0

without_times() { sed -E 's/-?[0-9.]+(e[-+][0-9]+)? Seconds$/T Seconds/' "$1"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
# min_median prints "min median" of the numbers on standard input.
min_median() { sort -n | awk '{ v[NR] = $1 } END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%s %s\n", v[1], m }'; }
packs_digest() { (cd "$1/world" && cat ./*.pak | md5sum | cut -d' ' -f1); }
load_now() { cut -d' ' -f1 /proc/loadavg; }
# median WORDS...: the median of the numbers given.
median() { printf '%s\n' "$@" | sed '/^$/d' | min_median | cut -d' ' -f2; }

# convert WORLD OUT ARGS...: a fresh conversion by $converter (packs removed first), its
# standard output in OUT; prints its wall seconds.
convert() {
    local world=$1 out=$2 TIMEFORMAT='%R'
    shift 2
    rm -f "$world"/world/*.pak
    { time (cd "$world" && "$converter" "$@" >"$out" 2>/dev/null); } 2>&1 | awk '{ printf "%.3f\n", $1 }'
}

echo "==== region2pak on every core: $cores cores, $rounds rounds, load $(cut -d' ' -f1-3 /proc/loadavg) ===="

# 1. One region file at -j N.
one=$work/one
[ -d "$one/region" ] || "$genworld" --out "$one" --regions 1 --chunks 1024 >/dev/null
jobs=$(printf '%s\n' 1 2 4 8 "$cores" | sort -n | uniq)
# What the machine gives N processes at once now (others share it): N copies of the -j 1
# conversion, each in a world of its own, started together; N x one copy's time / theirs.
for k in $(seq "$cores"); do
    [ -d "$work/copy.$k/region" ] || { mkdir -p "$work/copy.$k/world" && cp -r "$one/region" "$work/copy.$k/"; }
done
copies() {
    local n=$1 TIMEFORMAT='%R'
    { time (for k in $(seq "$n"); do (cd "$work/copy.$k" && "$converter" -q -j 1 >/dev/null) & done; wait); } 2>&1 |
        awk '{ printf "%.3f\n", $1 }'
}
echo "-- one full region file (1024 chunks): speed-up of -j N against -j 1; beside it what N"
echo "   copies of -j 1 run at once get (the machine's parallelism in this round)"
printf '%7s %6s %10s %10s %10s %12s %6s\n' build jobs wall_s min_x median_x copies_x load
declare -A speedups walls available loads
for round in $(seq "$rounds"); do
    for b in $builds; do
        converter=${converters[$b]}
        base=$(convert "$one" "$work/one.out.$b.1" -j 1)
        [ "$b" = after ] && base_digest=$(packs_digest "$one")
        for n in $jobs; do
            loads[$b,$n]+="$(load_now) "
            wall=$(convert "$one" "$work/one.out.$b.$n" -j "$n")
            speedups[$b,$n]+="$(ratio "$base" "$wall") "
            walls[$b,$n]+="$wall "
            available[$b,$n]+="$(awk -v n="$n" -v b="$base" -v c="$(copies "$n")" 'BEGIN { printf "%.3f", n * b / c }') "
            if [ "$b" = after ] && { [ "$(packs_digest "$one")" != "$base_digest" ] ||
                ! cmp -s <(without_times "$work/one.out.after.1") <(without_times "$work/one.out.after.$n"); }; then
                echo "OUTPUT DIFFERS at -j $n"
                missed=1
            fi
        done
    done
    if [ -n "${BEFORE:-}" ] &&
        ! cmp -s <(without_times "$work/one.out.before.1") <(without_times "$work/one.out.after.1"); then
        echo "OUTPUT DIFFERS between the builds"
        missed=1
    fi
done
converter=${converters[after]}
for b in $builds; do
    for n in $jobs; do
        read -r smin smed < <(tr ' ' '\n' <<<"${speedups[$b,$n]}" | sed '/^$/d' | min_median)
        printf '%7s %6s %10s %10s %10s %12s %6s\n' "$b" "$n" "$(median ${walls[$b,$n]})" "$smin" "$smed" \
            "$(median ${available[$b,$n]})" "$(median ${loads[$b,$n]})"
        if [ "$b" = after ] && [ "$n" = 8 ] && [ "$cores" -ge 8 ]; then
            verdict "one file at -j 8: median $smed x (at least 5)" \
                "$(awk -v s="$smed" 'BEGIN { print (s >= 5) ? 1 : 0 }')"
        fi
    done
done

# 2. Whole worlds at one job per core against their processor time over the cores.
echo "-- whole worlds at -j $cores: wall clock against processor time / cores (1.00 is every core busy throughout)"
printf '%7s %-10s %8s %10s %10s %10s %6s\n' build world files cpu_s min median load
for entry in "six 6 0" "sixteen 16 1024"; do
    read -r name files chunks <<<"$entry"
    world=$work/$name
    if [ ! -d "$world/region" ]; then
        if [ "$chunks" = 0 ]; then
            "$genworld" --out "$world" --regions "$files" >/dev/null
        else
            "$genworld" --out "$world" --regions "$files" --chunks "$chunks" >/dev/null
        fi
    fi
    declare -A shares=() cpus=() world_loads=()
    for round in $(seq "$rounds"); do
        for b in $builds; do
            converter=${converters[$b]}
            world_loads[$b]+="$(load_now) "
            rm -f "$world"/world/*.pak
            cpu=$(cd "$world" && cpu_seconds "$converter" -j 1)
            cpus[$b]+="$cpu "
            wall=$(convert "$world" /dev/null -j "$cores")
            shares[$b]+="$(awk -v c="$cpu" -v n="$cores" -v w="$wall" 'BEGIN { printf "%.3f", (c / n) / w }') "
        done
    done
    for b in $builds; do
        read -r smin smed < <(tr ' ' '\n' <<<"${shares[$b]}" | sed '/^$/d' | min_median)
        printf '%7s %-10s %8s %10s %10s %10s %6s\n' "$b" "$name" "$files" "$(median ${cpus[$b]})" "$smin" "$smed" \
            "$(median ${world_loads[$b]})"
    done
done
converter=${converters[after]}

# 3. -u after some play, against a full conversion of the same files.
played=$work/played
echo "-- -u after P % of every file's chunks changed, 4 full regions: wall clock of -u / full conversion"
printf '%7s %8s %6s %10s %10s %10s %6s\n' build changed jobs full_s min median load
for percent in 1 10 50; do
    for n in 1 "$cores"; do
        declare -A shares=() fulls=() update_loads=()
        for round in $(seq "$rounds"); do
            for b in $builds; do
                converter=${converters[$b]}
                update_loads[$b]+="$(load_now) "
                rm -rf "$played"
                "$genworld" --out "$played" --regions 4 --chunks 1024 >/dev/null
                (cd "$played" && "$converter" -q -j "$n" >/dev/null)
                "$genworld" --out "$played" --regions 4 --chunks 1024 --played "$percent" >/dev/null
                update=$(cd "$played" && wall_seconds "$converter" -u -j "$n")
                updated=$(packs_digest "$played")
                full=$(convert "$played" /dev/null -j "$n")
                if [ "$(packs_digest "$played")" != "$updated" ]; then
                    echo "-u PACKS DIFFER from the full conversion ($b, $percent %, -j $n)"
                    missed=1
                fi
                shares[$b]+="$(ratio "$update" "$full") "
                fulls[$b]+="$full "
            done
        done
        for b in $builds; do
            read -r smin smed < <(tr ' ' '\n' <<<"${shares[$b]}" | sed '/^$/d' | min_median)
            printf '%7s %8s %6s %10s %10s %10s %6s\n' "$b" "$percent %" "$n" "$(median ${fulls[$b]})" "$smin" "$smed" \
                "$(median ${update_loads[$b]})"
            if [ "$b" = after ] && [ "$percent" = 1 ]; then
                verdict "-u after 1 % changed at -j $n: median $smed x a full conversion (at most 0.05)" \
                    "$(awk -v s="$smed" 'BEGIN { print (s <= 0.05) ? 1 : 0 }')"
            fi
        done
    done
done
converter=${converters[after]}
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
exit "$missed"
