#!/usr/bin/env bash
# /X beside YARA (the same hex string in a rule, `yara -s`) and ripgrep (the
# equivalent lazy regex), on the data compare.sh makes.
#
#   bench/hex_string.sh [RUNS]   (default 5 runs of every command)
#
# Uses compare.sh's folder ($DAPT_BENCH_DIR, default /tmp/dapt-bench): the
# build there and the files binaries-1g.bin, ab-16m.bin, run41-16m.bin and
# abc-16m.bin, made with compare.sh's recipes when missing, and mz-16m.bin
# (below). Every command
# runs RUNS times, interleaved, its standard output drained through a pipe;
# the best wall time of each is kept. dapt's peak resident memory is taken
# with /usr/bin/time on one run of each case, with the default workers and
# with /J1. Peers (Debian packages): yara,
# ripgrep; a missing peer is skipped.
set -euo pipefail

RUNS=${1:-5}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
DIR=${DAPT_BENCH_DIR:-/tmp/dapt-bench}
BUILD=$DIR/build
mkdir -p "$DIR"

echo "== build" >&2
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DDAPT_BENCH=ON -DDAPT_TESTS=OFF \
  -DDAPT_WERROR=ON >/dev/null
cmake --build "$BUILD" -j"${DAPT_BENCH_JOBS:-6}" --target dapt read_loop >/dev/null
DAPT=$BUILD/dapt
READ_LOOP=$BUILD/bench/read_loop

size_of() { stat -L -c %s "$1" 2>/dev/null || echo 0; }
have() { command -v "$1" >/dev/null 2>&1; }
double_to() { # file size: doubles the file until it holds size bytes, then cuts it there
  while [ "$(size_of "$1")" -lt "$2" ]; do cat "$1" "$1" >"$1.tmp" && mv "$1.tmp" "$1"; done
  head -c "$2" "$1" >"$1.tmp" && mv "$1.tmp" "$1"
}

echo "== data in $DIR" >&2
GIB=$((1024 * 1024 * 1024))
MIB16=$((16 * 1024 * 1024))
BINARIES=$DIR/binaries-1g.bin
AB=$DIR/ab-16m.bin
RUN41=$DIR/run41-16m.bin
ABC=$DIR/abc-16m.bin
MZ=$DIR/mz-16m.bin
if [ "$(size_of "$BINARIES")" != $GIB ]; then
  { for _ in 1 2 3 4 5 6 7 8; do
      find /usr/bin /usr/lib -type f -size +4k -print0 2>/dev/null | sort -z |
        xargs -0 cat 2>/dev/null || true
    done; } | head -c $GIB >"$BINARIES" || true
fi
if [ "$(size_of "$AB")" != $MIB16 ]; then printf AB >"$AB" && double_to "$AB" $MIB16; fi
if [ "$(size_of "$RUN41")" != $MIB16 ]; then
  { head -c 4000 /dev/zero | tr '\0' A; printf B; head -c 95 /dev/zero | tr '\0' A; } >"$RUN41"
  double_to "$RUN41" $MIB16
fi
if [ "$(size_of "$ABC")" != $MIB16 ]; then
  set2=$(for _ in $(seq 86); do printf ABC; done)
  head -c $MIB16 /dev/urandom | tr '\000-\377' "${set2:0:256}" >"$ABC"
fi
# For alternatives of two bytes before a jump: heads everywhere, 4D 5A and
# 7F 45 (and 7F 5A, which only the whole alternative turns away), and 50 46
# as a near miss of 50 45, which never comes: no match whose length (and
# report line) grows with the jump, so the time is the search's alone.
if [ "$(size_of "$MZ")" != $MIB16 ]; then
  printf 'MZPF\x7fE\x7fZ' >"$MZ"
  double_to "$MZ" $MIB16
fi
cat "$BINARIES" "$AB" "$RUN41" "$ABC" "$MZ" >/dev/null

EIGHT="{ 55 [0-4] 48 [0-4] 89 [0-4] E5 [0-8] 48 [0-8] 83 [0-8] EC [0-16] 48 [0-16] 89 }"
EIGHT_RE='(?s-u)\x55.{0,4}?\x48.{0,4}?\x89.{0,4}?\xE5.{0,8}?\x48.{0,8}?\x83.{0,8}?\xEC.{0,16}?\x48.{0,16}?\x89'
# Cases: name @ file @ hex string @ equivalent regex (empty: none).
CASES=(
  "pe@$BINARIES@{ 4D 5A [0-300] 50 45 00 00 }@(?s-u)\x4D\x5A.{0,300}?\x50\x45\x00\x00"
  "nibble@$BINARIES@{ 4? 8B ?5 ?? ?? ?? 00 }@(?s-u)[\x40-\x4F]\x8B[\x05\x15\x25\x35\x45\x55\x65\x75\x85\x95\xA5\xB5\xC5\xD5\xE5\xF5]...\x00"
  "alternative@$BINARIES@{ (7F 45 4C 46 | 4D 5A 90 00) 0? }@(?s-u)(?:\x7F\x45\x4C\x46|\x4D\x5A\x90\x00)[\x00-\x0F]"
  "two-jumps@$BINARIES@{ 7F 45 4C 46 [0-64] 3E 00 [0-200] 00 00 40 00 }@(?s-u)\x7F\x45\x4C\x46.{0,64}?\x3E\x00.{0,200}?\x00\x00\x40\x00"
  "eight-jumps@$BINARIES@$EIGHT@$EIGHT_RE"
  "ab-two@$AB@{ 41 [0-100] 42 [0-100] 42 42 }@(?s-u)\x41.{0,100}?\x42.{0,100}?\x42\x42"
  "run41-two@$RUN41@{ 41 [0-512] 42 [0-512] 42 }@(?s-u)\x41.{0,512}?\x42.{0,512}?\x42"
  "run41-flood@$RUN41@{ 41 [0-512] 41 [0-512] 41 }@(?s-u)\x41.{0,512}?\x41.{0,512}?\x41"
  "abc-1024@$ABC@{ 41 [0-512] 42 [0-512] 43 43 43 43 43 43 43 43 }@(?s-u)\x41.{0,512}?\x42.{0,512}?\x43{8}"
  "alt-1000@$BINARIES@{ (7F 45 | 4D 5A) [0-1000] 50 45 }@(?s-u)(?:\x7F\x45|\x4D\x5A).{0,1000}?\x50\x45"
  "alt-10000@$BINARIES@{ (7F 45 | 4D 5A) [0-10000] 50 45 }@(?s-u)(?:\x7F\x45|\x4D\x5A).{0,10000}?\x50\x45"
  "mz-1000@$MZ@{ (7F 45 | 4D 5A) [0-1000] 50 45 }@(?s-u)(?:\x7F\x45|\x4D\x5A).{0,1000}?\x50\x45"
  "mz-10000@$MZ@{ (7F 45 | 4D 5A) [0-10000] 50 45 }@(?s-u)(?:\x7F\x45|\x4D\x5A).{0,10000}?\x50\x45"
  "abc-eight@$ABC@{ 41 [0-128] 42 [0-128] 43 [0-128] 41 [0-128] 42 [0-128] 43 [0-128] 41 [0-128] 42 [0-128] 43 43 43 43 43 43 }@"
)

# A peer that backtracks can take hours on the adversarial data: every
# command is stopped after TIMEOUT seconds and shown as taking more.
TIMEOUT=${DAPT_BENCH_TIMEOUT:-30}
declare -A BEST SLOW
run_one() { # key command
  local key=$1 cmd=$2 start end status
  start=$(date +%s%N)
  set +e
  eval "timeout $TIMEOUT $cmd" 2>/dev/null | cat >/dev/null
  status=${PIPESTATUS[0]}
  set -e
  end=$(date +%s%N)
  local t=$((end - start))
  if [ "$status" = 124 ]; then SLOW[$key]=1; fi
  if [ -z "${BEST[$key]:-}" ] || [ "$t" -lt "${BEST[$key]}" ]; then BEST[$key]=$t; fi
}

commands_for() { # name file hex regex -> label<TAB>command lines
  local name=$1 file=$2 hex=$3 regex=$4
  printf 'read loop\t%q %q\n' "$READ_LOOP" "$file"
  printf 'dapt /X\t%q /X %q %q\n' "$DAPT" "$file" "$hex"
  printf 'dapt /X /J1\t%q /X /J1 %q %q\n' "$DAPT" "$file" "$hex"
  if have yara; then
    printf 'rule r { strings: $a = %s condition: $a }\n' "$hex" >"$DIR/rule-$name.yar"
    printf 'yara -s\tyara -s %q %q\n' "$DIR/rule-$name.yar" "$file"
  fi
  if have rg && [ -n "$regex" ]; then
    printf 'ripgrep\trg -obUa --no-unicode %q %q\n' "$regex" "$file"
  fi
}

echo "== counts and peak memory" >&2
declare -A RSS RSS1 COUNT
for c in "${CASES[@]}"; do
  IFS='@' read -r name file hex regex <<<"$c"
  /usr/bin/time -f %M -o "$DIR/rss.txt" "$DAPT" /X "$file" "$hex" 2>"$DIR/summary.txt" |
    cat >/dev/null
  RSS[$name]=$(tail -n 1 "$DIR/rss.txt")
  COUNT[$name]=$(grep -o '^DAPT: [0-9]*' "$DIR/summary.txt" | grep -o '[0-9]*$' || echo 0)
  /usr/bin/time -f %M -o "$DIR/rss.txt" "$DAPT" /X /J1 "$file" "$hex" 2>/dev/null | cat >/dev/null
  RSS1[$name]=$(tail -n 1 "$DIR/rss.txt")
  echo "  $name: ${COUNT[$name]} matches, peak RSS ${RSS[$name]} KiB (/J1: ${RSS1[$name]} KiB)" >&2
done

echo "== timing, $RUNS runs each" >&2
for _ in $(seq "$RUNS"); do
  for c in "${CASES[@]}"; do
    IFS='@' read -r name file hex regex <<<"$c"
    while IFS=$'\t' read -r label cmd; do
      run_one "$label|$name" "$cmd"
    done < <(commands_for "$name" "$file" "$hex" "$regex")
  done
done

printf '| case | command | best s | MB/s | x dapt |\n|---|---|---|---|---|\n'
for c in "${CASES[@]}"; do
  IFS='@' read -r name file hex regex <<<"$c"
  size=$(size_of "$file")
  ours=${BEST["dapt /X|$name"]}
  while IFS=$'\t' read -r label _; do
    t=${BEST["$label|$name"]}
    if [ -n "${SLOW["$label|$name"]:-}" ] && [ "$t" -ge $((TIMEOUT * 1000000000)) ]; then
      printf '| %s | %s | > %d | | > %d |\n' "$name" "$label" "$TIMEOUT" $((TIMEOUT * 1000000000 / ours))
      continue
    fi
    awk -v n="$name" -v l="$label" -v t="$t" -v s="$size" -v o="$ours" 'BEGIN {
      printf "| %s | %s | %.3f | %.0f | %.2f |\n", n, l, t / 1e9, s / (t / 1e9) / 1e6, t / o }'
  done < <(commands_for "$name" "$file" "$hex" "$regex")
done
echo
for c in "${CASES[@]}"; do
  IFS='@' read -r name _ <<<"$c"
  echo "$name: ${COUNT[$name]} matches, dapt peak RSS ${RSS[$name]} KiB, /J1 ${RSS1[$name]} KiB"
done
