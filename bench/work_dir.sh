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

# pack_world DIR REGIONS BUILD makes DIR/world/ hold packs once: copied from $WORLD (a folder of
# packs) when it is set, else converted from a world genworld makes with REGIONS full regions.
pack_world() {
    local dir=$1 regions=$2 build=$3
    [ -f "$dir/world/X0_Z0.pak" ] && return 0
    if [ -n "${WORLD:-}" ]; then
        mkdir -p "$dir/world"
        cp "$WORLD"/*.pak "$dir/world/"
    else
        "$build/genworld" --out "$dir" --regions "$regions" --chunks 1024 >/dev/null
        (cd "$dir" && "$OLDPWD/$build/region2pak" -q -j 0 >/dev/null)
    fi
}

# cpu_seconds CMD... and wall_seconds CMD... print the seconds a command and its children took:
# processor time (user + system) or wall clock; its output is dropped.
cpu_seconds() {
    local TIMEFORMAT='%U %S'
    { time "$@" >/dev/null 2>&1; } 2>&1 | awk '{ printf "%.3f\n", $1 + $2 }'
}
wall_seconds() {
    local TIMEFORMAT='%R'
    { time "$@" >/dev/null 2>&1; } 2>&1 | awk '{ printf "%.3f\n", $1 }'
}
# median_of prints the median of the numbers on standard input, one per line.
median_of() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
