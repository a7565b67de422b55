#!/usr/bin/env bash
# The region fixer against the region checker, side by side: on a sound generated world of 16
# full regions, and on a copy with damage in every file (broken streams, an entry beyond the
# end, two entries swapped). Alternating runs; the median processor time (user + system) and
# wall time of each, and the peak memory of the fixer on the whole world and on one file.
#
#   bench/regionfix.sh [BUILD_DIR]        (BUILD_DIR defaults to build-bench)
#
# ROUNDS (default 5) sets the rounds, BENCH_WORK where the worlds go (default a new temporary
# directory, removed at the end; worlds already there are reused). Exits 1 when the fixer
# takes more processor time than 1.1 times the checker's on the sound world (no more than the
# checker, with room for noise), or 2 times on the damaged world, or when its peak memory on
# the world exceeds 1.5 times that on one file.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build-bench}
rounds=${ROUNDS:-5}

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DREGION2PAK_BENCH=ON \
    -DREGION2PAK_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(( $(nproc) < 8 ? $(nproc) : 8 ))" --target genworld regioncheck regionfix >/dev/null
build=$(cd "$build" && pwd)

. bench/work_dir.sh
bench_work_dir regionfix-bench
sound=$work/full16
if [ ! -d "$sound/region" ]; then
    "$build/genworld" --out "$sound" --regions 16 --chunks 1024 >/dev/null
fi

# The damaged copy: in every file, bytes written over the streams of a few chunks, the
# entry of slot 5 sent past 2 GiB and the entries of slots 40 and 41 swapped.
damaged=$work/damaged16
if [ ! -d "$damaged/region" ]; then
    mkdir -p "$damaged"
    cp -r "$sound/region" "$damaged/"
    for file in "$damaged"/region/*.mcr; do
        for sector in 2 50 300 700 1500; do
            printf '\xff\xff\xff\xff\xff\xff\xff\xff' |
                dd of="$file" bs=1 seek=$((sector * 4096 + 64)) conv=notrunc status=none
        done
        printf '\xff\xff\x00' | dd of="$file" bs=1 seek=$((4 * 5)) conv=notrunc status=none
        e40=$(dd if="$file" bs=1 skip=160 count=4 status=none | od -An -tx1 | tr -d ' \n')
        e41=$(dd if="$file" bs=1 skip=164 count=4 status=none | od -An -tx1 | tr -d ' \n')
        printf "$(echo "$e41$e40" | sed 's/../\\x&/g')" |
            dd of="$file" bs=1 seek=160 conv=notrunc status=none
    done
fi

# run NAME COMMAND...: one timed run; appends "wall cpu maxrss_kib" to $work/NAME.times.
run() {
    local name=$1
    shift
    /usr/bin/time -f "%e %U %S %M" -o "$work/time.txt" "$@" >/dev/null 2>&1 || true
    # GNU time puts "Command exited with non-zero status 3" first: the figures are the last line.
    tail -n 1 "$work/time.txt" | awk '{ printf "%s %.3f %s\n", $1, $2 + $3, $4 }' >>"$work/$name.times"
}
column_median() { awk -v c="$2" '{ print $c }' "$work/$1.times" | median_of; }

for name in check_sound fix_sound check_damaged fix_damaged fix_one; do : >"$work/$name.times"; done
one=$(ls "$damaged"/region/*.mcr | head -n 1)
for ((round = 1; round <= rounds; round++)); do
    run check_sound "$build/regioncheck" -j 1 "$sound/region"
    # A sound world: nothing is written.
    run fix_sound "$build/regionfix" -j 1 -o "$work/out-sound" "$sound/region"
    run check_damaged "$build/regioncheck" -j 1 "$damaged/region"
    # Every file repaired and written (synced) afresh.
    rm -rf "$work/out-damaged"
    run fix_damaged "$build/regionfix" -j 1 --relocate -o "$work/out-damaged" "$damaged/region"
    rm -rf "$work/out-one"
    run fix_one "$build/regionfix" -j 1 --relocate -o "$work/out-one" "$one"
    echo "round $round: sound check $(tail -n 1 "$work/check_sound.times" | cut -d' ' -f2) s," \
        "fix $(tail -n 1 "$work/fix_sound.times" | cut -d' ' -f2) s; damaged check" \
        "$(tail -n 1 "$work/check_damaged.times" | cut -d' ' -f2) s," \
        "fix $(tail -n 1 "$work/fix_damaged.times" | cut -d' ' -f2) s"
done
if [ -n "$(ls -A "$work/out-sound" 2>/dev/null)" ]; then
    echo "MISSED: regionfix wrote files of the sound world"
    exit 1
fi

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
missed=0
printf '%-14s %10s %10s %10s %10s %8s %8s\n' world check_cpu fix_cpu check_wall fix_wall cpu_x wall_x
for world in sound damaged; do
    cc=$(column_median check_$world 2)
    fc=$(column_median fix_$world 2)
    cw=$(column_median check_$world 1)
    fw=$(column_median fix_$world 1)
    printf '%-14s %10s %10s %10s %10s %8s %8s\n' "$world" "$cc" "$fc" "$cw" "$fw" \
        "$(ratio "$fc" "$cc")" "$(ratio "$fw" "$cw")"
done
sound_x=$(ratio "$(column_median fix_sound 2)" "$(column_median check_sound 2)")
damaged_x=$(ratio "$(column_median fix_damaged 2)" "$(column_median check_damaged 2)")
world_rss=$(column_median fix_damaged 3)
one_rss=$(column_median fix_one 3)
echo "peak memory of regionfix: $world_rss KiB on 16 damaged files, $one_rss KiB on one"
verdict "processor time regionfix/regioncheck on a sound world: $sound_x (at most 1.1)" \
    "$(awk -v r="$sound_x" 'BEGIN { print (r <= 1.1) }')"
verdict "processor time regionfix/regioncheck on a damaged world: $damaged_x (at most 2)" \
    "$(awk -v r="$damaged_x" 'BEGIN { print (r <= 2) }')"
verdict "peak memory on 16 files / on one: $(ratio "$world_rss" "$one_rss") (at most 1.5)" \
    "$(awk -v a="$world_rss" -v b="$one_rss" 'BEGIN { print (a <= 1.5 * b) }')"
exit "$missed"
