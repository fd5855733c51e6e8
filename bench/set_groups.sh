#!/usr/bin/env bash
# Sequences of many groups in a set (/P) against the same pattern searched
# alone, over repetitive data where every group's stretch fits but the
# last: the worst case of a confirm that walks a sequence's stretches again
# from each candidate.
#
#   bench/set_groups.sh [DAPT] [RUNS] [BASE_DAPT]
#
# Data: 32 MiB of "AB" repeated, and the same with a "C" every 4096 bytes
# (a match then and again). Pattern: 41, then G times (**, 42), then ** and
# 43, for G = 5, 20 and 80, with /R200 (the window is capped at 10240
# bytes) and with /R5. Cases (best of RUNS, default 3, each with /J1 so
# that no run is split):
#   alone:   the pattern as the hex sequence of a plain run;
#   set 1:   /P with that one sequence;
#   set 10:  /P with ten such sequences, ending 43 to 4C;
#   rg:      ripgrep with the equivalent lazy regex (G = 20 only);
#   base:    BASE_DAPT (an earlier build) with /P and the one sequence, on
#            the first 1 MiB only (scaled to 32 MiB in the table), when given.
# Work files go to $BENCH_DIR (default /tmp/dapt-set-groups-bench).
set -euo pipefail
DAPT=$(realpath "${1:-build/dapt}")
RUNS=${2:-3}
BASE=${3:-}
[ -n "$BASE" ] && BASE=$(realpath "$BASE")
DIR=${BENCH_DIR:-/tmp/dapt-set-groups-bench}
mkdir -p "$DIR"
cd "$DIR"

python3 - <<'EOF'
size = 32 << 20
runs = b'AB' * (size // 2)
open('runs.bin', 'wb').write(runs)
hits = bytearray(runs)
for at in range(4095, size, 4096):
    hits[at] = ord('C')
open('hits.bin', 'wb').write(bytes(hits))
open('runs-1m.bin', 'wb').write(runs[:1 << 20])
open('hits-1m.bin', 'wb').write(bytes(hits[:1 << 20]))
for g in (5, 20, 80):
    groups = '41' + '**42' * g + '**'
    open('one%d.txt' % g, 'w').write('g: %s43\n' % groups)
    open('ten%d.txt' % g, 'w').write(''.join('g%d: %s%02X\n' % (k, groups, 0x43 + k)
                                             for k in range(10)))
EOF

best() {  # best wall time of RUNS runs of "$@", output to out.txt
  local best=""
  for _ in $(seq "$RUNS"); do
    local start end t
    start=$(date +%s.%N)
    "$@" >out.txt 2>/dev/null || true
    end=$(date +%s.%N)
    t=$(echo "$end - $start" | bc)
    if [ -z "$best" ] || [ "$(echo "$t < $best" | bc)" = 1 ]; then best=$t; fi
  done
  printf '%.3f' "$best"
}

printf '| groups | data | /R | alone | set 1 | set 10 | rg | base set 1 (scaled) | lines (alone / set 1) |\n'
printf '|---|---|---|---|---|---|---|---|---|\n'
for g in 5 20 80; do
  pattern="41$(printf '**42%.0s' $(seq $g))**43"
  for data in runs hits; do
    for r in 200 5; do
      alone=$(best "$DAPT" /J1 /R$r $data.bin "$pattern")
      alone_lines=$(wc -l <out.txt)
      set1=$(best "$DAPT" /J1 /P /R$r $data.bin one$g.txt)
      set1_lines=$(wc -l <out.txt)
      set10=$(best "$DAPT" /J1 /P /R$r $data.bin ten$g.txt)
      rg="–"
      if [ "$g" = 20 ]; then
        # ripgrep: the same nearest-fit placement as a lazy regex.
        regex="(?s-u)A$(printf '.{0,%d}?B%.0s' "$r" $(seq $g)).{0,$r}?C"
        rg=$(best rg -a -o -b -U -j1 --no-unicode "$regex" $data.bin)
      fi
      base="–"
      if [ -n "$BASE" ]; then
        b=$(best timeout 300 "$BASE" /J1 /P /R$r $data-1m.bin one$g.txt)
        base=$(printf '%.2f' "$(echo "$b * 32" | bc)")
      fi
      printf '| %s | %s | %s | %s | %s | %s | %s | %s | %s / %s |\n' "$g" "$data" "$r" "$alone" \
        "$set1" "$set10" "$rg" "$base" "$alone_lines" "$set1_lines"
    done
  done
done
