#!/usr/bin/env bash
# Sets of hex strings (/X /P) as rule collections write them, beside YARA
# (one rule per string, -s) in the same run.
#
#   bench/rule_sets.sh RULES [DAPT] [RUNS]
#
# RULES is a directory holding checkouts of public rule collections (for
# example Yara-Rules/rules and Neo23x0/signature-base); their hex strings
# are extracted from every .yar and .yara file under it, comments and line
# breaks removed, duplicates dropped. Nothing of them is kept but in
# $BENCH_DIR. Strings dapt refuses are skipped and counted by message.
# Cases (best of RUNS, default 3; every tool prints every match to a file):
#   one-line:  { FF D8 FF ( E0 ?? ?? "JFIF" | E1 ?? ?? "Exif" | DB ) } and
#              { "GIF8" ( 37 | 39 ) 61 } as an /X argument and as a one-line
#              /X /P file, /J1 /N, over 1 GiB of binaries, random bytes,
#              zeros, text and a 64 MiB flood of JPEG and GIF headers; and
#              { ?? ?? 4? ~00 5? }, which gives the filter no piece;
#   alt1000:   1,000 strings like { 88 A4 24 72 87 ( 86 | F2 ) } over 256 MiB
#              of random bytes with each string planted 8 times;
#   rules:     the extracted strings over /usr/libexec, and those without
#              packers/peid.yar over /usr/bin, /S at the default workers and
#              /J1, beside yara -r -s at its default threads and -p 1; then
#              whether every dapt match is one of YARA's and each string's
#              first match in each file is YARA's first;
#   rss:       peak RSS of /S /J16 over /usr/bin with 100,000 hex strings
#              (alternatives, nibbles, jumps).
# Work files go to $BENCH_DIR (default /tmp/dapt-rule-sets).
set -euo pipefail
RULES=$(realpath "${1:?usage: bench/rule_sets.sh RULES [DAPT] [RUNS]}")
DAPT=$(realpath "${2:-build/dapt}")
RUNS=${3:-3}
DIR=${BENCH_DIR:-/tmp/dapt-rule-sets}
mkdir -p "$DIR"
cd "$DIR"
for tool in yara python3; do
  command -v "$tool" >/dev/null || { echo "needs $tool" >&2; exit 1; }
done

# Best wall time of RUNS runs of a command (its output to out.txt), and
# the peak RSS of the last.
best() {
  local best_s="" s kb
  for _ in $(seq "$RUNS"); do
    /usr/bin/time -f "%e %M" -o time.txt "$@" >out.txt 2>err.txt || true
    read -r s kb <time.txt
    if [ -z "$best_s" ] || awk "BEGIN{exit !($s < $best_s)}"; then best_s=$s; fi
  done
  echo "$best_s s (${kb} KB)"
}

# --- data -----------------------------------------------------------------
if [ ! -s mixed.img ]; then
  python3 - <<'EOF'
import glob, os, random
random.seed(25)
with open('mixed.img', 'wb') as out:
    total = 0
    for f in sorted(glob.glob('/usr/bin/*')):
        if total >= 448 << 20:
            break
        if os.path.islink(f) or not os.path.isfile(f):
            continue
        try:
            d = open(f, 'rb').read()
        except OSError:
            continue
        out.write(d)
        total += len(d)
    out.write(os.urandom(256 << 20)); total += 256 << 20
    out.write(bytes(128 << 20)); total += 128 << 20
    flood = (b'\xFF\xD8\xFF\xE0\x00\x10JFIF' + b'GIF89a' + b'\xFF\xD8\xFF\xDB' +
             b'\xFF\xD8\xFF\xE1\x12\x34Exif' + b'GIF87a')
    out.write(flood * ((64 << 20) // len(flood))); total += len(flood) * ((64 << 20) // len(flood))
    words = [b'the', b'and', b'JFIF', b'GIF8', b'data', b'\xff\xd8', b'Exif']
    chunk = b' '.join(random.choice(words) for _ in range(200000))
    while total < 1 << 30:
        out.write(chunk)
        total += len(chunk)
EOF
fi
if [ ! -s random.bin ]; then
  python3 - <<'EOF'
import os, random
random.seed(1000)
data = bytearray(os.urandom(256 << 20))
with open('alt1000.txt', 'w') as seqs, open('alt1000.yar', 'w') as rules:
    for i in range(1000):
        b = [random.randrange(256) for _ in range(7)]
        text = '{ %s ( %02X | %02X ) }' % (' '.join('%02X' % x for x in b[:5]), b[5], b[6])
        seqs.write('r%d: %s\n' % (i, text))
        rules.write('rule r%d { strings: $a = %s condition: $a }\n' % (i, text))
        for k in range(8):
            at = random.randrange(len(data) - 6)
            data[at:at + 6] = bytes(b[:5] + [b[5 + k % 2]])
open('random.bin', 'wb').write(data)
EOF
fi

# --- the rule strings -----------------------------------------------------
python3 - "$RULES" <<'EOF'
import os, re, sys
root = sys.argv[1]
string = re.compile(r'\$[A-Za-z0-9_]*\s*=\s*\{([^{}]*)\}', re.S)
comment = re.compile(r'/\*.*?\*/|//[^\n]*', re.S)
seen = {}
found = 0
for base, dirs, files in os.walk(root):
    dirs.sort()
    for name in sorted(files):
        if not name.endswith(('.yar', '.yara')):
            continue
        path = os.path.join(base, name)
        text = open(path, encoding='latin-1').read()
        peid = path.endswith('packers/peid.yar')
        for m in string.finditer(comment.sub(' ', text)):
            body = ' '.join(m.group(1).split())
            if not body or not re.fullmatch(r'[0-9A-Fa-f?~\[\]\-()| ]+', body):
                continue
            found += 1
            if body in seen:
                seen[body] = seen[body] and peid
            else:
                seen[body] = peid
with open('all.strings', 'w') as out:
    for body, peid in seen.items():
        out.write('%d %s\n' % (peid, body))
print('hex strings found: %d, %d distinct' % (found, len(seen)))
EOF
# Drop the strings dapt refuses, one message at a time.
python3 - "$DAPT" <<'EOF'
import collections, re, subprocess, sys
dapt = sys.argv[1]
lines = [l.rstrip('\n').split(' ', 1) for l in open('all.strings')]
open('empty.bin', 'wb').close()
refused = collections.Counter()
while True:
    with open('try.dapt', 'w') as f:
        for i, (_, body) in enumerate(lines):
            f.write('{ %s }\n' % body)
    run = subprocess.run([dapt, '/X', '/N', '/P', 'empty.bin', 'try.dapt'],
                         capture_output=True, text=True)
    m = re.search(r'line (\d+): (.*)', run.stderr)
    if m is None:
        break
    reason = re.sub(r'\(character \d+\)|"[^"]*"|\d+', '#', m.group(2))
    refused[reason] += 1
    del lines[int(m.group(1)) - 1]
def write(base, keep):
    kept = [body for peid, body in lines if keep(peid)]
    with open(base + '.dapt', 'w') as f:
        for i, body in enumerate(kept):
            f.write('r%d: { %s }\n' % (i, body))
    with open(base + '.yar', 'w') as f:
        for i, body in enumerate(kept):
            f.write('rule r%d { strings: $a = { %s } condition: $a }\n' % (i, body))
    return len(kept)
print('taken: %d over /usr/libexec, %d without peid.yar over /usr/bin' %
      (write('rules_all', lambda p: True), write('rules_nopeid', lambda p: p == '0')))
for reason, count in refused.most_common():
    print('refused %d: %s' % (count, reason))
EOF

# Every dapt match (path, string, offset) is one of YARA's, and the first
# of each string in each file is YARA's first.
compare() {
  python3 - "$1" "$2" <<'EOF'
import collections, re, sys
yara = collections.defaultdict(list)
rule = None
for line in open(sys.argv[2], errors='replace'):
    m = re.match(r'(r\d+) (.*)$', line.rstrip('\n'))
    if m and not line.startswith('0x'):
        rule = (m.group(2), m.group(1))
        continue
    m = re.match(r'0x([0-9a-f]+):\$a', line)
    if m and rule:
        yara[rule].append(int(m.group(1), 16))
dapt = collections.defaultdict(list)
for line in open(sys.argv[1], errors='replace'):
    m = re.match(r'(.*):([0-9A-F]+): (r\d+): ', line)
    if m:
        dapt[(m.group(1), m.group(3))].append(int(m.group(2), 16))
bad = 0
first_differs = 0
for key, offsets in dapt.items():
    theirs = set(yara.get(key, []))
    bad += sum(1 for o in offsets if o not in theirs)
    if not yara.get(key) or min(yara[key]) != offsets[0]:
        first_differs += 1
# yara -r follows symbolic links, dapt /S does not: their files are left
# out of what dapt lacks, and counted.
import os
lacking = [key for key in yara if key not in dapt]
linked = sum(1 for key in lacking if os.path.islink(key[0]))
print('dapt matches %d, not YARA\'s %d; (file, string) pairs %d, first differs %d, '
      'YARA pairs dapt lacks %d (and %d in files reached by a symbolic link)' %
      (sum(map(len, dapt.values())), bad, len(dapt), first_differs, len(lacking) - linked, linked))
EOF
}

echo "## one-line sets, /J1 /N over $(du -h mixed.img | cut -f1) mixed"
echo '{ FF D8 FF ( E0 ?? ?? "JFIF" | E1 ?? ?? "Exif" | DB ) }' >jpeg.txt
echo '{ "GIF8" ( 37 | 39 ) 61 }' >gif.txt
# Strings without a piece for the filter, tried where their narrowest
# leading position fits (a flood of matches on random bytes).
echo '{ ?? ?? 4? ~00 5? }' >nopiece.txt
for t in jpeg gif nopiece; do
  echo "$t argument: $(best "$DAPT" /X /J1 /N mixed.img "$(cat $t.txt)")"
  echo "$t one-line set: $(best "$DAPT" /X /J1 /N /P mixed.img $t.txt)"
done

echo "## 1,000 alternatives over 256 MiB random"
echo "dapt default: $(best "$DAPT" /X /P random.bin alt1000.txt)"
cp out.txt alt_dapt.txt
echo "dapt /J1: $(best "$DAPT" /X /J1 /P random.bin alt1000.txt)"
echo "yara -s: $(best yara -s alt1000.yar random.bin)"
cp out.txt alt_yara.txt
sed 's|^|random.bin:|' alt_dapt.txt >alt_dapt_named.txt
compare alt_dapt_named.txt alt_yara.txt

echo "## rule strings"
for case in "rules_all /usr/libexec" "rules_nopeid /usr/bin"; do
  set -- $case
  echo "$1 over $2 ($(du -sh "$2" | cut -f1)), $(wc -l <"$1.dapt") strings"
  echo "dapt /S default workers: $(best "$DAPT" /X /S /P "$2" "$1.dapt")"
  cp out.txt "$1_dapt.txt"
  echo "dapt /S /J1: $(best "$DAPT" /X /S /J1 /P "$2" "$1.dapt")"
  echo "dapt /S /N default workers (counts only): $(best "$DAPT" /X /S /N /P "$2" "$1.dapt")"
  echo "yara -r -s default threads: $(best yara -r -s "$1.yar" "$2")"
  cp out.txt "$1_yara.txt"
  echo "yara -r -s -p 1: $(best yara -r -s -p 1 "$1.yar" "$2")"
  compare "$1_dapt.txt" "$1_yara.txt"
done

echo "## peak RSS, 100,000 hex strings, /S /J16 over /usr/bin"
python3 - <<'EOF'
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
EOF
echo "dapt: $(best "$DAPT" /X /S /J16 /N /P /usr/bin many.dapt)"
