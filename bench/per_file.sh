#!/usr/bin/env bash
# What each file of a tree costs: a rare sequence over a real tree with the
# default workers and with one (/J1), beside ripgrep's unordered search of
# the same bytes (-j1 for one thread), every command run in turn, RUNS
# times over, the best wall time of each kept:
#
#   bench/per_file.sh [RUNS]     (default 7)
#
# DAPT names the binary (default: build/dapt of this checkout),
# DAPT_BASELINE another one run beside it, DAPT_TREE the tree (default
# /usr/lib). The output is drained through a pipe. Then the system calls of
# one run of each (strace -f -c): all of them, and those a file costs.
set -euo pipefail

RUNS=${1:-7}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
DAPT=${DAPT:-$ROOT/build/dapt}
BASE=${DAPT_BASELINE:-}
TREE=${DAPT_TREE:-/usr/lib}
DIR=${DAPT_BENCH_DIR:-/tmp/dapt-bench-per-file}
mkdir -p "$DIR"

names=()
commands=()
add() {
  names+=("$1")
  shift
  commands+=("$*")
}
for bin in "$DAPT" $BASE; do
  tag=$([ "$bin" = "$DAPT" ] && echo dapt || echo base)
  add "$tag /S DEADBEEF" "$bin" /S "$TREE" DEADBEEF
  add "$tag /J1 /S DEADBEEF" "$bin" /J1 /S "$TREE" DEADBEEF
done
if command -v rg >/dev/null; then
  add "rg -uuu -obUa DEADBEEF" rg -uuu -obUa '\xDE\xAD\xBE\xEF' "$TREE"
  add "rg -j1 -uuu -obUa DEADBEEF" rg -j1 -uuu -obUa '\xDE\xAD\xBE\xEF' "$TREE"
fi

echo "== tree $TREE: $(find "$TREE" -type f 2>/dev/null | wc -l) files; load $(cut -d' ' -f1-3 /proc/loadavg)"
declare -a best
for _ in $(seq "$RUNS"); do
  for i in "${!commands[@]}"; do
    # The sequence's backslashes reach ripgrep as written.
    read -r -a command <<<"${commands[$i]}"
    t=$(python3 "$ROOT/bench/run_once.py" "${command[@]}" | cut -d' ' -f1)
    best[i]=$(python3 -c "print(min(${best[i]:-999999}, $t))")
  done
done
for i in "${!commands[@]}"; do
  printf '%-36s %8.4f s\n' "${names[$i]}" "${best[$i]}"
done
echo "== load after: $(cut -d' ' -f1-3 /proc/loadavg)"

echo "== system calls of one run (strace -f -c)"
for i in "${!commands[@]}"; do
  read -r -a command <<<"${commands[$i]}"
  strace -f -c -o "$DIR/strace" "${command[@]}" >/dev/null 2>&1 || true
  awk -v name="${names[$i]}" '
    $NF == "read" || $NF == "pread64" || $NF == "openat" || $NF == "close" ||
      $NF == "newfstatat" || $NF == "getdents64" {calls[$NF] = $4}
    $NF == "total" {total = $4}
    END {
      printf "%-36s total %7d  read %7d  pread64 %7d  openat %6d  close %6d  fstat %6d  getdents64 %6d\n",
        name, total, calls["read"], calls["pread64"], calls["openat"], calls["close"],
        calls["newfstatat"], calls["getdents64"]
    }' "$DIR/strace"
done
