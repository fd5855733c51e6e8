#!/usr/bin/env bash
# /C16 over the dense case (`??`: a match at every byte, so every byte
# gets a block of three rows) beside xxd and ugrep -U -X dumping a file
# whole, each on an input sized so that the output volumes are alike; and
# the plain figures with and without the /C code, to show that a run
# without /C pays nothing for it.
#
#   bench/dump.sh [RUNS] [BASE_DAPT]   (default 5 runs of every command)
#
# BASE_DAPT: a dapt built without /C (for instance from the commit before
# it); when given, the plain cases run with both. Builds dapt into
# $DAPT_BENCH_DIR/build (default /tmp/dapt-bench-dump) and makes 64 MiB of
# random bytes there. Every command runs RUNS times, interleaved, its
# standard output drained through a pipe; the best wall time is kept.
# DAPT_PLAIN_FILE names a larger file for the plain cases (compare.sh's
# binaries-1g.bin, say); without it they run over the 64 MiB.
# Peers (Debian packages): xxd, ugrep; a missing peer is skipped.
set -euo pipefail

RUNS=${1:-5}
BASE=${2:-}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
DIR=${DAPT_BENCH_DIR:-/tmp/dapt-bench-dump}
BUILD=$DIR/build
mkdir -p "$DIR"

echo "== build" >&2
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DDAPT_TESTS=OFF -DDAPT_WERROR=ON >/dev/null
cmake --build "$BUILD" -j"${DAPT_BENCH_JOBS:-6}" --target dapt >/dev/null
DAPT=$BUILD/dapt

size_of() { stat -c %s "$1" 2>/dev/null || echo 0; }
have() { command -v "$1" >/dev/null 2>&1; }

RANDOM64=$DIR/random-64m.bin
SMALL=$DIR/random-1m.bin
MIB=$((1024 * 1024))
if [ "$(size_of "$RANDOM64")" != $((64 * MIB)) ]; then head -c $((64 * MIB)) /dev/urandom >"$RANDOM64"; fi
if [ "$(size_of "$SMALL")" != $MIB ]; then head -c $MIB "$RANDOM64" >"$SMALL"; fi
cat "$RANDOM64" >/dev/null

# The output of /C16 is checked against the plain run's matches once:
# every byte of the small input has its block.
blocks=$("$DAPT" /C16 "$SMALL" '??' 2>/dev/null | grep -c '^[0-9A-F]*: ' || true)
[ "$blocks" = $MIB ] || { echo "dapt /C16 gave $blocks blocks, not $MIB" >&2; exit 1; }

declare -A BEST
declare -A VOLUME
run_one() { # key command
  local key=$1 cmd=$2 start end
  start=$(date +%s%N)
  eval "$cmd" 2>/dev/null | cat >/dev/null || true
  end=$(date +%s%N)
  local t=$((end - start))
  if [ -z "${BEST[$key]:-}" ] || [ "$t" -lt "${BEST[$key]}" ]; then BEST[$key]=$t; fi
}

# name|command
COMMANDS=("dapt /C16 ?? (1 MiB)|$DAPT /C16 $SMALL '??'")
have xxd && COMMANDS+=("xxd (64 MiB)|xxd $RANDOM64")
have ugrep && COMMANDS+=("ugrep -U -X '' (64 MiB)|ugrep -U -X '' $RANDOM64")
PLAIN_FILE=${DAPT_PLAIN_FILE:-$RANDOM64}
PLAIN=("?? (64 MiB)|$RANDOM64 ??" "4D5A????5045 ($(basename "$PLAIN_FILE"))|$PLAIN_FILE 4D5A????5045")
for p in "${PLAIN[@]}"; do
  COMMANDS+=("dapt ${p%%|*}|$DAPT ${p#*|}")
  [ -n "$BASE" ] && COMMANDS+=("base ${p%%|*}|$BASE ${p#*|}")
done

for c in "${COMMANDS[@]}"; do
  VOLUME[${c%%|*}]=$(eval "${c#*|}" 2>/dev/null | wc -c)
done
echo "== $RUNS runs of each" >&2
for _ in $(seq "$RUNS"); do
  for c in "${COMMANDS[@]}"; do run_one "${c%%|*}" "${c#*|}"; done
done

printf '| command | output MB | best s | output MB/s |\n|---|---:|---:|---:|\n'
for c in "${COMMANDS[@]}"; do
  name=${c%%|*}
  awk -v n="$name" -v t="${BEST[$name]}" -v v="${VOLUME[$name]}" \
    'BEGIN { r = v > 0 ? sprintf("%.0f", v / 1e6 / (t / 1e9)) : "";
             printf "| %s | %.1f | %.3f | %s |\n", n, v / 1e6, t / 1e9, r }'
done
