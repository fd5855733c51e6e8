#!/usr/bin/env bash
# Name filters (/G) and followed links (/H) beside ripgrep's -g and -L and
# ugrep's --include, --exclude-dir and -R.
#
#   bench/globs_links.sh [RUNS] [DAPT]     (default 5 runs, DAPT build/dapt)
#
# Makes once, under $DAPT_BENCH_DIR (default /tmp/dapt-bench), a tree of
# 100,000 files of 4 KiB (100 folders of 1,000, half named *.c and half
# *.o, every one holding "MZ" once) with 20 more folders named cache of
# 1,000 files each, and a second tree whose 100 folders are symbolic links
# to the first tree's, with a link to its own root in each (a loop in every
# folder). Warms the page cache, then runs every command RUNS times,
# interleaved, output drained through a pipe, and prints the best wall time
# of each with its output's line count, and the opens each made (strace),
# so that a file left out is seen to cost no open.
#
# Peers (Debian packages): ripgrep, ugrep. Missing peers are skipped.
set -euo pipefail

RUNS=${1:-5}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
DAPT=${2:-$ROOT/build/dapt}
DIR=${DAPT_BENCH_DIR:-/tmp/dapt-bench}
TREE=$DIR/globs-100k
LINKS=$DIR/links-100k
mkdir -p "$DIR"

if [ ! -f "$TREE/.complete" ]; then
  echo "== 120,000 files in $TREE, and links to its folders in $LINKS" >&2
  rm -rf "$TREE" "$LINKS"
  python3 - "$TREE" "$LINKS" <<'EOF'
import os, sys
root, links = sys.argv[1], sys.argv[2]
body = b"MZ".ljust(4096, b"x")
folders = ["d%03d" % d for d in range(100)] + ["d%03d/cache" % d for d in range(20)]
for folder in folders:
    path = os.path.join(root, folder)
    os.makedirs(path, exist_ok=True)
    for f in range(1000):
        with open(os.path.join(path, "f%04d.%s" % (f, "c" if f % 2 else "o")), "wb") as out:
            out.write(body)
os.makedirs(links)
for d in range(100):
    os.symlink(os.path.join(root, "d%03d" % d), os.path.join(links, "d%03d" % d))
    os.symlink(links, os.path.join(root, "d%03d" % d, "up"))
open(os.path.join(root, ".complete"), "w").close()
EOF
fi

names=()
commands=()
add() { names+=("$1"); commands+=("$2"); }
add "dapt /S (all 120,000)" "$DAPT /S $TREE 4D5A"
add "dapt /S /G*.c" "$DAPT /S /G*.c $TREE 4D5A"
add "dapt /S /G*.c /G!cache/" "$DAPT /S /G*.c /G!cache/ $TREE 4D5A"
add "dapt /S /G*.c /G!**/cache/**" "$DAPT /S /G*.c /G!**/cache/** $TREE 4D5A"
add "dapt /S /H (links)" "$DAPT /S /H $LINKS 4D5A"
if command -v rg >/dev/null; then
  add "rg -g *.c" "rg -uuu -a -F -g *.c MZ $TREE"
  add "rg -g *.c -g !cache/" "rg -uuu -a -F -g *.c -g !cache/ MZ $TREE"
  add "rg -L (links)" "rg -uuu -a -F -L MZ $LINKS"
fi
if command -v ugrep >/dev/null; then
  add "ugrep --include=*.c" "ugrep -r -a -F --include=*.c MZ $TREE"
  add "ugrep --include=*.c --exclude-dir=cache" "ugrep -r -a -F --include=*.c --exclude-dir=cache MZ $TREE"
  add "ugrep -R (links)" "ugrep -R -a -F MZ $LINKS"
fi

echo "== warm" >&2
for c in "${commands[@]}"; do $c >/dev/null 2>&1 || true; done

declare -A best lines
for ((r = 0; r < RUNS; r++)); do
  for i in "${!commands[@]}"; do
    start=$(date +%s.%N)
    count=$(${commands[$i]} 2>/dev/null | wc -l || true)
    end=$(date +%s.%N)
    t=$(echo "$end - $start" | bc)
    if [ -z "${best[$i]:-}" ] || (($(echo "$t < ${best[$i]}" | bc))); then best[$i]=$t; fi
    lines[$i]=$count
  done
done

printf '%-44s %9s %8s %8s\n' command "best s" lines opens
for i in "${!commands[@]}"; do
  opens="-"
  if command -v strace >/dev/null; then
    opens=$(strace -f -qq -e trace=open,openat ${commands[$i]} 2>&1 >/dev/null | grep -cE '^(\[pid +[0-9]+\] )?open(at)?\(' || true)
  fi
  printf '%-44s %9.3f %8s %8s\n' "${names[$i]}" "${best[$i]}" "${lines[$i]}" "$opens"
done
