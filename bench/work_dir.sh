# Sourced by the benchmark scripts. bench_work_dir PREFIX sets work to $BENCH_WORK (created if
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
