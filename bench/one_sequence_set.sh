#!/bin/bash
# one_sequence_set.sh [DAPT] [BEFORE] [DIR]: a set of one sequence (a /P
# file of one line) against the same sequence as an argument, over the
# 1 GiB mixed file of one_line_sets.sh (random bytes, zeros, text, GIF and
# JPEG headers sprinkled, a 64 MiB flood of GIF8xa: 11 million matches of
# 47494638). Each case: best of 5, the binaries and the peers (rg, ugrep)
# taking turns within each round; counts (/N), lines into /dev/null and
# lines through a pipe; /J1 and the default workers. BEFORE (optional) is
# an older build measured in the same rounds.
set -euo pipefail
DAPT=$(realpath "${1:-build/dapt}")
BEFORE=${2:+$(realpath "$2")}
DIR=${3:-/tmp/one_line_sets}
mkdir -p "$DIR" && cd "$DIR"

[ -f mixed.bin ] || python3 - <<'PY'
import os, random
random.seed(25)
with open('mixed.bin', 'wb') as out:
    total, chunk = 0, 1 << 20
    text = b'the quick brown fox jumps over the lazy dog data and more text\n'
    while total < (1 << 30) - (64 << 20):
        kind = (total >> 20) % 4
        b = bytearray(chunk) if kind == 1 else bytearray((text * (chunk // 63 + 1))[:chunk]) \
            if kind == 2 else bytearray(os.urandom(chunk))
        for _ in range(20):
            i = random.randrange(chunk - 16)
            m = random.choice([b'GIF89a', b'GIF87a', b'\xff\xd8\xff\xe0\x00\x10JFIF',
                               b'\xff\xd8\xff\xdb', b'\xff\xd8\xff\xe1\x12\x34Exif'])
            b[i:i + len(m)] = m
        out.write(b); total += chunk
    out.write(b'GIF8xa' * ((64 << 20) // 6))
PY

echo '47494638' >plain.txt
echo '4749??38' >wild.txt
echo '{ 47 49 46 38 }' >hexplain.txt
echo '{ "GIF8" ( 37 | 39 ) 61 }' >gif.txt

# time_of CMD...: seconds of one run, its output into out.txt (a pipe when
# PIPE=1).
time_of() {
  local s e
  s=$(date +%s.%N)
  if [ "${PIPE:-0}" = 1 ]; then "$@" 2>/dev/null | cat >/dev/null || true
  else "$@" >"${OUT:-/dev/null}" 2>/dev/null || true; fi
  e=$(date +%s.%N)
  echo "$e - $s" | bc
}

# row LABEL ARGS_ARGUMENT ARGS_SET: one line of the table, best of 5 each.
declare -A best
row() {
  local label=$1 arg=$2 set=$3 peers=$4
  local names=(set) cmds=("$DAPT $set")
  [ -n "$arg" ] && names=(argument set) && cmds=("$DAPT $arg" "$DAPT $set")
  [ -n "$BEFORE" ] && names+=(before) && cmds+=("$BEFORE $set")
  if [ -n "$peers" ]; then
    IFS='|' read -r -a extra <<<"$peers"
    # The peers write into a pipe: ugrep writes nothing at all into /dev/null.
    for p in "${extra[@]}"; do names+=("${p%%=*}"); cmds+=("PIPE ${p#*=}"); done
  fi
  for n in "${names[@]}"; do best[$n]=999; done
  for _ in 1 2 3 4 5; do
    for i in "${!names[@]}"; do
      # shellcheck disable=SC2086
      case ${cmds[$i]} in
        PIPE\ *) t=$(PIPE=1 time_of ${cmds[$i]#PIPE }) ;;
        *) t=$(time_of ${cmds[$i]}) ;;
      esac
      best[${names[$i]}]=$(echo "if ($t < ${best[${names[$i]}]}) $t else ${best[${names[$i]}]}" | bc)
    done
  done
  local line="| $label"
  for n in "${names[@]}"; do line+=" | $n $(printf '%.2f' "${best[$n]}")"; done
  echo "$line |"
}

echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
RG_COUNT="rg=rg -a -c --count-matches -F GIF8 mixed.bin|ugrep=ugrep -a -c -o -F GIF8 mixed.bin"
RG_LINES="rg=rg -a -o -b -F GIF8 mixed.bin|ugrep=ugrep -a -o -b -F GIF8 mixed.bin"
for j in /J1 ""; do
  row "47494638 /N $j" "$j /N mixed.bin 47494638" "$j /N /P mixed.bin plain.txt" "$RG_COUNT"
  row "47494638 lines $j" "$j mixed.bin 47494638" "$j /P mixed.bin plain.txt" "$RG_LINES"
  PIPE=1 row "47494638 lines, pipe $j" "$j mixed.bin 47494638" "$j /P mixed.bin plain.txt" "$RG_LINES"
  row "4749??38 /N $j" "$j /N mixed.bin 4749??38" "$j /N /P mixed.bin wild.txt" ""
  row "{ 47 49 46 38 } /X /N $j" "$j /X /N mixed.bin 47494638" "$j /X /N /P mixed.bin hexplain.txt" ""
  row "47494638 /O /N $j" "$j /O /N mixed.bin 47494638" "$j /O /N /P mixed.bin plain.txt" ""
  row "47494638 /O $j" "$j /O mixed.bin 47494638" "$j /O /P mixed.bin plain.txt" ""
done
# A hex string that reads as no plain pattern keeps the set's own scan.
row "GIF string /X /N /J1" "" "/J1 /X /N /P mixed.bin gif.txt" ""
