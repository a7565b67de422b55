#!/usr/bin/env bash
# Writes the bash completion of a program from its --help, so that it offers exactly the
# options the program lists.
#   make_completion.sh NAME PROGRAM OUTPUT
# What a value completes to follows its name in --help: REGION_FILE a region file of
# region/; a name holding DIR (DIR, OUTDIR) a folder; PACK a pack or folder; FILE, PATH and
# INPUT a file or folder; any other value (N, Y, X0,Z0,X1,Z1) nothing.
set -euo pipefail
name=$1 program=$2 output=$3
here=$(dirname "$0")

help=$("$program" --help)
table=$(printf '%s\n' "$help" | awk -f "$here/help_options.awk")

completer_for() {
    case $1 in
        REGION_FILE*) echo 'COMPREPLY=($(cd region 2>/dev/null && compgen -f -X "!*.mcr*" -- "$cur"))' ;;
        *DIR*) echo '_filedir -d' ;;
        *PACK*) echo '_filedir pak' ;;
        *FILE* | *PATH* | *INPUT*) echo '_filedir' ;;
        *) echo ':' ;;
    esac
}

# The options that take a value, one case per way of completing it.
words=() completers=()
declare -A options_of
operand=
while IFS=$'\t' read -r kind option metavar; do
    if [ "$kind" = operand ]; then
        operand=$option
        continue
    fi
    words+=("$option")
    if [ -n "$metavar" ]; then
        completer=$(completer_for "$metavar")
        [ -n "${options_of[$completer]+set}" ] || completers+=("$completer")
        options_of[$completer]+="${options_of[$completer]:+|}$option"
    fi
done <<<"$table"
cases=()
for completer in "${completers[@]}"; do
    cases+=("        ${options_of[$completer]}) $completer; return ;;")
done

function=_${name//-/_}
{
    echo "# bash completion for $name, generated from \`$name --help\` at build time"
    echo "$function()"
    echo "{"
    echo "    local cur prev words cword split"
    echo "    _init_completion -s || return"
    if [ ${#cases[@]} -gt 0 ]; then
        echo "    case \$prev in"
        printf '%s\n' "${cases[@]}"
        echo "    esac"
    fi
    echo "    \$split && return"
    echo "    if [[ \$cur == -* ]]; then"
    echo "        COMPREPLY=(\$(compgen -W '${words[*]}' -- \"\$cur\"))"
    echo "        return"
    echo "    fi"
    echo "    $(completer_for "${operand:-NONE}")"
    echo "} &&"
    echo "    complete -F $function $name"
} >"$output.tmp"
mv "$output.tmp" "$output"
