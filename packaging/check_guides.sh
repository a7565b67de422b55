#!/usr/bin/env bash
# Checks the guides under docs/ against the programs and against each other:
#   check_guides.sh options NAME PROGRAM GUIDE.md
#       every option the program's --help lists (read as the completions read it, by
#       help_options.awk) opens an entry of the guide: a heading that names it, as
#       "### `-j N`, `--jobs=N`"; and every option a heading names is one --help lists,
#       so a guide keeps no entry for an option the program has dropped. The rows of the
#       guide's exit status table ("| **3** | ...") are the statuses --help's "Exit status"
#       list gives, one a line ("  3  every file ...").
#   check_guides.sh links FILE.md...
#       every relative link and image of each file names a file that exists, and a link
#       to "#anchor" a heading of the file it points into.
set -uo pipefail
here=$(dirname "$(realpath "$0")")
failures=0
fail() { echo "$*" >&2; failures=$((failures + 1)); }
options_in() { grep -oE '(^|[^-A-Za-z0-9_])--?[A-Za-z][-A-Za-z0-9]*' | sed -E 's/^[^-]+//' | sort -u; }
missing_from() { comm -23 <(printf '%s\n' "$1") <(printf '%s\n' "$2") | grep -v '^$'; }
# fail_each A B MESSAGE: one failure for each item of list A missing from list B, MESSAGE with
# %s for the item.
fail_each() {
    local item
    for item in $(missing_from "$1" "$2"); do
        fail "${3//%s/$item}"
    done
}

check_options() {
    local name=$1 program=$2 guide=$3 help listed headed
    [ -r "$guide" ] || { fail "$name: no guide $guide"; return; }
    help=$("$program" --help) || { fail "$name --help failed"; return; }
    listed=$(printf '%s\n' "$help" | awk -f "$here/help_options.awk" |
        awk -F'\t' '$1 == "option" { print $2 }' | sort -u)
    [ -n "$listed" ] || fail "$name: --help lists no option"
    # Headings outside fenced code blocks (a "# comment" in an example is no heading).
    headed=$(awk '/^```/ { code = !code; next } !code && /^#/' "$guide" | options_in)
    fail_each "$listed" "$headed" "$name: $guide has no entry (a heading) for %s"
    fail_each "$headed" "$listed" "$name: $guide has an entry for %s, which --help does not list"

    local in_help in_guide
    in_help=$(printf '%s\n' "$help" | awk '/^Exit status/ { on = 1 } on && /^$/ { on = 0 } on' |
        sed -nE 's/^  ([0-9]+)  .*/\1/p' | sort -u)
    in_guide=$(awk '/^#+ Exit status/ { on = 1; next } /^#/ { on = 0 } on' "$guide" |
        sed -nE 's/^\| \*\*([0-9]+)\*\* \|.*/\1/p' | sort -u)
    [ -n "$in_help" ] || fail "$name: --help gives no exit status"
    fail_each "$in_help" "$in_guide" "$name: $guide's exit status table lacks %s"
    fail_each "$in_guide" "$in_help" "$name: $guide gives exit status %s, which --help does not"
}

# GitHub's anchor for a heading: lower case, punctuation dropped, spaces turned to hyphens.
anchors_of() {
    awk '/^```/ { code = !code; next } !code && /^#+ /' "$1" | sed -E 's/^#+ +//' |
        tr '[:upper:]' '[:lower:]' | sed -E 's/[^a-z0-9 _-]//g; s/ /-/g'
}

check_links() {
    local file dir link target path anchor
    for file in "$@"; do
        dir=$(dirname "$file")
        # Inline links and images, ](target) or ](target "title"), outside fenced code.
        while IFS= read -r link; do
            target=${link%% *}
            case $target in
                *://* | mailto:*) continue ;;
            esac
            path=${target%%#*}
            anchor=
            [[ $target == *#* ]] && anchor=${target#*#}
            if [ -z "$path" ]; then
                path=$file
            else
                path=$dir/$path
                if [ ! -e "$path" ]; then
                    fail "$file: the link $target names no file"
                    continue
                fi
            fi
            if [ -n "$anchor" ] && [[ $path == *.md ]] && ! anchors_of "$path" | grep -qxF -- "$anchor"; then
                fail "$file: the link $target names no heading of $path"
            fi
        done < <(awk '/^```/ { code = !code; next } !code' "$file" |
                 grep -oE '\]\([^)]+\)' | sed -E 's/^\]\(//; s/\)$//')
    done
}

case ${1:-} in
    options) [ $# -eq 4 ] || { echo "usage: $0 options NAME PROGRAM GUIDE.md" >&2; exit 2; }
             check_options "$2" "$(realpath "$3")" "$4" ;;
    links) shift; [ $# -gt 0 ] || { echo "usage: $0 links FILE.md..." >&2; exit 2; }
           check_links "$@" ;;
    *) echo "usage: $0 options NAME PROGRAM GUIDE.md | links FILE.md..." >&2; exit 2 ;;
esac
[ "$failures" -eq 0 ]
