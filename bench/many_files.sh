#!/usr/bin/env bash
# The many-files mode beside its peers.
#
#   bench/many_files.sh [RUNS] [TREE]     (default 5 runs, TREE /usr/lib)
#
# Builds dapt into $DAPT_BENCH_DIR/build (default /tmp/dapt-bench), makes
# there once a tree of 100,000 small files (1-8 KiB of random bytes) and two
# trees of 100,000 files (100 folders of 1,000) where every file holds the
# sequence: once (8 bytes) or 20 times (64 bytes), and a mix: 20,000 such
# files with one hit and, among them, 5 files with 100,000 hits each; warms
# the page cache,
# checks that /J1 and /J16 give byte-identical output, then runs every
# command RUNS times, interleaved, output drained through a pipe, and prints
# the best wall time of each, with the targets.
#
# Peers (Debian packages): ripgrep, ugrep, grep. Missing peers are skipped.
set -euo pipefail

RUNS=${1:-5}
TREE=${2:-/usr/lib}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
DIR=${DAPT_BENCH_DIR:-/tmp/dapt-bench}
BUILD=$DIR/build
mkdir -p "$DIR"

echo "== build" >&2
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DDAPT_BENCH=ON -DDAPT_TESTS=OFF \
  -DDAPT_WERROR=ON >/dev/null
cmake --build "$BUILD" -j"$(nproc)" >/dev/null
DAPT=$BUILD/dapt

SMALL=$DIR/small-100k
if [ ! -f "$SMALL/.complete" ]; then
  echo "== 100,000 small files in $SMALL" >&2
  rm -rf "$SMALL"
  python3 - "$SMALL" <<'EOF'
import os, random, sys
root = sys.argv[1]
rng = random.Random(7)
for d in range(100):
    folder = os.path.join(root, "d%03d" % d)
    os.makedirs(folder)
    for f in range(1000):
        with open(os.path.join(folder, "f%04d.bin" % f), "wb") as out:
            out.write(rng.randbytes(rng.randint(1024, 8192)))
open(os.path.join(root, ".complete"), "w").close()
EOF
fi
# Every file holds 4D5A ("MZ") `hits` times, among bytes that never match.
hit_tree() { # folder hits size
  if [ -f "$1/.complete" ]; then return; fi
  echo "== 100,000 files with $2 hits each in $1" >&2
  rm -rf "$1"
  python3 - "$1" "$2" "$3" <<'EOF'
import os, sys
root, hits, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
body = (b"MZx" * hits).ljust(size, b"x")
folders = 100 if hits > 0 else 20
for d in range(folders):
    folder = os.path.join(root, "d%03d" % d)
    os.makedirs(folder)
    for f in range(1000):
        with open(os.path.join(folder, "f%04d.bin" % f), "wb") as out:
            out.write(body if hits > 0 else b"MZxxxxxx")
        if hits == 0 and d % 4 == 0 and f == 500:
            with open(os.path.join(folder, "f%04d.big" % f), "wb") as out:
                out.write(b"MZx" * 100000)
open(os.path.join(root, ".complete"), "w").close()
EOF
}
HITS1=$DIR/hits1-100k
HITS20=$DIR/hits20-100k
hit_tree "$HITS1" 1 8
hit_tree "$HITS20" 20 64
MIX=$DIR/mix-20k
hit_tree "$MIX" 0 8

echo "== warming the page cache" >&2
find "$TREE" "$SMALL" "$HITS1" "$HITS20" "$MIX" -type f -print0 2>/dev/null | xargs -0 cat >/dev/null 2>&1 || true

RARE=DEADBEEFCAFE
RARE_RE='\xDE\xAD\xBE\xEF\xCA\xFE'
ELF=7F454C46
ELF_RE='\x7F\x45\x4C\x46'

echo "== /J1 and /J16 give the same output" >&2
for args in "/S $TREE $RARE" "/S /L $TREE $ELF" "/S $SMALL 4D5A" "/S $HITS20 4D5A" "/S $MIX 4D5A"; do
  a=$(eval "$DAPT /J1 $args" 2>&1 | sha256sum)
  b=$(eval "$DAPT /J16 $args" 2>&1 | sha256sum)
  if [ "$a" != "$b" ]; then
    echo "OUTPUT DIFFERS between /J1 and /J16: $args" >&2
    exit 1
  fi
done
echo "== peak memory, /J16 ?? over $TREE (writes every byte of the tree)" >&2
/usr/bin/time -f %M -o "$DIR/rss.txt" "$DAPT" /J16 /S "$TREE" '??' 2>/dev/null | cat >/dev/null || true
RSS_KIB=$(tail -n 1 "$DIR/rss.txt")

have() { command -v "$1" >/dev/null 2>&1; }
# label<TAB>command, for every case.
CASES=()
add() { CASES+=("$1"$'\t'"$2"); }
add "rare: dapt" "$DAPT /S $TREE $RARE"
add "rare: dapt /J1" "$DAPT /J1 /S $TREE $RARE"
for j in 2 4 8; do add "rare: dapt /J$j" "$DAPT /J$j /S $TREE $RARE"; done
if have rg; then
  add "rare: rg -uuu -a" "rg -uuu -a -obU --no-unicode '(?-u)$RARE_RE' $TREE"
  add "rare: rg -j1" "rg -j1 -uuu -a -obU --no-unicode '(?-u)$RARE_RE' $TREE"
  add "rare: rg --sort path" "rg --sort path -uuu -a -obU --no-unicode '(?-u)$RARE_RE' $TREE"
fi
have ugrep && add "rare: ugrep -r -U" "ugrep -r -U -ob '$RARE_RE' $TREE"
add "rare: grep -r" "LC_ALL=C grep -r -obUaP '$RARE_RE' $TREE"
add "small: dapt" "$DAPT /S $SMALL $RARE"
have rg && add "small: rg -uuu -a" "rg -uuu -a -obU --no-unicode '(?-u)$RARE_RE' $SMALL"
add "list: dapt /L" "$DAPT /S /L $TREE $ELF"
have rg && add "list: rg -l" "rg -uuu -a -l --no-unicode '(?-u)$ELF_RE' $TREE"
add "list: grep -rl" "LC_ALL=C grep -rlaP '$ELF_RE' $TREE"
for h in 1 20 mix; do
  tree=$DIR/hits$h-100k
  [ "$h" = mix ] && tree=$MIX
  add "hits$h: dapt" "$DAPT /S $tree 4D5A"
  add "hits$h: dapt /J1" "$DAPT /J1 /S $tree 4D5A"
  add "hits$h: dapt /J4" "$DAPT /J4 /S $tree 4D5A"
  have rg && add "hits$h: rg -ob" "rg -uuu -a -ob --no-unicode MZ $tree"
done

declare -A BEST
echo "== timing, $RUNS runs interleaved" >&2
for run in $(seq "$RUNS"); do
  echo "  run $run" >&2
  for c in "${CASES[@]}"; do
    label=${c%%$'\t'*}
    cmd=${c#*$'\t'}
    start=$(date +%s%N)
    eval "$cmd" 2>/dev/null | cat >/dev/null || true
    t=$(($(date +%s%N) - start))
    if [ -z "${BEST[$label]:-}" ] || [ "$t" -lt "${BEST[$label]}" ]; then BEST[$label]=$t; fi
  done
done

files_tree=$(find "$TREE" -type f 2>/dev/null | wc -l)
bytes_tree=$(du -sb "$TREE" 2>/dev/null | cut -f1)
echo
echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //');" \
  "$TREE: $files_tree files, $bytes_tree bytes; best of $RUNS runs"
printf '\n| case | best s | files/s |\n|---|---|---|\n'
for c in "${CASES[@]}"; do
  label=${c%%$'\t'*}
  n=$files_tree
  case "${label%%:*}" in small | hits1 | hits20) n=100000 ;; hitsmix) n=20006 ;; esac
  awk -v l="$label" -v t="${BEST[$label]}" -v n="$n" \
    'BEGIN { printf "| %s | %.3f | %.0f |\n", l, t / 1e9, n / (t / 1e9) }'
done
faster() { # dapt-label peer-label
  if [ -z "${BEST[$2]:-}" ]; then echo "| $1 vs $2 | n/a |"; return; fi
  awk -v a="${BEST[$1]}" -v b="${BEST[$2]}" -v x="$1" -v y="$2" \
    'BEGIN { printf "| %s at least as fast as %s | %s (%.2f×) |\n", x, y, (a <= b ? "met" : "NOT met"), b / a }'
}
speedup() { awk -v a="${BEST[rare: dapt /J1]}" -v b="${BEST[$1]}" 'BEGIN { printf "%.2f", a / b }'; }
# dapt-label, the /J1 label, the speedup wanted
over_j1() {
  awk -v a="${BEST[$1]}" -v b="${BEST[$2]}" -v want="$3" -v x="$1" \
    'BEGIN { printf "| %s faster than /J1 by at least %.1f× | %s (%.2f×) |\n", x, want, (b / a >= want ? "met" : "NOT met"), b / a }'
}
CORES=$(nproc)
echo
echo "| target | verdict |"
echo "|---|---|"
faster "rare: dapt" "rare: rg -uuu -a"
faster "rare: dapt /J1" "rare: rg -j1"
faster "small: dapt" "small: rg -uuu -a"
faster "list: dapt /L" "list: rg -l"
faster "list: dapt /L" "list: grep -rl"
for h in 1 20 mix; do
  faster "hits$h: dapt" "hits$h: rg -ob"
  over_j1 "hits$h: dapt" "hits$h: dapt /J1" "$(awk -v c="$CORES" 'BEGIN { print c / 3 }')"
done
echo "| speedup over /J1: /J2 $(speedup 'rare: dapt /J2') ×, /J4 $(speedup 'rare: dapt /J4') ×, /J8 $(speedup 'rare: dapt /J8') ×, default $(speedup 'rare: dapt') × | |"
echo "| peak RSS /J16 ?? over $TREE < 32 MiB | $RSS_KIB KiB: $([ "$RSS_KIB" -lt 32768 ] && echo met || echo NOT met) |"
