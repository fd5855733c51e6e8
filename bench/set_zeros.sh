#!/usr/bin/env bash
# Sets of hex strings over zeroed areas (/X /P), old and new binaries
# interleaved, beside YARA (one rule per string, -s) in the same run.
#
#   bench/set_zeros.sh OLD NEW [RUNS] [RULES.dapt RULES.yar]
#
# Cases (best of RUNS, default 3; every tool prints every match to a file):
#   wide:    strings with no piece before a wide jump, or a piece found
#            everywhere in zeros, that the data never closes
#            ({ 0? [0-1000] 01 }, { ~01 [2-4000] 01 }, { 00 ( 00 | 01 )
#            [0-3000] 01 }, { 00 [0-10000] 01 }, { 0? [0-10000] 0? [0-9000]
#            01 }, and two ordinary ones) over 64 MiB of zeros and over a
#            64 MiB mix of 1 MiB blocks of zeros, random bytes, text,
#            binaries of /usr/bin and zeros with a closing byte every 4 KiB;
#            each string alone (/X, the argument's run) beside; the old
#            binary once over the first MiB of zeros only (it takes about
#            a minute a MiB), and YARA, which takes as long, there too;
#   alt1000: 1,000 strings like { 88 A4 24 72 87 ( 86 | F2 ) } over 64 MiB
#            of random bytes with each string planted 8 times;
#   rules:   given the files bench/rule_sets.sh extracts (rules_nopeid.dapt
#            and .yar in its work folder), them over /usr/bin, /S /J1 and
#            at the default workers, beside yara -r -s -p 1 and default.
# YARA 4.2 reads no "~": that string is left out of its rules.
# Work files go to $BENCH_DIR (default /tmp/dapt-set-zeros).
set -euo pipefail
OLD=$(realpath "${1:?usage: bench/set_zeros.sh OLD NEW [RUNS] [RULES.dapt RULES.yar]}")
NEW=$(realpath "${2:?usage: bench/set_zeros.sh OLD NEW [RUNS] [RULES.dapt RULES.yar]}")
RUNS=${3:-3}
RULES_DAPT=${4:+$(realpath "$4")}
RULES_YAR=${5:+$(realpath "$5")}
DIR=${BENCH_DIR:-/tmp/dapt-set-zeros}
mkdir -p "$DIR"
cd "$DIR"
command -v yara >/dev/null || { echo "needs yara" >&2; exit 1; }

# One run's wall time (output to out.txt).
one() {
  /usr/bin/time -f "%e" -o time.txt "$@" >out.txt 2>err.txt || true
  cat time.txt
}
# Best of RUNS for each of two commands given as "A" and "B" strings,
# the runs interleaved (A, B, A, B, ...).
pair() {
  local a="" b="" s
  for _ in $(seq "$RUNS"); do
    s=$(eval "one $1"); if [ -z "$a" ] || awk "BEGIN{exit !($s < $a)}"; then a=$s; fi
    s=$(eval "one $2"); if [ -z "$b" ] || awk "BEGIN{exit !($s < $b)}"; then b=$s; fi
  done
  echo "old $a s, new $b s"
}
best() {
  local b="" s
  for _ in $(seq "$RUNS"); do
    s=$(one "$@"); if [ -z "$b" ] || awk "BEGIN{exit !($s < $b)}"; then b=$s; fi
  done
  echo "$b s"
}

# --- data -----------------------------------------------------------------
[ -s zeros.bin ] || head -c $((64 << 20)) /dev/zero >zeros.bin
if [ ! -s mix.bin ]; then
  python3 - <<'PY'
import glob, os, random
random.seed(44)
bins = b''.join(open(f, 'rb').read() for f in sorted(glob.glob('/usr/bin/*'))[:400]
               if os.path.isfile(f))
words = [''.join(random.choice('etaoinshrdlu') for _ in range(random.randrange(2, 9))).encode()
         for _ in range(500)]
with open('mix.bin', 'wb') as out:
    for block in range(64):
        kind = block % 5
        if kind == 0:
            out.write(bytes(1 << 20))
        elif kind == 1:
            out.write(random.randbytes(1 << 20))
        elif kind == 2:
            out.write((b' '.join(random.choice(words) for _ in range(200000)))[:1 << 20].ljust(1 << 20))
        elif kind == 3:
            at = random.randrange(max(1, len(bins) - (1 << 20)))
            out.write(bins[at:at + (1 << 20)].ljust(1 << 20, b'\0'))
        else:
            chunk = bytearray(1 << 20)
            for k in range(0, 1 << 20, 4096):
                chunk[k + 4095] = 1
            out.write(bytes(chunk))
PY
fi
if [ ! -s random.bin ]; then
  python3 - <<'PY'
import random
random.seed(9)
data = bytearray(random.randbytes(64 << 20))
with open('alt1000.txt', 'w') as dapt, open('alt1000.yar', 'w') as yar:
    for i in range(1000):
        b = [random.randrange(256) for _ in range(7)]
        text = '{ %s ( %02X | %02X ) }' % (' '.join('%02X' % x for x in b[:5]), b[5], b[6])
        dapt.write('s%d: %s\n' % (i, text))
        yar.write('rule s%d { strings: $a = %s condition: $a }\n' % (i, text))
        for k in range(8):
            at = random.randrange(len(data) - 8)
            data[at:at + 6] = bytes(b[:5] + [b[5 + k % 2]])
open('random.bin', 'wb').write(data)
PY
fi
cat >wide.dapt <<'T'
a: { 0? [0-1000] 01 }
b: { ~01 [2-4000] 01 }
c: { 00 ( 00 | 01 ) [0-3000] 01 }
d: { 00 [0-10000] 01 }
e: { 0? [0-10000] 0? [0-9000] 01 }
f: { 4D 5A [0-200] 50 45 00 00 }
g: { 7F 45 4C 46 ( 01 | 02 ) }
T
grep -v '~' wide.dapt | sed 's/^\(.\): \(.*\)$/rule \1 { strings: $a = \2 condition: $a }/' >wide.yar

echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
# The old binary's set takes about a minute a MiB of zeros: one run over
# the first MiB only.
head -c $((1 << 20)) zeros.bin >zeros1.bin
echo "== wide set over 1 MiB of zeros (/J1), old binary, one run"
echo "set old: $(one "$OLD" /X /J1 /P zeros1.bin wide.dapt) s"
echo "set new: $(best "$NEW" /X /J1 /P zeros1.bin wide.dapt)"
# YARA takes about as long on these: one run, stopped after 120 s.
echo "yara -s -p 1: $(one timeout 120 yara -s -p 1 wide.yar zeros1.bin) s (124 from timeout: stopped)"
for data in zeros.bin mix.bin; do
  echo "== wide set over $data, 64 MiB (/J1)"
  echo "set new: $(best "$NEW" /X /J1 /P $data wide.dapt)"
  echo "  matches: $(wc -l <out.txt)"
  while IFS= read -r line; do
    echo "  alone ${line#*: }: new $(best "$NEW" /X /J1 $data "${line#*: }")"
  done <wide.dapt
done
echo "== alt1000 over random.bin"
echo "set default workers: $(pair "'$OLD' /X /P random.bin alt1000.txt" "'$NEW' /X /P random.bin alt1000.txt")"
echo "set /J1: $(pair "'$OLD' /X /J1 /P random.bin alt1000.txt" "'$NEW' /X /J1 /P random.bin alt1000.txt")"
echo "yara -s: $(best yara -s alt1000.yar random.bin)"
echo "yara -s -p 1: $(best yara -s -p 1 alt1000.yar random.bin)"
if [ -n "$RULES_DAPT" ]; then
  echo "== rules over /usr/bin"
  echo "set /S default workers: $(pair "'$OLD' /X /S /P /usr/bin '$RULES_DAPT'" "'$NEW' /X /S /P /usr/bin '$RULES_DAPT'")"
  echo "set /S /J1: $(pair "'$OLD' /X /S /J1 /P /usr/bin '$RULES_DAPT'" "'$NEW' /X /S /J1 /P /usr/bin '$RULES_DAPT'")"
  echo "yara -r -s default threads: $(best yara -r -s "$RULES_YAR" /usr/bin)"
  echo "yara -r -s -p 1: $(best yara -r -s -p 1 "$RULES_YAR" /usr/bin)"
fi
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
