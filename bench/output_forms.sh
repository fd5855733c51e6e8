#!/usr/bin/env bash
# The output forms on floods of matches: report lines, counts (/N), JSON
# Lines (/O) and a limit (/M), beside ripgrep's counts and JSON.
#
#   bench/output_forms.sh [RUNS]   (default 5 runs of every command, best kept)
#
# Builds dapt into $DAPT_BENCH_DIR/build (default /tmp/dapt-bench-forms) and,
# when DAPT_BASE names another checkout, that one into .../build-base, whose
# report-line times show that the plain form has not changed. The data: 16 MiB
# of random bytes searched with ?? (a match at every byte) and ???? (every two
# bytes), and 16 MiB of "AB" searched for 4142 (a flood of a 2-byte literal);
# 4D5A in the random bytes, where the output is small; and a tree of 2000
# files of "AB" searched for 4142 by eight workers (/S).
#
# Every command runs with its standard output into three sinks (DAPT_SINKS,
# default "pipe file null"): drained through a pipe by cat, written to a
# file, and into /dev/null. Through the pipe, "pipe floor" is the time the
# same pipe and cat take for as many bytes as dapt /O writes, from dd in
# 64 KiB writes: what no writer can beat by much.
#
# Targets: /N at least 5 times faster than the report lines on dense
# matches; /O at most 1.5 times the report lines' time.
set -euo pipefail

RUNS=${1:-5}
read -r -a SINKS <<<"${DAPT_SINKS:-pipe file null}"
ROOT=$(cd "$(dirname "$0")/.." && pwd)
DIR=${DAPT_BENCH_DIR:-/tmp/dapt-bench-forms}
mkdir -p "$DIR"

build() { # source build-dir
  cmake -S "$1" -B "$2" -DCMAKE_BUILD_TYPE=Release -DDAPT_TESTS=OFF >/dev/null
  cmake --build "$2" -j"${DAPT_BENCH_JOBS:-6}" --target dapt >/dev/null
}
echo "== build" >&2
build "$ROOT" "$DIR/build"
DAPT=$DIR/build/dapt
BASE_DAPT=
if [ -n "${DAPT_BASE:-}" ]; then
  build "$DAPT_BASE" "$DIR/build-base"
  BASE_DAPT=$DIR/build-base/dapt
fi

RANDOM16=$DIR/random16.bin
FLOOD=$DIR/ab16.bin
[ -f "$RANDOM16" ] || head -c $((16 << 20)) /dev/urandom >"$RANDOM16"
[ -f "$FLOOD" ] || yes AB | tr -d '\n' | head -c $((16 << 20)) >"$FLOOD"

# A tree of 2000 files of 8 KiB of "AB" each, for the many-files mode.
TREE=$DIR/tree
if [ ! -d "$TREE" ]; then
  mkdir -p "$TREE"
  for ((k = 0; k < 2000; k++)); do head -c 8192 "$FLOOD" >"$TREE/f$k.bin"; done
fi

have() { command -v "$1" >/dev/null 2>&1; }

# Checks before timing: the forms agree with the report lines.
lines=$("$DAPT" "$FLOOD" 4142 2>/dev/null | wc -l)
count=$("$DAPT" /N "$FLOOD" 4142 2>/dev/null)
json=$("$DAPT" /O "$FLOOD" 4142 2>/dev/null | grep -c '"type":"match"')
[ "$lines" = "$count" ] && [ "$lines" = "$json" ] || {
  echo "forms disagree: $lines lines, count $count, $json JSON matches" >&2
  exit 1
}

# case|label|command
COMMANDS=()
add() { COMMANDS+=("$1|$2|$3"); }
for spec in "dense ??|$RANDOM16|??|(?s-u)." "dense ????|$RANDOM16|????|(?s-u).." \
  "flood 4142|$FLOOD|4142|AB" "sparse 4D5A|$RANDOM16|4D5A|MZ"; do
  IFS='|' read -r name file pattern regex <<<"$spec"
  q=$(printf '%q' "$file")
  add "$name" "dapt lines" "$DAPT $q '$pattern'"
  [ -n "$BASE_DAPT" ] && add "$name" "base lines" "$BASE_DAPT $q '$pattern'"
  add "$name" "dapt /N" "$DAPT /N $q '$pattern'"
  add "$name" "dapt /O" "$DAPT /O $q '$pattern'"
  add "$name" "dapt /O /N" "$DAPT /O /N $q '$pattern'"
  add "$name" "dapt /M1000" "$DAPT /M1000 $q '$pattern'"
  if have rg; then
    add "$name" "rg --count-matches" "rg -a --no-unicode --count-matches '$regex' $q"
    add "$name" "rg --json" "rg -a --no-unicode --json '$regex' $q"
  fi
done

# The many-files mode over the tree, eight workers.
qt=$(printf '%q' "$TREE")
add "tree 4142" "dapt lines" "$DAPT /J8 /S $qt 4142"
[ -n "$BASE_DAPT" ] && add "tree 4142" "base lines" "$BASE_DAPT /J8 /S $qt 4142"
add "tree 4142" "dapt /N" "$DAPT /J8 /S /N $qt 4142"
add "tree 4142" "dapt /O" "$DAPT /J8 /S /O $qt 4142"
add "tree 4142" "dapt /M1000" "$DAPT /J8 /S /M1000 $qt 4142"
if have rg; then
  add "tree 4142" "rg --count-matches" "rg -j8 -a --count-matches AB $qt"
  add "tree 4142" "rg --json" "rg -j8 -a --json AB $qt"
fi

# The bytes each command writes, once.
declare -A BYTES
declare -A FLOOR
FLOOR_ROWS=()
for entry in "${COMMANDS[@]}"; do
  IFS='|' read -r name label command <<<"$entry"
  BYTES["$name|$label"]=$(bash -c "$command" 2>/dev/null | wc -c)
done
# Through the pipe: the same bytes as dapt /O from dd, in 64 KiB writes.
for name in "dense ??" "dense ????" "flood 4142" "sparse 4D5A" "tree 4142"; do
  bytes=${BYTES["$name|dapt /O"]}
  BYTES["$name|pipe floor"]=$bytes
  FLOOR["$name"]="dd if=/dev/zero bs=64K count=$(((bytes + 65535) / 65536)) status=none"
  FLOOR_ROWS+=("$name|pipe floor|")
done

OUT_FILE=$DIR/out.tmp
# Runs `command` once into `sink`; prints the nanoseconds it took.
time_into() { # sink command
  local start
  rm -f "$OUT_FILE" # dropping the last run's file is not this one's time
  start=$(date +%s%N)
  case "$1" in
    pipe) bash -c "$2" 2>/dev/null | cat >/dev/null ;;
    file) bash -c "$2" 2>/dev/null >"$OUT_FILE" ;;
    null) bash -c "$2" 2>/dev/null >/dev/null ;;
  esac
  echo $(($(date +%s%N) - start))
}

declare -A BEST
keep() { # key ns
  if [ -z "${BEST[$1]:-}" ] || [ "$2" -lt "${BEST[$1]}" ]; then BEST[$1]=$2; fi
}
for ((run = 1; run <= RUNS; run++)); do
  echo "== run $run of $RUNS" >&2
  for sink in "${SINKS[@]}"; do
    for entry in "${COMMANDS[@]}"; do
      IFS='|' read -r name label command <<<"$entry"
      keep "$sink|$name|$label" "$(time_into "$sink" "$command")"
    done
    if [ "$sink" = pipe ]; then
      for name in "${!FLOOR[@]}"; do keep "pipe|$name|pipe floor" "$(time_into pipe "${FLOOR[$name]}")"; done
    fi
  done
done
rm -f "$OUT_FILE"

seconds() { awk -v n="$1" 'BEGIN { printf "%.3f", n / 1e9 }'; }
ratio() { awk -v a="${BEST[$1]}" -v b="${BEST[$2]}" 'BEGIN { printf "%.2f", a / b }'; }
megabytes() { awk -v n="$1" 'BEGIN { printf "%.0f", n / 1e6 }'; }
rate() { awk -v b="$1" -v n="$2" 'BEGIN { printf "%.0f", b / 1e6 / (n / 1e9) }'; }

for sink in "${SINKS[@]}"; do
  echo "Into: $sink"
  echo
  echo "| case | command | best s | × dapt lines | MB out | MB/s out |"
  echo "|---|---|---|---|---|---|"
  for entry in "${COMMANDS[@]}" "${FLOOR_ROWS[@]}"; do
    IFS='|' read -r name label command <<<"$entry"
    key="$sink|$name|$label"
    [ -n "${BEST[$key]:-}" ] || continue
    echo "| $name | $label | $(seconds "${BEST[$key]}") | $(ratio "$key" "$sink|$name|dapt lines") |" \
      "$(megabytes "${BYTES[$name|$label]}") | $(rate "${BYTES[$name|$label]}" "${BEST[$key]}") |"
  done
  echo
done

echo "| target | into | case | figure | verdict |"
echo "|---|---|---|---|---|"
for sink in "${SINKS[@]}"; do
  for name in "dense ??" "dense ????" "flood 4142" "sparse 4D5A" "tree 4142"; do
    if [ "$name" != "sparse 4D5A" ]; then
      speedup=$(ratio "$sink|$name|dapt lines" "$sink|$name|dapt /N")
      verdict=$(awk -v r="$speedup" 'BEGIN { print (r >= 5 ? "met" : "missed") }')
      echo "| /N ≥ 5× faster than lines | $sink | $name | $speedup × | $verdict |"
    fi
    slowdown=$(ratio "$sink|$name|dapt /O" "$sink|$name|dapt lines")
    verdict=$(awk -v r="$slowdown" 'BEGIN { print (r <= 1.5 ? "met" : "missed") }')
    floor=""
    if [ -n "${BEST[pipe|$name|pipe floor]:-}" ] && [ "$sink" = pipe ]; then
      floor=" (pipe floor $(ratio "pipe|$name|pipe floor" "pipe|$name|dapt lines") ×)"
    fi
    echo "| /O ≤ 1.5 × lines | $sink | $name | $slowdown ×$floor | $verdict |"
  done
done
