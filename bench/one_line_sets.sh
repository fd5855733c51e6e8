#!/bin/bash
# one_line_sets.sh [DAPT] [DIR]: a set of one hex string against the same
# string as an argument, and the peak RSS of 100,000 sequences at /J16.
#   one-line:  { "GIF8" ( 37 | 39 ) 61 }, the JPEG header string and the
#              plain 47494638, /J1 /N, best of 5, over 1 GiB of random
#              bytes, zeros and text with the magics sprinkled and a 64 MiB
#              flood of GIF8xa (11 million near misses); YARA -p 1 beside.
#   memory:    /usr/bin/time -v over 32 files of 8 MiB (each split) and
#              over the 1 GiB file: 100,000 plain sequences of 8 to 16
#              random bytes, and 100,000 hex strings of as many bytes with
#              an alternative or a jump.
set -euo pipefail
DAPT=$(realpath "${1:-build/dapt}")
DIR=${2:-/tmp/one_line_sets}
mkdir -p "$DIR" && cd "$DIR"

best() {
  local b=999 s e t
  for _ in 1 2 3 4 5; do
    s=$(date +%s.%N); "$@" >out.txt 2>err.txt || true; e=$(date +%s.%N)
    t=$(echo "$e - $s" | bc); b=$(echo "if ($t < $b) $t else $b" | bc)
  done
  printf '%.2f s' "$b"
}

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
random.seed(100)
with open('plain100k.txt', 'w') as f:
    for i in range(100000):
        f.write(''.join('%02X' % random.randrange(256) for _ in range(random.randint(8, 16))) + '\n')
with open('hex100k.txt', 'w') as f:
    for i in range(100000):
        n = random.randint(8, 16); b = ['%02X' % random.randrange(256) for _ in range(n)]
        k = random.randrange(1, n - 1)
        b[k] = '( %s | %02X )' % (b[k], random.randrange(256)) if i % 2 else \
            '[%d-%d]' % (1, random.randint(2, 6))
        f.write('{ ' + ' '.join(b) + ' }\n')
os.makedirs('tree', exist_ok=True)
for i in range(32):
    with open('tree/f%02d.bin' % i, 'wb') as f: f.write(os.urandom(8 << 20))
PY

echo '{ "GIF8" ( 37 | 39 ) 61 }' >gif.txt
echo '{ FF D8 FF ( E0 ?? ?? "JFIF" | E1 ?? ?? "Exif" | DB ) }' >jpeg.txt
echo '47494638' >plain.txt
# shellcheck disable=SC2016
echo 'rule gif { strings: $a = { 47 49 46 38 ( 37 | 39 ) 61 } condition: $a }' >gif.yar
# shellcheck disable=SC2016
echo 'rule jpeg { strings: $a = { FF D8 FF ( E0 ?? ?? 4A 46 49 46 | E1 ?? ?? 45 78 69 66 | DB ) } condition: $a }' >jpeg.yar
echo '## one-line sets, /J1 /N'
for t in gif jpeg; do
  echo "$t: argument $(best "$DAPT" /X /J1 /N mixed.bin "$(cat $t.txt)")," \
    "set $(best "$DAPT" /X /J1 /N /P mixed.bin $t.txt), yara -s -p 1 $(best yara -s -p 1 $t.yar mixed.bin)"
done
echo "plain: argument $(best "$DAPT" /J1 /N mixed.bin 47494638), set $(best "$DAPT" /J1 /N /P mixed.bin plain.txt)"
echo '## peak RSS, /J16 /N'
for c in "/P tree plain100k.txt" "/X /P tree hex100k.txt" "/P mixed.bin plain100k.txt" "/X /P mixed.bin hex100k.txt"; do
  # shellcheck disable=SC2086
  /usr/bin/time -v "$DAPT" /S /J16 /N $c 2>time.txt >/dev/null || true
  echo "$c: $(awk '/Maximum resident/ {print $NF}' time.txt) KB, $(awk '/Elapsed/ {print $NF}' time.txt)"
done
