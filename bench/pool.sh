#!/usr/bin/env bash
# The run's workers: a tree of many small files with big ones among them,
# one big file of each size, lists of big files full of lines, beside
# ripgrep in the same run:
#
#   bench/pool.sh [RUNS]     (default 5 runs, best wall time of each)
#
# DAPT names the binary (default: build/dapt of this checkout), DAPT_BASELINE
# another one timed beside it, DAPT_TREE the tree (default /usr/lib: some
# 84,000 files, a hundred of 8 MiB or more). Files go to $DAPT_BENCH_DIR
# (default /tmp/dapt-bench-pool). For each case it prints the best wall time
# and the peak RSS; for the tree also the thread starts (clone3), the futex
# calls, the waits inside a mutex lock (perf, when it is there) and every
# system call a run makes (strace -f -c). Output is drained through a pipe
# and read, except where /dev/null is named.
set -euo pipefail

RUNS=${1:-5}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
DAPT=${DAPT:-$ROOT/build/dapt}
BASE=${DAPT_BASELINE:-}
TREE=${DAPT_TREE:-/usr/lib}
DIR=${DAPT_BENCH_DIR:-/tmp/dapt-bench-pool}
mkdir -p "$DIR"
have() { command -v "$1" >/dev/null 2>&1; }

# run_once COMMAND...: "seconds peak-KiB cpu-seconds" of one run.
run_once() { python3 "$ROOT/bench/run_once.py" "$@"; }

# best NAME COMMAND...: the best wall time of RUNS runs and the peak RSS.
best() {
  local name=$1
  shift
  local best_time=999999 peak=0 t m c
  for _ in $(seq "$RUNS"); do
    read -r t m c < <(run_once "$@")
    best_time=$(python3 -c "print(min($best_time, $t))")
    [ "$m" -gt "$peak" ] && peak=$m
  done
  printf '%-44s %8.4f s %8d KiB\n' "$name" "$best_time" "$peak"
}

# counts NAME COMMAND...: thread starts, futex calls and all system calls.
counts() {
  local name=$1
  shift
  strace -f -c -o "$DIR/strace" "$@" >/dev/null 2>&1 || true
  local clones futex total
  clones=$(awk '$NF == "clone3" || $NF == "clone" {n += $4} END {print n + 0}' "$DIR/strace")
  futex=$(awk '$NF == "futex" {print $4}' "$DIR/strace")
  total=$(awk '$NF == "total" {print $4}' "$DIR/strace")
  local waits="-"
  if have perf; then
    perf record -q -o "$DIR/perf.data" -e syscalls:sys_enter_futex --call-graph dwarf,4096 \
      "$@" >/dev/null 2>&1 || true
    waits=$(perf script -i "$DIR/perf.data" 2>/dev/null |
      awk '/sys_enter_futex/ {inlock = 0} /__lll_lock_wait/ {if (!inlock) {n++; inlock = 1}} END {print n + 0}')
  fi
  printf '%-44s threads %5d  futex %7s  lock waits %6s  calls %9s\n' "$name" "$clones" \
    "${futex:-0}" "$waits" "$total"
}

echo "== tree $TREE: $(find "$TREE" -type f 2>/dev/null | wc -l) files"
for bin in "$DAPT" $BASE; do
  tag=$([ "$bin" = "$DAPT" ] && echo dapt || echo base)
  best "$tag /S DEADBEEF" "$bin" /S "$TREE" DEADBEEF
  best "$tag /J1 /S DEADBEEF" "$bin" /J1 /S "$TREE" DEADBEEF
  best "$tag /J16 /S 00000000 (dense)" "$bin" /J16 /S "$TREE" 00000000
  best "$tag /J16 /S 00000000 /N" "$bin" /J16 /N /S "$TREE" 00000000
done
if have rg; then
  best "rg -uuu -obUa DEADBEEF" rg -uuu -obUa '\xDE\xAD\xBE\xEF' "$TREE"
  best "rg -j1 -uuu -obUa DEADBEEF" rg -j1 -uuu -obUa '\xDE\xAD\xBE\xEF' "$TREE"
  best "rg -uuu -obUa 00000000 (dense)" rg -uuu -obUa '\x00\x00\x00\x00' "$TREE"
fi
for bin in "$DAPT" $BASE; do
  tag=$([ "$bin" = "$DAPT" ] && echo dapt || echo base)
  counts "$tag /S DEADBEEF" "$bin" /S "$TREE" DEADBEEF
  counts "$tag /J16 /S 00000000" "$bin" /J16 /S "$TREE" 00000000
done
have rg && counts "rg -uuu -obUa DEADBEEF" rg -uuu -obUa '\xDE\xAD\xBE\xEF' "$TREE"

echo "== one file of each size, random bytes, a rare literal and a flood"
for mib in 4 8 16 32 64; do
  file=$DIR/random-$mib.bin
  [ "$(stat -c %s "$file" 2>/dev/null || echo 0)" = $((mib << 20)) ] ||
    head -c $((mib << 20)) /dev/urandom >"$file"
  for bin in "$DAPT" $BASE; do
    tag=$([ "$bin" = "$DAPT" ] && echo dapt || echo base)
    best "$tag $mib MiB DEADBEEF default" "$bin" "$file" DEADBEEF
    best "$tag $mib MiB DEADBEEF /J1" "$bin" /J1 "$file" DEADBEEF
    best "$tag $mib MiB 41 (1/256 of bytes) default" "$bin" "$file" 41
    best "$tag $mib MiB 41 /J1" "$bin" /J1 "$file" 41
  done
  if have rg; then
    best "rg $mib MiB DEADBEEF" rg -uuu -obUa '\xDE\xAD\xBE\xEF' "$file"
  fi
done

echo "== lists of big files full of lines (an AB every 64 bytes of 9 MiB)"
python3 - "$DIR" <<'EOF'
import os, sys
d = sys.argv[1]
b = bytearray(b"x" * (9 << 20))
for i in range(0, len(b) - 1, 64):
    b[i:i + 2] = b"AB"
for f in range(16):
    p = os.path.join(d, "flood%02d.bin" % f)
    if not os.path.exists(p) or os.path.getsize(p) != len(b):
        open(p, "wb").write(b)
open(os.path.join(d, "set"), "w").write("ab: 4142\nxab: 784142\n")
for n in (8, 16):
    with open(os.path.join(d, "list%d" % n), "w") as out:
        for f in range(n):
            out.write(os.path.join(d, "flood%02d.bin" % f) + "\n")
EOF
for bin in "$DAPT" $BASE; do
  tag=$([ "$bin" = "$DAPT" ] && echo dapt || echo base)
  for n in 8 16; do
    best "$tag /J16 /F list of $n, 4142" "$bin" /J16 /F "$DIR/list$n" 4142
    best "$tag /J16 /P /F list of $n" "$bin" /J16 /P /F "$DIR/list$n" "$DIR/set"
  done
done

echo "== a flood of lines over many files into /dev/null: busy workers"
# RUNS rounds, each running every command once (the binaries interleaved):
# the best wall time of each, the cores busy in that run (CPU time over
# wall time) and the most peak RSS of its runs.
declare -A best_t best_c peak_m
flood_names=()
flood_run() {
  local name=$1 t m c
  shift
  read -r t m c < <(OUT=/dev/null run_once "$@")
  if [ -z "${best_t[$name]:-}" ]; then
    flood_names+=("$name")
    best_t[$name]=$t best_c[$name]=$c peak_m[$name]=$m
  fi
  if python3 -c "import sys; sys.exit(0 if $t < ${best_t[$name]} else 1)"; then
    best_t[$name]=$t best_c[$name]=$c
  fi
  [ "$m" -gt "${peak_m[$name]}" ] && peak_m[$name]=$m
  return 0
}
for _ in $(seq "$RUNS"); do
  for j in 6 16; do
    for bin in "$DAPT" $BASE; do
      tag=$([ "$bin" = "$DAPT" ] && echo dapt || echo base)
      flood_run "$tag /J$j /S 4889" "$bin" /J$j /S "$TREE" 4889
    done
    have rg && flood_run "rg -j$j -uuu -obUa 4889" rg -j$j -uuu -obUa '\x48\x89' "$TREE"
  done
done
for name in "${flood_names[@]}"; do
  j=${name#*-j}
  j=${j#*/J}
  j=${j%% *}
  python3 -c "t, c = ${best_t[$name]}, ${best_c[$name]}; print('%-44s %8.3f s %6.2f cores of $j (%3.0f %%) %8d KiB' % ('$name > /dev/null', t, c / t, 100 * c / t / $j, ${peak_m[$name]}))"
done
