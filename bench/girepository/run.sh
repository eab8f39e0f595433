#!/usr/bin/env bash
# Compile-time and peak-memory benchmark of typelib-compiler on the largest GIR files of the
# system, against a baseline measured in the same run: reading the same file with xmllint.
# Usage: bench/girepository/run.sh [build-dir] [runs]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$here/build}"
runs="${2:-5}"
compiler="$build/bin/typelib-compiler"
girs=/usr/share/gir-1.0
[ -x "$compiler" ] || { echo "build typelib-compiler first ($compiler)" >&2; exit 1; }
command -v xmllint >/dev/null || { echo "xmllint (libxml2-utils) is needed for the baseline" >&2; exit 1; }

out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT

# Median wall time (s) and largest peak RSS (KB) over the runs of a command.
measure() {
  local times=() peak=0 line t m
  for _ in $(seq "$runs"); do
    /usr/bin/time -o "$out/time" -f '%e %M' "$@" >/dev/null 2>&1
    line="$(tail -1 "$out/time")"
    t="${line% *}"; m="${line#* }"
    times+=("$t"); (( m > peak )) && peak=$m
  done
  printf '%s %s\n' "$(printf '%s\n' "${times[@]}" | sort -n | sed -n "$(( (runs + 1) / 2 ))p")" "$peak"
}

printf '%-10s %10s %10s %12s %10s %10s\n' gir "time (s)" "limit (s)" "peak (MB)" "xmllint(s)" ratio
for case in "Gio-2.0 1" "Gtk-3.0 3"; do
  set -- $case
  gir="$girs/$1.gir"
  if [ ! -f "$gir" ]; then
    printf '%-10s %s\n' "$1" "not installed (Gtk-3.0 comes with libgtk-3-dev)"
    continue
  fi
  read -r t m < <(measure "$compiler" --includedir "$girs" "$gir" -o "$out/$1.typelib")
  read -r b _ < <(measure xmllint --noout "$gir")
  ratio="$(awk -v t="$t" -v b="$b" 'BEGIN { if (b > 0) printf "%.2f", t / b; else print "n/a" }')"
  printf '%-10s %10s %10s %12.1f %10s %10s\n' "$1" "$t" "$2" "$(awk -v m="$m" 'BEGIN { print m / 1024 }')" "$b" "$ratio"
done
