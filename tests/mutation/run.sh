#!/usr/bin/env bash
# Mutation sample: puts each small fault listed in mutants.txt into a copy of the source tree,
# one at a time, rebuilds what changed, runs the suite and tells which faults it catches.
#
#   tests/mutation/run.sh [-j N] [-b N] [-t SECONDS] [-a AREA[,AREA...]] [-w DIR] [-l] [TABLE]
#
#   -j N   mutants at once, each in its own copy of the tree and build folder (default 1)
#   -b N   jobs of cmake --build and ctest inside each (default 3)
#   -t S   seconds the suite may take on one mutant; a hang counts as caught (default 300)
#   -a A   only the mutants of these areas (or at these lines of the table)
#   -w DIR folder for the copies, builds and logs (default build-mutation/ in the tree)
#   -l     only list the mutants and whether each still applies; build nothing
#   TABLE  the list of mutants (default tests/mutation/mutants.txt; its header gives the format)
#
# A mutant counts as caught when a test fails on it and fails again when run alone. When that
# test passes then (it fails at times by itself), the suite runs once more and decides; a
# mutant that meets such a failure twice is reported "flaky", not caught.
#
# The tree itself is never changed: a mutant lives in a copy, is undone there after its run and
# on any exit, interrupted or not. The copies and builds are kept for the next run, which then
# rebuilds only what changed. Results: DIR/results.txt and the summary on standard output.
# Exit status: 0 when the sample ran (whatever it found), 1 when it could not, 2 on a usage error.
set -u -o pipefail

Usage()
{
    sed -n '4,13s/^# \{0,1\}//p' "$0" >&2
    exit 2
}

SCRIPT_DIR=$(cd "$(dirname "$0")" && pwd)
TREE=$(cd "$SCRIPT_DIR/../.." && pwd)
# The commit the copies are made from, taken now: the tree may move on while the sample runs.
COMMIT=$(cd "$TREE" && git rev-parse --short HEAD 2>/dev/null)
WORKERS=1
JOBS=3
LIMIT=300
AREAS=""
WORK="$TREE/build-mutation"
LIST_ONLY=0
while getopts "j:b:t:a:w:lh" Option; do
    case $Option in
    j) WORKERS=$OPTARG ;;
    b) JOBS=$OPTARG ;;
    t) LIMIT=$OPTARG ;;
    a) AREAS=$OPTARG ;;
    w) WORK=$OPTARG ;;
    l) LIST_ONLY=1 ;;
    *) Usage ;;
    esac
done
shift $((OPTIND - 1))
TABLE=${1:-$SCRIPT_DIR/mutants.txt}
for Number in "$WORKERS" "$JOBS" "$LIMIT"; do
    [[ $Number =~ ^[1-9][0-9]*$ ]] || Usage
done
[[ -r $TABLE ]] || { echo "run.sh: cannot read $TABLE" >&2; exit 2; }
TABLE_NAME=$(basename "$TABLE")
mkdir -p "$WORK" || exit 1
WORK=$(cd "$WORK" && pwd)
# The run reads a copy, so that editing the table meanwhile changes nothing of it.
cp "$TABLE" "$WORK/table" || exit 1
TABLE="$WORK/table"
# A test that hangs is stopped first, so that the log names it.
TEST_LIMIT=$((LIMIT * 2 / 3 > 0 ? LIMIT * 2 / 3 : 1))

# The table's reader and the exact-text replacement: literal strings, never patterns.
read -r -d '' HELPER <<'EOF'
import os, sys

def unescape(text):
    out, i = [], 0
    while i < len(text):
        pair = text[i:i + 2]
        if pair in ("\\|", "\\\\"):
            out.append(pair[1]); i += 2
        elif pair == "\\n":
            out.append("\n"); i += 2
        else:
            out.append(text[i]); i += 1
    return "".join(out)

def fields(line):
    parts, current, i = [], [], 0
    while i < len(line):
        if line[i] == "\\" and i + 1 < len(line):
            current.append(line[i:i + 2]); i += 2
        elif line.startswith(" | ", i):
            parts.append("".join(current)); current = []; i += 3
        else:
            current.append(line[i]); i += 1
    parts.append("".join(current))
    return [part.strip() for part in parts]

def table(path):
    mutants = {}
    with open(path, encoding="utf-8") as source:
        for number, line in enumerate(source, 1):
            line = line.rstrip("\n")
            if not line.strip() or line.lstrip().startswith("#"):
                continue
            parts = fields(line)
            if len(parts) != 5 or not all(parts[:3]) or not parts[4]:
                sys.exit("%s:%d: not 'area | file | original | replacement | what it breaks'"
                         % (path, number))
            area, name, original, replacement, what = parts
            mutants[number] = (area, name, unescape(original), unescape(replacement), what)
    return mutants

def applies(root, mutant):
    path = os.path.join(root, mutant[1])
    if not os.path.isfile(path):
        return None, "no file " + mutant[1]
    with open(path, encoding="utf-8", newline="") as source:
        text = source.read()
    found = text.count(mutant[2])
    if found != 1:
        return None, "the original text occurs %d times in %s" % (found, mutant[1])
    return text, ""

command, path = sys.argv[1], sys.argv[2]
mutants = table(path)
if command == "list":
    wanted = set(filter(None, sys.argv[3].split(",")))
    for number, (area, name, original, replacement, what) in mutants.items():
        if not wanted or area in wanted or str(number) in wanted:
            print("\t".join([str(number), area, name, what.replace("\t", " ")]))
elif command == "check":
    text, why = applies(sys.argv[4], mutants[int(sys.argv[3])])
    print(why or "applies")
elif command == "apply":
    number, root, saved = int(sys.argv[3]), sys.argv[4], sys.argv[5]
    mutant = mutants[number]
    text, why = applies(root, mutant)
    if text is None:
        print(why)
        sys.exit(3)
    target = os.path.join(root, mutant[1])
    with open(saved + ".text", "w", encoding="utf-8", newline="") as copy:
        copy.write(text)
    with open(saved + ".path", "w", encoding="utf-8") as record:
        record.write(target)
    with open(target, "w", encoding="utf-8", newline="") as changed:
        changed.write(text.replace(mutant[2], mutant[3], 1))
elif command == "show":
    area, name, original, replacement, what = mutants[int(sys.argv[3])]
    flat = lambda text: " ".join(text.split())
    print("%s: %s  [%s -> %s]" % (name, what, flat(original), flat(replacement)))
EOF

Helper()
{
    python3 -c "$HELPER" "$@"
}

# Undoes the mutant a worker left in its copy, if any: the original text goes back, with a new
# time, so the next build compiles it again.
Restore()
{
    local Saved=$1
    if [[ -f $Saved.path ]]; then
        cat "$Saved.text" >"$(cat "$Saved.path")" && rm -f "$Saved.path" "$Saved.text"
    fi
}

# Brings a copy up to the tree's files (tracked and new, not ignored), touching only the files
# that differ, so that the build stays incremental.
SyncCopy()
{
    local Copy=$1
    mkdir -p "$Copy"
    (cd "$TREE" && git ls-files -z -co --exclude-standard) | python3 -c '
import os, shutil, sys
tree, copy = sys.argv[1], sys.argv[2]
names = [n for n in sys.stdin.read().split("\0") if n]
manifest = os.path.join(copy, ".mutation-files")
if os.path.exists(manifest):
    for old in set(open(manifest).read().split("\0")) - set(names):
        if old and os.path.lexists(os.path.join(copy, old)):
            os.remove(os.path.join(copy, old))
for name in names:
    source, target = os.path.join(tree, name), os.path.join(copy, name)
    if not os.path.isfile(source):
        continue
    with open(source, "rb") as f:
        data = f.read()
    if os.path.isfile(target):
        with open(target, "rb") as f:
            if f.read() == data:
                continue
    os.makedirs(os.path.dirname(target), exist_ok=True)
    with open(target, "wb") as f:
        f.write(data)
    shutil.copymode(source, target)
open(manifest, "w").write("\0".join(names))
' "$TREE" "$Copy"
}

# The next mutant's table line from the shared queue; false when none is left.
NextMutant()
{
    (
        flock 9
        local Index
        Index=$(cat "$WORK/queue.next")
        local Line
        Line=$(sed -n "$((Index + 1))p" "$WORK/queue")
        [[ -n $Line ]] || exit 1
        echo $((Index + 1)) >"$WORK/queue.next"
        echo "$Line"
    ) 9>"$WORK/queue.lock"
}

# Runs a command in the background (timeout puts it in a process group of its own, and passes a
# signal on to all of it) so that a worker's trap can stop it at once.
Child=""
RunLimited()
{
    local Seconds=$1 Log=$2
    shift 2
    timeout -k 10 "$Seconds" "$@" >"$Log" 2>&1 &
    Child=$!
    wait "$Child"
    local Status=$?
    Child=""
    return $Status
}

# The first test ctest names as failed, timed out or not run in a log.
FirstFailure()
{
    grep -E 'Test +#[0-9]+: ' "$1" | grep -E '\*\*\*|Exception' | head -n 1 |
        sed -E 's/.*Test +#[0-9]+: ([^ ]+).*/\1/'
}

# Runs the suite on the mutant in a_Build and sets Status and First. A failing test is run
# again alone; when it passes then, the whole suite runs once more and has the last word.
Judge()
{
    local Number=$1 Build=$2 Logs=$3 Try Log
    for Try in 1 2; do
        Log="$Logs/$Number.test$Try.log"
        RunLimited "$LIMIT" "$Log" ctest --test-dir "$Build" -j "$JOBS" --timeout "$TEST_LIMIT" \
            --stop-on-failure --output-on-failure
        case $? in
        0)
            Status="survived"
            return
            ;;
        124 | 137)
            Status="caught" First="(the suite hung past ${LIMIT} s)"
            return
            ;;
        esac
        Status="caught"
        First=$(FirstFailure "$Log")
        if [[ -z $First ]]; then
            First="(ctest failed; see $Log)"
            return
        fi
        if ! RunLimited "$LIMIT" "$Logs/$Number.again$Try.log" ctest --test-dir "$Build" \
            -R "^${First//./\\.}\$" --timeout "$TEST_LIMIT" --output-on-failure; then
            return
        fi
        Status="flaky" First="$First failed, then passed when run again"
    done
}

Worker()
{
    local Id=$1
    local Copy="$WORK/src-$Id" Build="$WORK/build-$Id" Saved="$WORK/state-$Id/mutant"
    local Logs="$WORK/state-$Id"
    mkdir -p "$Logs" "$WORK/results"
    trap '[[ -n $Child ]] && kill -TERM "$Child" 2>/dev/null; wait; Restore "$Saved"; exit 1' INT TERM
    Restore "$Saved"
    SyncCopy "$Copy" || { touch "$WORK/broken"; return 1; }
    echo "worker $Id: building the unmutated tree in $Build" >&2
    if ! (cd "$Copy" && RunLimited 1800 "$Logs/configure.log" cmake --preset default -B "$Build") ||
        ! RunLimited 3600 "$Logs/build.log" cmake --build "$Build" -j "$JOBS"; then
        echo "worker $Id: the unmutated tree does not build; see $Logs/" >&2
        touch "$WORK/broken"
        return 1
    fi
    if ! RunLimited "$LIMIT" "$Logs/baseline.log" ctest --test-dir "$Build" -j "$JOBS" \
        --timeout "$TEST_LIMIT"; then
        echo "worker $Id: the suite fails without a mutant; see $Logs/baseline.log" >&2
        touch "$WORK/broken"
        return 1
    fi
    local Entry Number Area File What Status First Why
    while [[ ! -e $WORK/broken ]] && Entry=$(NextMutant); do
        IFS=$'\t' read -r Number Area File What <<<"$Entry"
        First=""
        Why=$(Helper apply "$TABLE" "$Number" "$Copy" "$Saved")
        case $? in
        0)
            if ! RunLimited 3600 "$Logs/$Number.build.log" cmake --build "$Build" -j "$JOBS"; then
                Status="did-not-build"
            else
                Judge "$Number" "$Build" "$Logs"
            fi
            ;;
        3) Status="not-applicable" First=$Why ;;
        *)
            echo "worker $Id: cannot apply mutant at line $Number: $Why" >&2
            touch "$WORK/broken"
            Restore "$Saved"
            return 1
            ;;
        esac
        Restore "$Saved"
        printf '%s\t%s\t%s\t%s\t%s\n' "$Number" "$Area" "$Status" "$First" "$What" \
            >"$WORK/results/$Number"
        echo "line $Number ($Area): $Status${First:+ - $First}" >&2
    done
}

Summary()
{
    local Out="$WORK/results.txt"
    {
        echo "Mutation sample of $COMMIT" \
            "($TABLE_NAME, suite limit ${LIMIT} s)"
        echo
        awk -F'\t' '
            { order[$2] = order[$2] ? order[$2] : ++areas; name[order[$2]] = $2
              count[$2, $3]++ }
            END {
                for (i = 1; i <= areas; i++) {
                    a = name[i]; built = count[a, "caught"] + count[a, "survived"]
                    built += count[a, "flaky"]
                    line = sprintf("%-10s %2d of %2d caught", a, count[a, "caught"], built)
                    if (count[a, "flaky"]) line = line sprintf(", %d flaky", count[a, "flaky"])
                    if (count[a, "not-applicable"]) line = line sprintf(", %d not applicable", count[a, "not-applicable"])
                    if (count[a, "did-not-build"]) line = line sprintf(", %d did not build", count[a, "did-not-build"])
                    print line
                    total["caught"] += count[a, "caught"]; total["built"] += built
                    total["flaky"] += count[a, "flaky"]; total["na"] += count[a, "not-applicable"]; total["dnb"] += count[a, "did-not-build"]
                }
                line = sprintf("%-10s %2d of %2d caught", "all", total["caught"], total["built"])
                if (total["flaky"]) line = line sprintf(", %d flaky", total["flaky"])
                if (total["na"]) line = line sprintf(", %d not applicable", total["na"])
                if (total["dnb"]) line = line sprintf(", %d did not build", total["dnb"])
                print line
            }' "$WORK/selected"
        local Kind
        for Kind in survived flaky did-not-build not-applicable; do
            if grep -q -P "^[^\t]*\t[^\t]*\t$Kind\t" "$WORK/selected"; then
                echo
                echo "${Kind//-/ }:"
                while IFS=$'\t' read -r Number Area Status First What; do
                    [[ $Status == "$Kind" ]] || continue
                    echo "  line $Number, $Area: $(Helper show "$TABLE" "$Number")"
                    [[ $Kind == not-applicable || $Kind == flaky ]] && echo "      ($First)"
                done <"$WORK/selected"
            fi
        done
        echo
        echo "caught, with the first failing test:"
        grep -q -P "^[^\t]*\t[^\t]*\tcaught\t" "$WORK/selected" || echo "  (none)"
        while IFS=$'\t' read -r Number Area Status First What; do
            [[ $Status == caught ]] && echo "  line $Number, $Area: $What -- $First"
        done <"$WORK/selected"
    } >"$Out"
    cat "$Out"
    echo >&2
    echo "(also in $Out)" >&2
}

Helper list "$TABLE" "$AREAS" >"$WORK/queue" || exit 2
if [[ ! -s $WORK/queue ]]; then
    echo "run.sh: no mutant in $TABLE${AREAS:+ for $AREAS}" >&2
    exit 2
fi
if ((LIST_ONLY)); then
    while IFS=$'\t' read -r Number Area File What; do
        printf '%4s  %-10s %s: %s\n' "$Number" "$Area" "$(Helper check "$TABLE" "$Number" "$TREE")" \
            "$What"
    done <"$WORK/queue"
    exit 0
fi

echo 0 >"$WORK/queue.next"
rm -rf "$WORK/results" "$WORK/broken"
Pids=()
StopWorkers()
{
    local Pid
    for Pid in "${Pids[@]}"; do
        kill -TERM "$Pid" 2>/dev/null
    done
    wait
    local Id
    for ((Id = 1; Id <= WORKERS; Id++)); do
        Restore "$WORK/state-$Id/mutant"
    done
}
trap 'StopWorkers; echo "run.sh: interrupted; every copy is restored" >&2; exit 130' INT TERM
for ((Id = 1; Id <= WORKERS; Id++)); do
    Worker "$Id" &
    Pids+=($!)
done
wait
trap - INT TERM
for ((Id = 1; Id <= WORKERS; Id++)); do
    Restore "$WORK/state-$Id/mutant"
done
if [[ -e $WORK/broken ]]; then
    echo "run.sh: stopped; see the messages above" >&2
    exit 1
fi
: >"$WORK/selected"
while IFS=$'\t' read -r Number Rest; do
    cat "$WORK/results/$Number" >>"$WORK/selected"
done <"$WORK/queue"
Summary
