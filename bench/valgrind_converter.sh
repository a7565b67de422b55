#!/usr/bin/env bash
# The converter under valgrind over a small generated world and damaged copies of one of its
# region files: no leak, no invalid read or write, no use of uninitialised bytes. Then every
# pack is checked with the pack inspector: the good regions give complete packs, the damaged
# ones empty or complete packs. Exits non-zero on any finding.
#
#   bench/valgrind_converter.sh [BUILD_DIR]      (BUILD_DIR defaults to build-bench-valgrind)
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build-bench-valgrind}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DREGION2PAK_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target region2pak genworld pakcheck >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/region2pak-valgrind.XXXXXX")
trap 'rm -rf "$work"' EXIT
"$build/genworld" --out "$work" --regions 3 --chunks 24 >/dev/null
good=$(ls "$work/region")
base="$work/region/r.0.-1.mcr"

# damaged NAME SIZE [OFFSET HEX...]: a copy of the base cut to SIZE bytes (or whole, for
# SIZE "-"), with the given bytes written at OFFSET.
damaged() {
    local name=$1 size=$2 target="$work/region/r.$1.0.mcr"
    shift 2
    if [ "$size" = - ]; then cp "$base" "$target"; else head -c "$size" "$base" >"$target"; fi
    if [ $# -gt 0 ]; then
        local offset=$1
        shift
        printf "$(printf '\\x%s' "$@")" | dd of="$target" bs=1 seek="$offset" conv=notrunc status=none
    fi
}
# The base's first chunk record starts at 8192, its stream at 8197.
damaged 90 0                             # empty file
damaged 91 4097                          # inside the timestamp table
damaged 92 8194                          # inside the first chunk's length
damaged 93 9000                          # inside the first chunk's stream
damaged 94 - 0 00 00 01                  # an entry naming sector 1
damaged 95 - 8192 ff ff ff ff            # a length no file can hold
damaged 96 - 8192 00 00 00 00            # a length of zero
damaged 97 - 8250 5a 5a 5a 5a            # a broken stream: inflate fails, the chunk is skipped
damaged 98 - 8197 1f 8b                  # not a zlib stream
damaged 99 - 8 ff ff ff 01               # an entry out of range

# In-process, then in worker processes (valgrind follows each fork). The damaged files fail,
# so region2pak exits 1; valgrind's own findings exit 99 and fill its log.
for jobs in 1 4; do
    echo "==== region2pak -j $jobs under valgrind: $(ls "$work/region" | wc -l) region files ===="
    rm -f "$work"/world/*.pak
    status=0
    (cd "$work" && valgrind --quiet --leak-check=full --show-leak-kinds=definite,indirect,possible \
        --errors-for-leak-kinds=definite,indirect,possible --track-origins=yes --error-exitcode=99 \
        --log-file="$work/valgrind.txt" "$OLDPWD/$build/region2pak" -j "$jobs") \
        >"$work/output.txt" 2>"$work/summary.txt" || status=$?
    cat "$work/valgrind.txt"
    if [ "$status" -ne 1 ] || [ -s "$work/valgrind.txt" ]; then
        echo "valgrind found errors (exit status $status, 1 expected for the damaged files)"
        cat "$work/summary.txt"
        exit 1
    fi
    echo "valgrind: no errors, no leaks"
done

failed=0
for name in $good; do
    pack=$(echo "$name" | sed -E 's/^r\.([^.]*)\.([^.]*)\.mcr$/X\1_Z\2.pak/')
    if [ ! -s "$work/world/$pack" ]; then
        echo "$pack: missing or empty for a good region"
        failed=1
    fi
done
for pack in "$work"/world/*.pak; do
    if [ -s "$pack" ] && ! "$build/pakcheck" --summary "$pack" >/dev/null; then
        "$build/pakcheck" "$pack" || true
        failed=1
    fi
done
if [ "$failed" -ne 0 ]; then
    echo "pack check FAILED"
    exit 1
fi
echo "packs: $(ls "$work/world" | wc -l) written, every non-empty one well formed"
