#!/usr/bin/env bash
# Reading a file of sequences (/P): the time and peak RSS of reading and
# compiling big sets over a file of one byte, beside the peers reading the
# same patterns (rg -F -f, ugrep -F -f, grep -F -f; yara for hex strings),
# and the arguments swapped (the data named as the sequence file).
#
#   bench/sequence_file.sh [DAPT] [OTHER_DAPT]
#
# OTHER_DAPT, if given, is measured beside DAPT (an earlier build). Cases:
#   plain 1M:  1,048,576 plain lines of 8 bytes (the most a set holds);
#   hex 20k:   20,000 hex strings with an alternative, a jump and a
#              nibble, each in { } (yara: one rule holding them all);
#   swapped:   the sequence file is 1 GiB of random bytes and the data a
#              small text file: how long until the run is refused.
# Work files go to $BENCH_DIR (default /tmp/dapt-seqfile-bench), removed
# at the end.
set -euo pipefail
DAPT=$(realpath "${1:-build/dapt}")
OTHER=${2:+$(realpath "$2")}
DIR=${BENCH_DIR:-/tmp/dapt-seqfile-bench}
mkdir -p "$DIR"
trap 'rm -rf "$DIR"' EXIT
cd "$DIR"
for tool in rg ugrep grep yara python3; do
  command -v "$tool" >/dev/null || { echo "needs $tool" >&2; exit 1; }
done

python3 - <<'EOF'
import os, random
random.seed(25)
# Eight letters g-v, four bits each of a different number for every line
# (no byte a peer's pattern syntax treats specially).
with open('plain.dapt', 'w') as d, open('plain.fixed', 'wb') as f:
    for s in range(1 << 20):
        n = s * 2654435761 % (1 << 32)
        b = bytes(0x67 + (n >> (4 * k) & 15) for k in range(8))
        d.write(b.hex().upper() + '\n')
        f.write(b + b'\n')
with open('hex.dapt', 'w') as d, open('hex.yar', 'w') as y:
    y.write('rule set {\n strings:\n')
    for s in range(20000):
        b = [random.randrange(256) for _ in range(6)]
        text = '%02X %02X ( %02X | %02X ) [0-9] %02X ?%X' % (*b[:5], b[5] & 15)
        d.write('{ %s }\n' % text)
        y.write('  $s%d = { %s }\n' % (s, text))
    y.write(' condition:\n  any of them\n}\n')
open('one.bin', 'wb').write(b'\0')
open('sigs.txt', 'w').write('mz: 4D5A\n')
EOF
head -c 1073741824 /dev/urandom >big.img

# Seconds and peak RSS (MiB) of a command, its output dropped.
measure() {
  /usr/bin/time -f '%e s %M' -o time.txt "$@" >/dev/null 2>&1 || true
  tail -n 1 time.txt | awk '{printf "%s s, %.0f MiB", $1, $3 / 1024}'

}

row() {
  printf '| %s | %s |\n' "$1" "$2"
}

echo "| case | time, peak RSS |"
echo "|---|---|"
for bin in "$DAPT" ${OTHER:+"$OTHER"}; do
  name=dapt
  [ "$bin" = "$DAPT" ] || name="dapt (other)"
  row "plain 1M: $name /P" "$(measure "$bin" /P one.bin plain.dapt)"
  row "hex 20k: $name /X /P" "$(measure "$bin" /X /P one.bin hex.dapt)"
  row "swapped: $name /P sigs.txt big.img" "$(measure "$bin" /P sigs.txt big.img)"
done
row "plain 1M: rg -F -f" "$(measure rg -F -f plain.fixed one.bin)"
row "plain 1M: ugrep -F -f" "$(measure ugrep -F -f plain.fixed one.bin)"
row "plain 1M: grep -F -f" "$(measure grep -F -f plain.fixed one.bin)"
row "hex 20k: yara" "$(measure yara hex.yar one.bin)"
# The peers read the whole pattern file: at most 30 s and 4 GB each.
limited=(timeout 30 sh -c 'ulimit -v 4000000; exec "$0" "$@"')
row "swapped: rg -F -f big.img sigs.txt (30 s, 4 GB at most)" \
  "$(measure "${limited[@]}" rg -F -f big.img sigs.txt)"
row "swapped: grep -F -f big.img sigs.txt (30 s, 4 GB at most)" \
  "$(measure "${limited[@]}" grep -F -f big.img sigs.txt)"
