#!/bin/bash
# set_memory.sh NEW OLD [DIR] [RUNS]: peak RSS and wall time of large sets
# at /J16, two dapt binaries interleaved in one run, YARA beside where it
# takes the same strings.
#   memory:  100,000 plain sequences of 8 to 16 random bytes, and 100,000
#            hex strings of as many bytes with an alternative or a jump
#            (the data of one_line_sets.sh), /N over 32 files of 8 MiB
#            (each split) and over one 1 GiB file (split); the same with
#            every line to a pipe, and as JSON lines (/O) to a pipe; and
#            rule_sets.sh's 100,000 hex strings over /usr/bin (/S /N).
#   floods:  a 64 MiB file of the 100,000 plain sequences back to back,
#            over and over (every sequence matches 5 times a MiB), lines
#            to a pipe; and 10,000 sequences of 16 bytes joined by 15
#            groups (wide windows) over the 32 files.
#   rules:   with RULES set (bench/rule_sets.sh's directory of rule
#            collections, already extracted there into rules_all.dapt and
#            rules_all.yar), the rule strings over /usr/libexec, lines to a
#            file, beside yara -r -s.
# Each figure: best wall time of RUNS (default 3), peak RSS (KiB) of the
# worst run.
set -euo pipefail
NEW=$(realpath "${1:?usage: set_memory.sh NEW OLD [DIR] [RUNS]}")
OLD=$(realpath "${2:?usage: set_memory.sh NEW OLD [DIR] [RUNS]}")
DIR=${3:-/tmp/one_line_sets}
RUNS=${4:-3}
HERE=$(dirname "$(realpath "$0")")
mkdir -p "$DIR" && cd "$DIR"
# The data of one_line_sets.sh.
if [ ! -f mixed.bin ]; then
  sed -n '/^\[ -f mixed.bin \] || python3 - <<.PY.$/,/^PY$/p' "$HERE/one_line_sets.sh" | sed '1d;$d' >gen.py
  python3 gen.py
fi
[ -f many.dapt ] || python3 - <<'PY'
import random
random.seed(100000)
with open('many.dapt', 'w') as f:
    for i in range(100000):
        b = ['%02X' % random.randrange(256) for _ in range(8)]
        form = i % 4
        if form == 0:
            text = '{ %s %s %s %s %s ( %s | %s ) }' % tuple(b[:7])
        elif form == 1:
            text = '{ %s %s %s ?%s %s [2-8] %s %s }' % (b[0], b[1], b[2], b[3][1], b[4], b[5], b[6])
        elif form == 2:
            text = '{ %s %s [0-4] %s %s [1-3] %s ~%s }' % tuple(b[:6])
        else:
            text = '{ ( %s %s | %s ) %s %s %s %s }' % tuple(b[:7])
        f.write('s%d: %s\n' % (i, text))
PY
[ -f flood.bin ] || python3 - <<'PY'
data = b''.join(bytes.fromhex(l.strip()) for l in open('plain100k.txt'))
with open('flood.bin', 'wb') as f:
    for _ in range((64 << 20) // len(data) + 1):
        f.write(data)
    f.truncate(64 << 20)
PY
[ -f groups10000.dapt ] || python3 - <<'PY'
import random
rnd = random.Random(7)
with open('groups10000.dapt', 'w') as f:
    for i in range(10000):
        pairs = ['%02X' % rnd.choice([b for b in range(256) if b not in (0x0A, 0x0D)])
                 for _ in range(16)]
        f.write('g%d: %s\n' % (i, '**'.join(pairs)))
PY

# One run: "seconds KiB" of a command whose output goes to a pipe.
once() {
  /usr/bin/time -f '%e %M' -o time.txt "$@" 2>/dev/null | cat >/dev/null || true
  cat time.txt
}
# Best time and the largest RSS of RUNS runs of each binary, interleaved.
both() {
  local label=$1
  shift
  local bn=999 bo=999 mn=0 mo=0 s k
  for _ in $(seq "$RUNS"); do
    read -r s k < <(once "$NEW" "$@")
    bn=$(echo "if ($s < $bn) $s else $bn" | bc); [ "$k" -gt "$mn" ] && mn=$k
    read -r s k < <(once "$OLD" "$@")
    bo=$(echo "if ($s < $bo) $s else $bo" | bc); [ "$k" -gt "$mo" ] && mo=$k
  done
  printf '| %s | %s KiB, %.2f s | %s KiB, %.2f s |\n' "$label" "$mn" "$bn" "$mo" "$bo"
}
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
echo '| case | new | old |'
echo '|---|---|---|'
both 'plain, 32 files of 8 MiB, /S /J16 /N' /S /J16 /N /P tree plain100k.txt
both 'plain, 32 files, lines' /S /J16 /P tree plain100k.txt
both 'plain, 32 files, /O' /S /J16 /O /P tree plain100k.txt
both 'plain, 1 GiB, /J16 /N' /J16 /N /P mixed.bin plain100k.txt
both 'plain, 1 GiB, /S /J16 /N' /S /J16 /N /P mixed.bin plain100k.txt
both 'plain, 1 GiB, lines' /J16 /P mixed.bin plain100k.txt
both 'hex, 32 files, /S /J16 /N' /S /J16 /N /X /P tree hex100k.txt
both 'hex, 32 files, lines' /S /J16 /X /P tree hex100k.txt
both 'hex, 32 files, /O' /S /J16 /O /X /P tree hex100k.txt
both 'hex, 1 GiB, /J16 /N' /J16 /N /X /P mixed.bin hex100k.txt
both 'hex, 1 GiB, lines' /J16 /X /P mixed.bin hex100k.txt
both 'rule_sets.sh hex strings, /usr/bin, /S /J16 /N' /S /J16 /N /X /P /usr/bin many.dapt
both 'flood of the plain sequences, 64 MiB, lines' /J16 /P flood.bin plain100k.txt
both 'flood, 64 MiB, /J1 lines' /J1 /P flood.bin plain100k.txt
both '10,000 of 15 groups, 32 files, /S /J16 /N' /S /J16 /N /P tree groups10000.dapt
if [ -n "${RULES:-}" ] && [ -f "$RULES/rules_all.dapt" ]; then
  both 'rule strings over /usr/libexec, lines' /X /S /P /usr/libexec "$RULES/rules_all.dapt"
  both 'rule strings over /usr/libexec, /J1 lines' /X /S /J1 /P /usr/libexec "$RULES/rules_all.dapt"
  b=999
  for _ in $(seq "$RUNS"); do
    read -r s k < <(once yara -r -s "$RULES/rules_all.yar" /usr/libexec)
    b=$(echo "if ($s < $b) $s else $b" | bc)
  done
  printf '| yara -r -s, rule strings over /usr/libexec | %s KiB, %.2f s | |\n' "$k" "$b"
fi
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
