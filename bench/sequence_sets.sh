#!/usr/bin/env bash
# Many sequences in one pass (/P) against the peers that take many patterns
# at once: rg -f, ugrep -f, grep -F -f and yara -s, on 256 MiB of
# concatenated binaries. Every tool prints every match to a file.
#
#   bench/sequence_sets.sh [DAPT] [RUNS]
#
# dapt runs at the default workers (a big file is split between them) and
# with /J1 (one front-to-back pass). Cases (best of RUNS, default 3):
#   cut N:   N = 10, 100, 1,000, 10,000 sequences of 8 bytes cut from the data
#            (each occurs), and for N = 10 the N separate runs of dapt;
#   rare N:  N = 1 to 10,000 random 8-byte sequences (they rarely occur);
#   sigs:    50 file signatures with ?? and groups over a disk image made of
#            files found on this machine (PNG, GIF, JPEG, gzip, ELF...)
#            between zeros and random bytes;
#   rss:     peak RSS of /S /J16 over the data in 32 files with 10,000
#            sequences of up to 32 pairs with ?? and groups, and with the
#            worst set for memory: 10,000 sequences of 16 single bytes
#            joined by 15 groups (one-byte heads: about 40 candidates a
#            byte for the filter);
#   compile: reading and compiling 100,000 such sequences (no data).
# Work files go to $BENCH_DIR (default /tmp/dapt-sets-bench).
set -euo pipefail
DAPT=${1:-build/dapt}
RUNS=${2:-3}
DAPT=$(realpath "$DAPT")
DIR=${BENCH_DIR:-/tmp/dapt-sets-bench}
mkdir -p "$DIR"
cd "$DIR"
for tool in rg ugrep grep yara python3; do
  command -v "$tool" >/dev/null || { echo "needs $tool" >&2; exit 1; }
done

# 256 MiB of the machine's own binaries and libraries.
if [ ! -s data.bin ]; then
  find /usr/lib /usr/bin -type f -size +16k 2>/dev/null | sort | xargs cat 2>/dev/null |
    head -c 268435456 >data.bin || true
fi

python3 - "$DIR" <<'EOF'
import os, random, sys
os.chdir(sys.argv[1])
data = open('data.bin', 'rb').read()

def write_sets(base, seqs, dapt_lines=None):
    with open(base + '.dapt', 'w') as f:
        for i, s in enumerate(seqs):
            f.write('s%d: %s\n' % (i, s.hex().upper()) if dapt_lines is None else dapt_lines[i] + '\n')
    with open(base + '.rg', 'w') as f:
        for s in seqs:
            f.write('(?-u)' + ''.join('\\x%02X' % b for b in s) + '\n')
    with open(base + '.ug', 'w') as f:
        for s in seqs:
            f.write(''.join('\\x%02X' % b for b in s) + '\n')
    with open(base + '.fixed', 'wb') as f:
        for s in seqs:
            f.write(s + b'\n')
    with open(base + '.yar', 'w') as f:
        f.write('rule set {\n strings:\n')
        for i, s in enumerate(seqs):
            f.write('  $s%d = { %s }\n' % (i, ' '.join('%02X' % b for b in s)))
        f.write(' condition:\n  any of them\n}\n')

# Bytes left out: newline and CR (pattern files are read a line at a time)
# and 2A and 3F (the wildcard markers of the plain form).
def usable(s):
    return not any(b in s for b in b'\n\r*?')

def pick(n, seed, cut):
    rnd = random.Random(seed)
    seqs = set()
    while len(seqs) < n:
        if cut:
            p = rnd.randrange(0, len(data) - 8)
            s = data[p:p + 8]
        else:
            s = bytes(rnd.randrange(256) for _ in range(8))
        if usable(s):
            seqs.add(s)
    return sorted(seqs)

for n in (10, 100, 1000, 10000):
    if not os.path.exists('cut%d.dapt' % n):
        write_sets('cut%d' % n, pick(n, n, True))
for n in (1, 10, 100, 1000, 10000):
    if not os.path.exists('rare%d.dapt' % n):
        write_sets('rare%d' % n, pick(n, 1000 + n, False))

# Sequences of 2 to 32 pairs with ?? and groups, for memory and compile
# time.
def wild_lines(n, seed):
    rnd = random.Random(seed)
    lines = []
    for i in range(n):
        # Two literal bytes first, so that a sequence does not match at
        # nearly every byte; then up to 30 pairs with ?? and groups.
        pairs = ['%02X' % rnd.choice([b for b in range(256) if b not in (0x2A, 0x3F)])
                 for _ in range(2)]
        for _ in range(rnd.randrange(0, 31)):
            r = rnd.random()
            pairs.append('??' if r < 0.15 else '**' if r < 0.2 else '%02X' % rnd.choice(
                [b for b in range(256) if b not in (0x2A, 0x3F)]))
        lines.append('w%d: %s' % (i, ''.join(pairs)))
    return lines
if not os.path.exists('wild10000.dapt'):
    open('wild10000.dapt', 'w').write('\n'.join(wild_lines(10000, 1)) + '\n')
if not os.path.exists('wild100000.dapt'):
    open('wild100000.dapt', 'w').write('\n'.join(wild_lines(100000, 2)) + '\n')
# 16 random bytes (not newline or CR) joined by groups.
if not os.path.exists('groups10000.dapt'):
    rnd = random.Random(7)
    with open('groups10000.dapt', 'w') as f:
        for i in range(10000):
            pairs = ['%02X' % rnd.choice([b for b in range(256) if b not in (0x0A, 0x0D)])
                     for _ in range(16)]
            f.write('g%d: %s\n' % (i, '**'.join(pairs)))
if not os.path.isdir('parts'):
    os.mkdir('parts')
    part = len(data) // 32
    for k in range(32):
        open('parts/p%02d' % k, 'wb').write(data[k * part:(k + 1) * part])

# A disk image of real files between zeros and random bytes, and 50 file
# signatures with ?? and groups.
if not os.path.exists('disk.img'):
    rnd = random.Random(5)
    files = []
    for root in ('/usr/share', '/usr/lib', '/usr/bin'):
        for d, _, names in os.walk(root):
            for name in names:
                path = os.path.join(d, name)
                if os.path.isfile(path) and not os.path.islink(path):
                    files.append(path)
    files.sort()
    rnd.shuffle(files)
    out = open('disk.img', 'wb')
    size = 0
    for path in files:
        if size >= 256 << 20:
            break
        try:
            body = open(path, 'rb').read(4 << 20)
        except OSError:
            continue
        pad = rnd.choice([0, 512, 4096, 16384])
        out.write(bytes(pad) if rnd.random() < 0.7 else os.urandom(pad))
        out.write(body)
        size += pad + len(body)
    out.close()
sigs = [
    ('png', '89504E470D0A1A0A'), ('gif87', '474946383761'), ('gif89', '474946383961'),
    ('jpeg', 'FFD8FFE0????4A464946'), ('jpeg_exif', 'FFD8FFE1????457869660000'),
    ('gzip', '1F8B08'), ('bzip2', '425A6839314159265359'), ('xz', 'FD377A585A00'),
    ('zstd', '28B52FFD'), ('zip', '504B0304'), ('zip_end', '504B0506'), ('rar', '526172211A07'),
    ('7z', '377ABCAF271C'), ('pdf', '255044462D312E'), ('ps', '2521505321'),
    ('elf64', '7F454C460201'), ('elf32', '7F454C460101'), ('pe', '4D5A**50450000'),
    ('macho', 'CFFAEDFE'), ('java', 'CAFEBABE'), ('dex', '6465780A303335'),
    ('wasm', '0061736D01000000'), ('sqlite', '53514C69746520666F726D6174203300'),
    ('ogg', '4F67675300'), ('flac', '664C614300000022'), ('riff_wave', '52494646????????57415645'),
    ('riff_avi', '52494646????????41564920'), ('riff_webp', '52494646????????57454250'),
    ('mp4', '????????66747970'), ('mkv', '1A45DFA3'), ('tiff_le', '49492A00'),
    ('tiff_be', '4D4D002A'), ('bmp', '424D????????00000000'), ('ico', '00000100??00'),
    ('ttf', '0001000000'), ('otf', '4F54544F00'), ('woff', '774F4646'), ('woff2', '774F4632'),
    ('xml', '3C3F786D6C20'), ('html', '3C21444F43545950452068746D6C'), ('svg', '3C737667'),
    ('shebang', '23212F**2F'), ('deb', '213C617263683E0A'), ('rpm', 'EDABEEDB'),
    ('cab', '4D534346'), ('iso', '4344303031'), ('lz4', '04224D18'),
    ('python', '0D0D0A'), ('mo', 'DE120495'), ('terminfo', '1A01????'),
]
with open('sigs.dapt', 'w') as f:
    for name, text in sigs:
        f.write('%s: %s\n' % (name, text))
def rg_of(text):
    out, i = '(?s-u)', 0
    while i < len(text):
        pair = text[i:i + 2]
        out += '.' if pair == '??' else '.{0,5}' if pair == '**' else '\\x' + pair
        i += 2
    return out
def yara_of(text):
    out, i = [], 0
    while i < len(text):
        pair = text[i:i + 2]
        out.append('??' if pair == '??' else '[0-5]' if pair == '**' else pair)
        i += 2
    return ' '.join(out)
with open('sigs.rg', 'w') as f:
    for _, text in sigs:
        f.write(rg_of(text) + '\n')
with open('sigs.ug', 'w') as f:
    for _, text in sigs:
        f.write(rg_of(text).replace('(?s-u)', '') + '\n')
with open('sigs.yar', 'w') as f:
    f.write('rule sigs {\n strings:\n')
    for name, text in sigs:
        f.write('  $%s = { %s }\n' % (name, yara_of(text)))
    f.write(' condition:\n  any of them\n}\n')
EOF

# Best wall time of RUNS runs of a command (its output to out.txt). A run
# that ends with a status over 1 (an error, not "nothing found") gives
# "failed" and its first line of errors, so a tool that quits at once never
# shows as fast.
best() {
  local best_time=
  for _ in $(seq "$RUNS"); do
    local start end status=0
    start=$(date +%s.%N)
    "$@" </dev/null >out.txt 2>err.txt || status=$?
    end=$(date +%s.%N)
    if [ "$status" -gt 1 ]; then
      printf 'failed (%s: %s)' "$status" "$(head -c 80 err.txt | head -1)"
      return
    fi
    local t
    t=$(echo "$end - $start" | bc)
    if [ -z "$best_time" ] || [ "$(echo "$t < $best_time" | bc)" = 1 ]; then best_time=$t; fi
  done
  printf '%.2f' "$best_time"
}

separate_runs() {
  local file=$1 data=$2
  while IFS= read -r line; do
    "$DAPT" "$data" "${line#*: }" || true
  done <"$file"
}

echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | xargs); best of $RUNS runs"
echo
echo "| case | dapt /P | dapt /P /J1 | rg -f | ugrep -f | grep -F -f | yara -s | dapt, N runs | lines (dapt / rg) |"
echo "|---|---|---|---|---|---|---|---|---|"
for kind in cut rare; do
  for n in 1 10 100 1000 10000; do
    [ -f "$kind$n.dapt" ] || continue
    d1=$(best "$DAPT" /P /J1 data.bin "$kind$n.dapt")
    d=$(best "$DAPT" /P data.bin "$kind$n.dapt")
    dl=$(wc -l <out.txt)
    r=$(best rg -a -o -b --no-line-number -f "$kind$n.rg" data.bin)
    rl=$(wc -l <out.txt)
    u=$(best ugrep -U -a -o -b -f "$kind$n.ug" data.bin)
    g=$(LC_ALL=C best grep -a -o -b -F -f "$kind$n.fixed" data.bin)
    y=$(best yara -s "$kind$n.yar" data.bin)
    s=–
    if [ "$kind" = cut ] && [ "$n" = 10 ]; then s=$(best separate_runs "$kind$n.dapt" data.bin); fi
    echo "| $kind $n | $d | $d1 | $r | $u | $g | $y | $s | $dl / $rl |"
  done
done
d1=$(best "$DAPT" /P /J1 disk.img sigs.dapt)
d=$(best "$DAPT" /P disk.img sigs.dapt)
dl=$(wc -l <out.txt)
u=$(best ugrep -U -a -o -b -f sigs.ug disk.img)
# \x0A in a signature needs rg's multiline mode.
r=$(best rg -U -a -o -b --no-line-number -f sigs.rg disk.img)
rl=$(wc -l <out.txt)
y=$(best yara -s sigs.yar disk.img)
echo "| 50 signatures, $(($(stat -L -c %s disk.img) >> 20)) MiB disk image | $d | $d1 | $r | $u | – | $y | – | $dl / $rl |"
echo
/usr/bin/time -o rss.txt -f '%M' "$DAPT" /P /S /J16 parts wild10000.dapt >/dev/null 2>&1 || true
rss=$(tail -1 rss.txt)
echo "peak RSS, 10,000 sequences of 2 to 32 pairs, /S /J16 over 32 files: $((rss / 1024)) MiB"
start=$(date +%s.%N)
/usr/bin/time -o rss.txt -f '%M' "$DAPT" /P /S /J16 parts groups10000.dapt >/dev/null 2>&1 || true
t=$(echo "$(date +%s.%N) - $start" | bc)
rss=$(tail -1 rss.txt)
printf 'peak RSS, 10,000 sequences of 16 bytes joined by 15 groups, /S /J16 over 32 files: %s MiB (%.1f s)\n' \
  "$((rss / 1024))" "$t"
: >empty.bin
c=$(best "$DAPT" /P empty.bin wild100000.dapt)
echo "reading and compiling 100,000 sequences of 2 to 32 pairs: $c s"
