#!/usr/bin/env bash
# The README's recipe for splitting a list of files across machines, run
# here with four local jobs: its report lines must equal one `dapt /F0` run's.
#
#   parallel_recipe.sh DAPT_BINARY      (exit 77: GNU parallel is missing)
set -euo pipefail
dapt=$1
command -v parallel >/dev/null || { echo "skipped: GNU parallel is not installed"; exit 77; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
# 60 files in nested folders, some names with blanks; about a third hold
# the sequence, some more than once, one across a 10240-byte boundary.
for d in a "b c" d/e; do
  mkdir -p "tree/$d"
  for i in $(seq 1 20); do
    f="tree/$d/file $i"
    head -c $((i * 997)) /dev/zero >"$f"
    if [ $((i % 3)) -eq 0 ]; then printf 'MZ..MZ' >>"$f"; fi
  done
done
head -c 10238 /dev/zero >"tree/a/straddle"
printf 'MZ' >>"tree/a/straddle"
find tree -type f -print0 | sort -z >list

"$dapt" /F0 list 4D5A >one.out 2>one.err
parallel --will-cite --pipe --recend '\0' --block 200 -j4 --keep-order \
  "$dapt" /F0 - 4D5A <list >split.out 2>split.err

if ! cmp -s one.out split.out; then
  echo "report lines differ"
  diff one.out split.out | head -20
  exit 1
fi
lines=$(wc -l <one.out)
[ "$lines" -gt 20 ] || { echo "too few report lines: $lines"; exit 1; }
jobs=$(grep -c 'occurrences found in' split.err || true)
[ "$jobs" -gt 1 ] || { echo "the list was not split: $jobs summaries"; exit 1; }
echo "$lines report lines, identical, from $jobs jobs"
