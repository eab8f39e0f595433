#!/usr/bin/env bash
# Times the resource tools on large inputs, each against a baseline measured in the same run:
#   1. resbundle-compile of 50,000 files in one resource directory (baseline: cat of them all)
#   2. resbundle-compile --generate-source of a 50 MB bundle (baseline: cp of the 50 MB file)
#   3. resbundle list of a 50,000-entry bundle (baseline: ls of the 50,000 files)
# Usage: bench/gio/run-bench.sh [BUILD_DIR]   (default: build; the programs must be built)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
bin="$(cd "${1:-$here/build}" && pwd)/bin"
work="$(mktemp -d "${TMPDIR:-/tmp}/resbundle-bench-XXXXXX")"
trap 'rm -rf "$work"' EXIT
cd "$work"

# Best of three wall-clock runs, in seconds.
best() {
    local best_s=""
    for _ in 1 2 3; do
        local t0 t1
        t0=$(date +%s.%N)
        "$@" >/dev/null
        t1=$(date +%s.%N)
        best_s=$(echo "$t0 $t1 $best_s" | awk '{d=$2-$1; if ($3=="" || d<$3) print d; else print $3}')
    done
    echo "$best_s"
}
report() {  # name seconds baseline-seconds target-seconds
    awk -v n="$1" -v s="$2" -v b="$3" -v t="$4" \
        'BEGIN { printf "%-44s %8.3f s  baseline %8.3f s  ratio %6.1f  target < %s s  %s\n", n, s, b, s/b, t, (s<t ? "ok" : "SLOW") }'
}

mkdir many
( cd many && seq 1 50000 | awk '{ f = "f" $1 ".txt"; printf "file number %d\n", $1 > f; close(f) }' )
{
    echo '<gresources><gresource prefix="/org/example/many">'
    seq 1 50000 | awk '{ printf "<file>f%d.txt</file>\n", $1 }'
    echo '</gresource></gresources>'
} > many.gresource.xml

s=$(best "$bin/resbundle-compile" --sourcedir=many --target=many.gresource many.gresource.xml)
b=$(best sh -c 'cd many && find . -name "*.txt" -print0 | xargs -0 cat')
report "compile 50,000 files in one directory" "$s" "$b" 2

s=$(best "$bin/resbundle" list many.gresource)
b=$(best ls -f many)
report "list a 50,000-entry bundle" "$s" "$b" 0.5

head -c 50000000 /dev/urandom > big.bin
echo '<gresources><gresource prefix="/big"><file>big.bin</file></gresource></gresources>' > big.gresource.xml
s=$(best "$bin/resbundle-compile" --generate-source --target=big.c big.gresource.xml)
b=$(best cp big.bin big-copy.bin)
report "generate source of a 50 MB bundle" "$s" "$b" 1
