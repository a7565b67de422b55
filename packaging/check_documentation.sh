#!/usr/bin/env bash
# Checks a program's options against its documentation:
#   check_documentation.sh NAME PROGRAM MANPAGE.gz COMPLETION [OTHER_PROGRAM]...
# - every option --help lists (in its usage or at the head of an option line) appears in
#   the manual page and is offered by the completion;
# - the manual page and the completion name no option --help does not list (of the page's
#   examples, only the lines that run the program count, and an option right after the
#   name of one of the OTHER_PROGRAMs, as "region2pak --salvage", is that program's);
# - every option named anywhere exists: the program does not answer it as an unknown one;
# - an option whose value --help calls DIR (or OUTDIR) completes folders only, one called
#   FILE files.
# Exits 77 (skipped) after the manual page checks where bash-completion is not installed.
set -uo pipefail
name=$1 program=$(realpath "$2") manpage=$3 completion=$(realpath "$4")
shift 4
others=$(printf '%s\n' "$@" | grep -vx -- "$name" | paste -sd '|')
failures=0
fail() { echo "$name: $*" >&2; failures=$((failures + 1)); }
# An option starts a word; the "-" after a placeholder (.region2pak-<pid>-XXXXXX) is a name's.
options_in() { grep -oE '(^|[^-A-Za-z0-9_>])--?[A-Za-z][-A-Za-z0-9]*' | sed -E 's/^[^-]+//' | sort -u; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

help=$("$program" --help) || { echo "$name --help failed" >&2; exit 1; }
usage=$(printf '%s\n' "$help" | awk '/^Usage:/ { on = 1; print; next } on && /^[ \t]/ { print; next } { on = 0 }')
option_heads=$(printf '%s\n' "$help" | grep -E '^[[:space:]]+-' | sed -E 's/^[[:space:]]+//; s/(  |\t).*//')
# The options --help lists, read as the completions read them.
listed=$(printf '%s\n' "$help" | awk -f "$(dirname "$(realpath "$0")")/help_options.awk" |
    awk -F'\t' '$1 == "option" { print $2 }' | sort -u)
[ -n "$listed" ] || fail "--help lists no option"

# The page's text, of its examples only the command lines that run this program (the
# others show other commands, mkdir -p or pakcheck --summary).
in_manpage=$(zcat "$manpage" | sed -E 's/\\-/-/g; s/\\f[BIRP]//g; s/\\\(..//g' |
    awk -v name="$name" '/^\.SH/ { examples = ($0 ~ /EXAMPLES/) } !examples || index($0, name " ") == 1' |
    sed -E "${others:+s/(^|[^-A-Za-z0-9_])($others)( +--?[A-Za-z][-A-Za-z0-9]*)+/\1\2/g}" |
    options_in)

# Set differences of two sorted lists.
missing_from() { comm -23 <(printf '%s\n' "$1") <(printf '%s\n' "$2") | grep -v '^$'; }

for option in $(missing_from "$listed" "$in_manpage"); do
    fail "the manual page lacks $option"
done
for option in $(missing_from "$in_manpage" "$listed"); do
    fail "the manual page names $option, which --help does not list"
done

# An option exists when the program, run with it alone in an empty folder, answers
# otherwise than it does to an option it surely lacks (getopt's message, a usage error,
# or a program that takes it for a file name), the option's own name set aside.
answer_to() {
    local status letter=${1#-}
    (cd "$scratch" && timeout 30 "$program" "$1" </dev/null >/dev/null 2>"$scratch/.stderr")
    status=$?
    echo "$status $(sed -e "s|$1|OPTION|g" -e "s|'$letter'|'OPTION'|g" "$scratch/.stderr")"
}
unused_letter=$(for letter in Q W X Y Z K V; do
    grep -qx -- "-$letter" <<<"$listed" || { echo "$letter"; break; }
done)
unknown_short=$(answer_to "-$unused_letter")
unknown_long=$(answer_to --no-such-option-here)
exists() {
    case $1 in
        --*) [ "$(answer_to "$1")" != "$unknown_long" ] ;;
        *) [ "$(answer_to "$1")" != "$unknown_short" ] ;;
    esac
}
checked_options=$(printf '%s\n%s\n' "$listed" "$in_manpage" | sort -u)

completion_checks() {
    local bash_completion=/usr/share/bash-completion/bash_completion
    if [ ! -r "$bash_completion" ]; then
        echo "$name: bash-completion is not installed; completion not checked" >&2
        return 77
    fi
    # Prints the completion's candidates for the command line "NAME WORD...", the last word
    # being the one completed, run in a folder holding a folder and a file.
    mkdir -p "$scratch/box/afolder" && : >"$scratch/box/afile"
    complete_line() {
        (cd "$scratch/box" && bash -c '
            source "$1" && source "$2" && shift 2
            COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
            COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
            function=$(complete -p "$1" | sed -E "s/.*-F ([^ ]+).*/\1/")
            "$function" "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
            printf "%s\n" "${COMPREPLY[@]}"' - "$bash_completion" "$completion" "$name" "$@")
    }
    offered=$(complete_line - | sort -u)
    for option in $(missing_from "$listed" "$offered"); do
        fail "the completion does not offer $option"
    done
    for option in $(missing_from "$offered" "$listed"); do
        fail "the completion offers $option, which --help does not list"
    done
    checked_options=$(printf '%s\n%s\n' "$checked_options" "$offered" | sort -u)

    local pattern option kind candidates
    for kind in DIR FILE; do
        pattern="--?[A-Za-z][-A-Za-z0-9]*[ =][[(]?[A-Z_]*$kind\\b"
        for option in $(printf '%s\n%s\n' "$usage" "$option_heads" | grep -oE -- "$pattern" |
                        sed -E 's/[ =].*//' | sort -u); do
            candidates=$(complete_line "$option" "")
            if ! grep -qx 'afolder/\?' <<<"$candidates"; then
                fail "$option $kind does not complete a folder"
            fi
            if [ "$kind" = DIR ] && grep -qx afile <<<"$candidates"; then
                fail "$option DIR completes a file"
            fi
            if [ "$kind" = FILE ] && ! grep -qx afile <<<"$candidates"; then
                fail "$option FILE does not complete a file"
            fi
        done
    done
    return 0
}
completion_checks
completion_status=$?

for option in $checked_options; do
    exists "$option" || fail "$option does not exist: the program answers as to an unknown option"
done

[ "$failures" -eq 0 ] || exit 1
exit "$completion_status"
