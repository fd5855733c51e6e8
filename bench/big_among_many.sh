#!/usr/bin/env bash
# A big file among small ones in the many-files mode:
#
#   bench/big_among_many.sh [RUNS]     (default 3 runs)
#
# Builds dapt into $DAPT_BENCH_DIR/build-among (default /tmp/dapt-bench)
# and makes there two trees of 10,000 small files (1-8 KiB of random bytes,
# in 4 folders, the same files hard-linked into both) with one 1 GiB file in
# the middle of the walk: random bytes searched for a rare literal, and the
# machine's own binaries searched for the frequent literal 4889 (a flood of
# lines, the big file's lines held behind the files before it); and a tree
# of 80 files of 12 MiB (random bytes), where every worker has a big file
# of its own and only the oldest is split; and a set (/P) of ten rare
# 8-byte sequences over the random tree (ripgrep with -f). For each it
# checks that the default's output equals /J1's, then runs /J1, /J4, /J8,
# the default, the big file alone with the default, and ripgrep on the tree
# (in its own order, and sorted by path as dapt's order is) RUNS times,
# interleaved, output drained through a pipe, and prints the best wall time
# of each and the peak RSS of /J16. DAPT_BIG_SIZE sets the big file's size;
# DAPT_BASELINE names another dapt binary to time beside it with its
# default (a build where a big file among many had one worker, say).
set -euo pipefail

RUNS=${1:-3}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
DIR=${DAPT_BENCH_DIR:-/tmp/dapt-bench}
BUILD=$DIR/build-among
SIZE=${DAPT_BIG_SIZE:-$((1024 * 1024 * 1024))}
mkdir -p "$DIR"

echo "== build" >&2
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DDAPT_TESTS=OFF -DDAPT_WERROR=ON >/dev/null
cmake --build "$BUILD" -j"${DAPT_BENCH_JOBS:-6}" --target dapt >/dev/null
DAPT=$BUILD/dapt

size_of() { stat -L -c %s "$1" 2>/dev/null || echo 0; }
have() { command -v "$1" >/dev/null 2>&1; }

SMALL=$DIR/among-small
if [ ! -f "$SMALL/.complete" ]; then
  echo "== 10,000 small files in $SMALL" >&2
  rm -rf "$SMALL"
  python3 - "$SMALL" <<'EOF'
import os, random, sys
root = sys.argv[1]
rng = random.Random(11)
for d in range(4):
    folder = os.path.join(root, "d%d" % d)
    os.makedirs(folder)
    for f in range(2500):
        with open(os.path.join(folder, "f%04d.bin" % f), "wb") as out:
            out.write(rng.randbytes(rng.randint(1024, 8192)))
open(os.path.join(root, ".complete"), "w").close()
EOF
fi
RANDOM_FILE=$DIR/among-random.bin
BINARIES=$DIR/among-binaries.bin
if [ "$(size_of "$RANDOM_FILE")" != "$SIZE" ]; then
  echo "== $RANDOM_FILE" >&2
  head -c "$SIZE" /dev/urandom >"$RANDOM_FILE"
fi
if [ "$(size_of "$BINARIES")" != "$SIZE" ]; then
  echo "== $BINARIES" >&2
  { for _ in 1 2 3 4 5 6 7 8; do
      find /usr/bin /usr/lib -type f -size +4k -print0 2>/dev/null | sort -z |
        xargs -0 cat 2>/dev/null || true
    done; } | head -c "$SIZE" >"$BINARIES" || true
fi
# tree name, big file: the small files and the big one as d1/image.bin,
# all hard links (the page cache holds each file once).
make_tree() {
  rm -rf "$DIR/among-$1"
  cp -al "$SMALL" "$DIR/among-$1"
  rm -f "$DIR/among-$1/.complete"
  ln "$2" "$DIR/among-$1/d1/image.bin"
}
make_tree random "$RANDOM_FILE"
make_tree binaries "$BINARIES"
BIGS=$DIR/among-bigs
if [ ! -f "$BIGS/.complete" ]; then
  echo "== 80 files of 12 MiB in $BIGS" >&2
  rm -rf "$BIGS" && mkdir -p "$BIGS"
  for i in $(seq 0 79); do
    dd if="$RANDOM_FILE" of="$BIGS/f$i.bin" bs=1M skip=$((i * 12 % (SIZE / 1048576 - 12))) count=12 \
      status=none
  done
  touch "$BIGS/.complete"
fi

echo "== warming the page cache" >&2
cat "$RANDOM_FILE" "$BINARIES" >/dev/null
find "$SMALL" "$BIGS" -type f -print0 | xargs -0 cat >/dev/null

# Ten random 8-byte sequences (no newline or CR), for dapt and for rg -f.
python3 - "$DIR" <<'EOF'
import random, sys
rng = random.Random(17)
dapt, rg = [], []
while len(dapt) < 10:
    s = bytes(rng.randrange(256) for _ in range(8))
    if b'\n' in s or b'\r' in s:
        continue
    dapt.append('s%d: %s\n' % (len(dapt), s.hex().upper()))
    rg.append('(?-u)' + ''.join('\\x%02X' % b for b in s) + '\n')
open(sys.argv[1] + '/among-set.dapt', 'w').write(''.join(dapt))
open(sys.argv[1] + '/among-set.rg', 'w').write(''.join(rg))
EOF

# Cases: name | tree | options before /S | pattern | ripgrep's arguments
CASES=(
  "rare|random||DEADBEEF|'(?-u)\\xDE\\xAD\\xBE\\xEF'"
  "frequent 4889|binaries||4889|'(?-u)\\x48\\x89'"
  "big files, rare|bigs||DEADBEEF|'(?-u)\\xDE\\xAD\\xBE\\xEF'"
  "set of 10, rare|random|/P|$DIR/among-set.dapt|-f $DIR/among-set.rg"
)

echo "== /J1 and the default give the same output" >&2
for c in "${CASES[@]}"; do
  IFS='|' read -r name tree options pattern _ <<<"$c"
  # shellcheck disable=SC2086 # the options are words
  a=$("$DAPT" /J1 $options /S "$DIR/among-$tree" "$pattern" 2>&1 | sha256sum)
  # shellcheck disable=SC2086
  b=$("$DAPT" $options /S "$DIR/among-$tree" "$pattern" 2>&1 | sha256sum)
  if [ "$a" != "$b" ]; then
    echo "OUTPUT DIFFERS from /J1: $name" >&2
    exit 1
  fi
done

declare -A BEST RSS
run_one() { # key command
  local start t
  start=$(date +%s%N)
  eval "$2" 2>/dev/null | cat >/dev/null || true
  t=$(($(date +%s%N) - start))
  if [ -z "${BEST[$1]:-}" ] || [ "$t" -lt "${BEST[$1]}" ]; then BEST[$1]=$t; fi
}
for c in "${CASES[@]}"; do
  IFS='|' read -r name tree options pattern _ <<<"$c"
  # shellcheck disable=SC2086
  /usr/bin/time -f %M -o "$DIR/rss.txt" "$DAPT" /J16 $options /S "$DIR/among-$tree" "$pattern" \
    2>/dev/null | cat >/dev/null
  RSS[$name]=$(tail -n 1 "$DIR/rss.txt")
done
echo "== timing, $RUNS runs interleaved" >&2
for run in $(seq "$RUNS"); do
  echo "  run $run" >&2
  for c in "${CASES[@]}"; do
    IFS='|' read -r name tree options pattern rg_arguments <<<"$c"
    t=$DIR/among-$tree
    for j in /J1 /J4 /J8 ""; do run_one "${j:-default}|$name" "$DAPT $j $options /S $t $pattern"; done
    [ ! -f "$t/d1/image.bin" ] || run_one "alone|$name" "$DAPT $options $t/d1/image.bin $pattern"
    [ -z "${DAPT_BASELINE:-}" ] || run_one "baseline|$name" "$DAPT_BASELINE $options /S $t $pattern"
    if have rg; then
      run_one "rg|$name" "rg -uuu -a -obU --no-unicode $rg_arguments $t"
      run_one "rg sorted|$name" "rg --sort path -uuu -a -obU --no-unicode $rg_arguments $t"
    fi
  done
done

secs() { [ -n "${BEST[$1]:-}" ] && awk -v t="${BEST[$1]}" 'BEGIN { printf "%.3f", t / 1e9 }' || echo "-"; }
ratio() { # a b: b's time over a's
  if [ -z "${BEST[$1]:-}" ] || [ -z "${BEST[$2]:-}" ]; then echo "-"; return; fi
  awk -v a="${BEST[$1]}" -v b="${BEST[$2]}" 'BEGIN { printf "%.2f", b / a }'
}
echo
echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //');" \
  "10,000 small files and one file of $((SIZE / 1048576)) MiB; best of $RUNS runs, seconds"
echo
echo "| case | /J1 | /J4 | /J8 | default | big file alone | baseline | ripgrep | ripgrep --sort path | /J1 ÷ default | ripgrep ÷ default | /J16 peak RSS KiB |"
echo "|---|---|---|---|---|---|---|---|---|---|---|---|"
for c in "${CASES[@]}"; do
  IFS='|' read -r name _ <<<"$c"
  echo "| $name | $(secs "/J1|$name") | $(secs "/J4|$name") | $(secs "/J8|$name") |" \
    "$(secs "default|$name") | $(secs "alone|$name") | $(secs "baseline|$name") | $(secs "rg|$name") |" \
    "$(secs "rg sorted|$name") |" \
    "$(ratio "default|$name" "/J1|$name") | $(ratio "default|$name" "rg|$name") | ${RSS[$name]} |"
done
