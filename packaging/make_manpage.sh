#!/usr/bin/env bash
# Writes a program's manual page with help2man:
#   make_manpage.sh NAME PROGRAM INCLUDE OUTPUT [OTHER_PROGRAM]...
# DESCRIPTION, OPTIONS and EXIT STATUS are its --help (laid out by help_for_man.awk);
# SYNOPSIS is --help's usage, one form to a synopsis block, options bold and values
# italic; INCLUDE (packaging/man/NAME.h2m) gives NAME, FILES, EXAMPLES and any other
# section; SEE ALSO names every OTHER_PROGRAM.
set -euo pipefail
name=$1 program=$(realpath "$2") include=$3 output=$4
shift 4
here=$(cd "$(dirname "$0")" && pwd)
help2man=${HELP2MAN:-help2man}
# The page's date is the release's, from the changelog, so that the same source makes the
# same package in any month (help2man takes SOURCE_DATE_EPOCH where it is set).
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
    released=$(sed -n 's/^ -- .*>  //p' "$here/changelog" | head -n 1)
    SOURCE_DATE_EPOCH=$(date -d "$released" +%s 2>/dev/null) && export SOURCE_DATE_EPOCH
fi

generated=$(mktemp)
trap 'rm -f "$generated"' EXIT

# Each form of the usage as help_for_man.awk joins it: "Usage: NAME ..." then "  or:  NAME ...".
synopsis() {
    MAN_PROGRAM=$program "$here/help_for_man.sh" --help |
        awk '/^(Usage:|  or:  )/ { sub(/^(Usage:|  or:  ) */, ""); print; next } { exit }' |
        awk '
            # A word of a form: an option bold (its =VALUE italic), a lower-case literal
            # (day|night) bold, a value (DIR, FILE.png, X0) italic; brackets, bars, commas
            # and "..." stay roman.
            function markup(a_Word,    Name)
            {
                if (a_Word ~ /^-/)
                {
                    Name = a_Word
                    sub(/=.*/, "", Name)
                    a_Word = substr(a_Word, length(Name) + 1)
                    gsub(/-/, "\\-", Name)
                    return "\\fB" Name "\\fR" (a_Word == "" ? "" : "=\\fI" substr(a_Word, 2) "\\fR")
                }
                if (a_Word ~ /^[a-z][-a-z]*$/)
                {
                    gsub(/-/, "\\-", a_Word)
                    return "\\fB" a_Word "\\fR"
                }
                return "\\fI" a_Word "\\fR"
            }
            {
                printf ".SY %s\n", $1
                Rest = substr($0, length($1) + 2)
                Out = ""
                while (Rest != "")
                {
                    if (match(Rest, /^(\.\.\.|[][()|, ])/))
                    {
                        Out = Out substr(Rest, 1, RLENGTH)
                    }
                    else
                    {
                        match(Rest, /^[^][()|, ]+/)
                        Word = substr(Rest, 1, RLENGTH)
                        if (sub(/\.\.\.$/, "", Word))
                        {
                            RLENGTH -= 3
                        }
                        Out = Out markup(Word)
                    }
                    Rest = substr(Rest, RLENGTH + 1)
                }
                print Out
                print ".YS"
            }'
}

{
    # No hyphenation (a path or an option broken at the end of a line reads as another
    # one) and a ragged right edge (the long paths would stretch the spaces of a line).
    printf '%s\n' "[<DESCRIPTION]" .nh ".ad l"
    echo "[SYNOPSIS]"
    synopsis
    echo "[SEE ALSO]"
    for other in "$@"; do
        [ "$other" = "$name" ] || printf '.BR %s (1)\n' "$other"
    done | sed '$!s/$/,/'
} >"$generated"

MAN_PROGRAM=$program "$help2man" --no-info --section=1 --include="$include" \
    --include="$generated" --output="$output" "$here/help_for_man.sh"
