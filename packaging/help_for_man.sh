#!/bin/sh
# What help2man runs in place of the program $MAN_PROGRAM: the program itself, its --help
# as help_for_man.awk lays it out for a manual page.
#   MAN_PROGRAM=PROGRAM help2man ... help_for_man.sh
set -eu
if [ "$*" = --help ]; then
    help=$("$MAN_PROGRAM" --help)
    printf '%s\n' "$help" | awk -f "$(dirname "$0")/help_for_man.awk"
else
    exec "$MAN_PROGRAM" "$@"
fi
