#!/usr/bin/env bash
# Every dynamic symbol that libkelp_proto.so defines starts with kelp_.
set -euo pipefail
lib="$1"
symbols="$(nm -D --defined-only "$lib" | awk '{print $NF}')"
if [ -z "$symbols" ]; then
  echo "no exported symbols in $lib" >&2
  exit 1
fi
bad="$(grep -v '^kelp_' <<<"$symbols" || true)"
if [ -n "$bad" ]; then
  echo "symbols outside kelp_* exported by $lib:" >&2
  echo "$bad" >&2
  exit 1
fi
grep -qx 'kelp_version' <<<"$symbols"
echo "exports ok: $(wc -l <<<"$symbols") kelp_* symbols"
