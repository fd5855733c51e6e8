#!/usr/bin/env bash
# The many-files mode over deep trees and under a low limit on open files:
# wall time and peak resident memory of /J16 beside /J1, and of the peers.
#
#   bench/deep_trees.sh [RUNS]      (default 3 runs; the best of each is kept)
#
# Builds dapt into $DAPT_BENCH_DIR/build (default /tmp/dapt-bench) and makes,
# there, once:
#   df-N     N levels (5,000 / 25,000 / 80,000), a file "f" and a folder "d"
#            at each; every 1,000th file holds MZ
#   chain-N  a chain of N single folders (20,000 / 40,000 / 80,000), one
#            file at the bottom
#   wide     5,000 folders of 3 files of 30 KB
# Every dapt run is checked: /J16 gives the bytes /J1 gives, with and
# without `ulimit -n 64`. Peers (grep -r, rg) run with a time limit of 60 s
# and are skipped when missing.
set -euo pipefail

RUNS=${1:-3}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
DIR=${DAPT_BENCH_DIR:-/tmp/dapt-bench}
BUILD=$DIR/build
mkdir -p "$DIR"

echo "== build" >&2
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DDAPT_TESTS=OFF -DDAPT_WERROR=ON \
  >/dev/null
cmake --build "$BUILD" -j"$(nproc)" --target dapt >/dev/null
DAPT=$BUILD/dapt

make_tree() {
  local kind=$1 size=$2 path=$3
  [ -f "$path.complete" ] && return
  echo "== making $path" >&2
  rm -rf "$path"
  python3 - "$kind" "$size" "$path" <<'EOF'
import os, sys
kind, size, root = sys.argv[1], int(sys.argv[2]), sys.argv[3]
os.makedirs(root)
fd = os.open(root, os.O_RDONLY)
def write(name, data):
    f = os.open(name, os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd)
    os.write(f, data)
    os.close(f)
def down():
    global fd
    os.mkdir("d", dir_fd=fd)
    n = os.open("d", os.O_RDONLY, dir_fd=fd)
    os.close(fd)
    fd = n
if kind == "df":
    for i in range(size):
        write("f", b"MZ" if i % 1000 == 0 else b"xx")
        down()
elif kind == "chain":
    for i in range(size):
        down()
    write("f", b"MZ")
else:
    for i in range(size):
        os.mkdir("d%05d" % i, dir_fd=fd)
        for j in range(3):
            write("d%05d/f%d" % (i, j), b"x" * 30000 + b"MZ")
EOF
  touch "$path.complete"
}

for n in 5000 25000 80000; do make_tree df $n "$DIR/df-$n"; done
for n in 20000 40000 80000; do make_tree chain $n "$DIR/chain-$n"; done
make_tree wide 5000 "$DIR/wide"

# best_of LIMIT COMMAND...: the best wall time and the peak RSS of that run,
# with `ulimit -n LIMIT` (0: the limit as it is). Output is dropped.
best_of() {
  local limit=$1 best="" rss="" out
  shift
  for ((r = 0; r < RUNS; r++)); do
    (if [ "$limit" != 0 ]; then ulimit -n "$limit"; fi
      /usr/bin/time -o "$DIR/time.out" -f '%e %M' "$@" >/dev/null 2>/dev/null) || true
    out=$(tail -1 "$DIR/time.out")
    local t=${out% *} m=${out#* }
    if [ -z "$best" ] || awk -v a="$t" -v b="$best" 'BEGIN { exit !(a < b) }'; then
      best=$t
      rss=$m
    fi
  done
  printf '%8s s %8s KiB' "$best" "$rss"
}

same_output() {
  local limit=$1 tree=$2 a b
  a=$( (if [ "$limit" != 0 ]; then ulimit -n "$limit"; fi
    "$DAPT" /S /J1 "$tree" 4D5A 2>&1) | sha256sum)
  b=$( (if [ "$limit" != 0 ]; then ulimit -n "$limit"; fi
    "$DAPT" /S /J16 "$tree" 4D5A 2>&1) | sha256sum)
  if [ "$a" != "$b" ]; then
    echo "OUTPUT DIFFERS between /J1 and /J16 on $tree (ulimit -n $limit)" >&2
    exit 1
  fi
}

echo "machine: $(nproc) cores, $(uname -r); hard limit on open files $(ulimit -Hn)"
printf '%-12s %-6s %-26s %-26s %-26s %-26s\n' tree limit "dapt /J1" "dapt /J16" "grep -r" "rg -j16"
for tree in df-5000 df-25000 df-80000 chain-20000 chain-40000 chain-80000 wide; do
  for limit in 0 64; do
    same_output "$limit" "$DIR/$tree"
    j1=$(best_of "$limit" "$DAPT" /S /J1 "$DIR/$tree" 4D5A)
    j16=$(best_of "$limit" "$DAPT" /S /J16 "$DIR/$tree" 4D5A)
    grep_r="-"
    rg_r="-"
    if command -v grep >/dev/null; then
      grep_r=$(best_of "$limit" timeout 60 grep -rc MZ "$DIR/$tree")
    fi
    if command -v rg >/dev/null; then
      rg_r=$(best_of "$limit" timeout 60 rg -j16 -c MZ "$DIR/$tree")
    fi
    printf '%-12s %-6s %-26s %-26s %-26s %-26s\n' "$tree" "$limit" "$j1" "$j16" "$grep_r" "$rg_r"
  done
done
