#!/usr/bin/env bash
# Shows that check_manpage.sh catches a spilling SYNOPSIS: the page help2man makes from the
# plain --help of a program whose usage wraps (its second line lands in the DESCRIPTION)
# must fail the check with that finding.
#   check_manpage_spill.sh HELP2MAN NAME PROGRAM INCLUDE [OTHER_PROGRAM]...
set -uo pipefail
help2man=$1 name=$2 program=$3 include=$4
shift 4
here=$(dirname "$0")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

"$help2man" --no-info --section=1 --include="$include" --output="$scratch/$name.1" \
    "$program" || exit 1
findings=$("$here/check_manpage.sh" "$name" "$program" "$scratch/$name.1" "$@" 2>&1)
case $? in
    0) echo "check_manpage.sh passed a page whose SYNOPSIS spills" >&2; exit 1 ;;
    77) echo "$findings" >&2; exit 77 ;;
esac
grep -q "SYNOPSIS differs from --help's usage" <<<"$findings" || {
    printf 'check_manpage.sh did not name the spilling SYNOPSIS:\n%s\n' "$findings" >&2
    exit 1
}
