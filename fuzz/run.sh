#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, ASan, UBSan) and runs each one for SECONDS
# seconds, starting from the committed seeds in fuzz/seeds/. Fails on the first crash, leak,
# sanitizer report or timeout; the input that caused it is left in the work directory.
#
#   fuzz/run.sh SECONDS [BUILD_DIR]      (BUILD_DIR defaults to build-fuzz)
#
# The mutation seed is fixed (FUZZ_SEED, default 1) so that a failure in CI shows again on a
# rerun; set FUZZ_SEED=0 for a fresh random seed in exploratory runs.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:?usage: fuzz/run.sh SECONDS [BUILD_DIR]}
build=${2:-build-fuzz}

cmake -S . -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DREGION2PAK_FUZZ=ON -DREGION2PAK_TESTS=OFF -DREGION2PAK_WERROR=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target fuzz_parse fuzz_nbt_roundtrip fuzz_convert fuzz_pakmap \
    fuzz_regioncheck fuzz_inflate fuzz_regionfix fuzz_rest

work=$(mktemp -d "${TMPDIR:-/tmp}/region2pak-fuzz.XXXXXX")
echo "fuzz work directory: $work"

# target:seed directory
targets=(parse:parse nbt_roundtrip:roundtrip convert:convert pakmap:pakmap regioncheck:regioncheck
    inflate:inflate rest:rest)
# The fixer reads region files too: the checker's seeds, and its own layouts beside them.
targets+=(regionfix:regioncheck)
for pair in "${targets[@]}"; do
    target=${pair%%:*}
    seeds=$PWD/fuzz/seeds/${pair##*:}
    own=$PWD/fuzz/seeds/$target
    extra=()
    if [ "$own" != "$seeds" ] && [ -d "$own" ]; then extra=("$own"); fi
    mkdir -p "$work/$target/corpus" "$work/$target/tmp"
    echo "==== fuzz_$target: $seconds s from $seeds ===="
    # Paths are absolute: fuzz_convert and fuzz_regioncheck work in directories of their own.
    # Stdout carries the library's warnings for every input; libFuzzer reports on stderr.
    if ! TMPDIR="$work/$target/tmp" "$build/fuzz/fuzz_$target" -max_total_time="$seconds" \
        -seed="${FUZZ_SEED:-1}" \
        -close_fd_mask=1 -rss_limit_mb=4096 -timeout=60 -print_final_stats=1 \
        -artifact_prefix="$work/$target/" "$work/$target/corpus" "$seeds" "${extra[@]}" \
        >"$work/$target/log.txt" 2>&1; then
        tail -n 60 "$work/$target/log.txt"
        echo "fuzz_$target FAILED; inputs that crashed: $(ls "$work/$target" | grep -E '^(crash|leak|timeout|oom)-' || true)"
        exit 1
    fi
    grep -E '^stat::number_of_executed_units|^Done' "$work/$target/log.txt" || true
done
echo "fuzzing passed"
rm -rf "$work"
