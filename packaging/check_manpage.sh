#!/usr/bin/env bash
# Checks that a program's manual page reads right:
#   check_manpage.sh NAME PROGRAM MANPAGE.gz [OTHER_PROGRAM]...
# - man --warnings and groff -ww print no warning about it;
# - it has NAME, SYNOPSIS, DESCRIPTION, OPTIONS, EXIT STATUS, FILES, EXAMPLES and SEE ALSO,
#   in that order, none empty;
# - its SYNOPSIS is --help's usage, each form on a line of its own and nothing more or less
#   (a form that wraps in --help must not spill into the DESCRIPTION);
# - its EXIT STATUS names 0 and the status the program exits with on an unknown option;
# - its EXAMPLES run the program, and its SEE ALSO names every OTHER_PROGRAM.
# Exits 77 (skipped) where man or groff is not installed.
set -uo pipefail
name=$1 program=$(realpath "$2") manpage=$3
shift 3
for tool in man groff; do
    command -v "$tool" >/dev/null || {
        echo "$name: $tool is not installed (apt-get install man-db); page not checked" >&2
        exit 77
    }
done
failures=0
fail() { echo "$name: $*" >&2; failures=$((failures + 1)); }

warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$manpage" 2>&1 >/dev/null)
[ -z "$warnings" ] || fail "man --warnings: $warnings"
warnings=$(zcat -f "$manpage" | groff -man -Tutf8 -ww -z 2>&1)
[ -z "$warnings" ] || fail "groff -ww: $warnings"

source=$(zcat -f "$manpage")
# The page as text, each paragraph on one line (no filling, so no hyphenation).
text=$(printf '%s\n' "$source" | groff -man -Tascii -rLL=4000n -P-cbou 2>/dev/null)
# The text of one section, its lines without their indentation.
section() {
    printf '%s\n' "$text" | awk -v want="$1" '
        /^[^ \t]/ { on = ($0 == want); next }
        on && NF { sub(/^[ \t]+/, ""); print }'
}

sections=$(printf '%s\n' "$source" | sed -n -E 's/^\.SH +"?([^"]*)"? *$/\1/p')
required=(NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" FILES EXAMPLES "SEE ALSO")
[ "$(printf '%s\n' "$sections" | grep -Fx -f <(printf '%s\n' "${required[@]}"))" = \
    "$(printf '%s\n' "${required[@]}")" ] ||
    fail "the sections are: $(paste -sd, <<<"$sections"); wanted these in this order: $(
        printf '%s\n' "${required[@]}" | paste -sd,)"
for wanted in "${required[@]}"; do
    [ -n "$(section "$wanted")" ] || fail "$wanted is missing or empty"
done

# --help's usage forms: the "Usage:" line and the indented lines after it, a line that
# starts with the program's name (after "or:") opening the next form.
help=$("$program" --help) || fail "--help failed"
forms=$(printf '%s\n' "$help" | awk -v name="$name" '
    /^Usage:/ { on = 1; sub(/^Usage:[ \t]*/, ""); form = $0; next }
    on && /^[ \t]/ {
        sub(/^[ \t]+(or:[ \t]+)?/, "")
        if (index($0, name " ") == 1) { print form; form = $0 } else { form = form " " $0 }
        next }
    on { print form; exit }' | tr -s ' \t' ' ')
synopsis=$(section SYNOPSIS | tr -s ' \t' ' ')
if [ "$synopsis" != "$forms" ]; then
    fail "SYNOPSIS differs from --help's usage, one form a line:"
    diff <(printf '%s\n' "$forms") <(printf '%s\n' "$synopsis") | sed 's/^/    /' >&2
fi

exit_status=$(section "EXIT STATUS")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
(cd "$scratch" && timeout 30 "$program" --no-such-option-here </dev/null >/dev/null 2>&1)
usage_status=$?
for status in 0 "$usage_status"; do
    grep -qE "^$status( |$)" <<<"$exit_status" ||
        fail "EXIT STATUS does not say what $status means (the program exits $status on an unknown option)"
done

section EXAMPLES | grep -q "^$name\\b" || fail "EXAMPLES never run $name"
see_also=$(section "SEE ALSO")
for other in "$@"; do
    [ "$other" = "$name" ] && continue
    grep -qE "(^|[ ,])$other\\(1\\)" <<<"$see_also" || fail "SEE ALSO leaves out $other(1)"
done

[ "$failures" -eq 0 ]
