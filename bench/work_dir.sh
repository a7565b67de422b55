# Sourced by the benchmark scripts.
#
# verdict TEXT OK prints whether a target was met and sets missed=1 when it was not.
verdict() {
    if [ "$2" = 1 ]; then echo "met:    $1"; else echo "MISSED: $1"; missed=1; fi
}

# bench_work_dir PREFIX sets work to $BENCH_WORK (created if
# needed, kept afterwards, so its worlds are reused) or else to a new temporary directory that
# is removed when the script exits.
bench_work_dir() {
    if [ -n "${BENCH_WORK:-}" ]; then
        work=$BENCH_WORK
        mkdir -p "$work"
    else
        work=$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")
        trap 'rm -rf "$work"' EXIT
    fi
}
