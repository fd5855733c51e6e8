#!/usr/bin/env bash
# /B /E over a 1 GiB file (the bytes read, from strace, and the time), and
# "text"wi beside YARA's `wide nocase`, ripgrep and ugrep in the same run.
#
#   bench/place28.sh DAPT_BINARY [WORK_DIRECTORY]
#
# The data goes under WORK_DIRECTORY (default /tmp/place28-bench) and is
# removed at the end. Each figure is the best of three runs, wall clock,
# output to a file (ugrep does nothing when it sees /dev/null).
set -euo pipefail
dapt=$(realpath "$1")
work=${2:-/tmp/place28-bench}
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT
cd "$work"

best() {  # best wall-clock seconds of three runs of "$@" (output dropped)
  local best=""
  for _ in 1 2 3; do
    local start end
    start=$(date +%s.%N)
    "$@" >"$work/out.txt" 2>&1 || true
    end=$(date +%s.%N)
    best=$(echo "$start $end ${best:-999999}" | awk '{d = $2 - $1; print (d < $3 ? d : $3)}')
  done
  printf '%.3f' "$best"
}

read_bytes() {  # bytes the command got from read/pread64, by strace
  strace -f -e trace=read,pread64 -o trace.txt "$@" >/dev/null 2>&1 || true
  awk '/(read|pread64)\(/ && $(NF - 1) == "=" {n = $NF + 0; if (n > 0) s += n}
       END {print s + 0}' trace.txt
}

gib=$((1 << 30))
mib=$((1 << 20))
echo "== 1 GiB of random bytes, 4D5A planted near the end"
head -c $gib /dev/urandom >big.img
printf 'MZ' | dd of=big.img bs=1 seek=$((gib - 4096)) conv=notrunc status=none
last=$((gib - mib))
echo "| run | seconds | bytes read (strace) |"
echo "|---|---|---|"
echo "| dapt /B$last (last MiB) | $(best "$dapt" /J1 /B$last big.img 4D5A) | $(read_bytes "$dapt" /J1 /B$last big.img 4D5A) |"
echo "| dapt /B0x3FF00000 /E0x40000000 | $(best "$dapt" /B0x3FF00000 /E0x40000000 big.img 4D5A) | $(read_bytes "$dapt" /J1 /B0x3FF00000 /E0x40000000 big.img 4D5A) |"
echo "| dapt /E$mib (first MiB) | $(best "$dapt" /J1 /E$mib big.img 4D5A) | $(read_bytes "$dapt" /J1 /E$mib big.img 4D5A) |"
echo "| dapt whole file | $(best "$dapt" big.img 4D5A) | |"
echo "| dapt /J1 whole file | $(best "$dapt" /J1 big.img 4D5A) | |"
echo "| dapt /A512 whole file | $(best "$dapt" /A512 big.img 4D5A) | |"
echo "| dapt /J1 /A512 whole file | $(best "$dapt" /J1 /A512 big.img 4D5A) | |"
echo "| tail -c 1MiB, piped to dapt - | $(best sh -c "tail -c $mib big.img | '$dapt' - 4D5A") | |"
echo "| rg -c -a MZ whole file | $(best rg -c -a MZ big.img) | |"
echo "| tail -c 1MiB, piped to rg -a MZ | $(best sh -c "tail -c $mib big.img | rg -c -a MZ") | |"
echo "| cat, piped to dapt /B$last - (read and dropped) | $(best sh -c "cat big.img | '$dapt' /B$last - 4D5A") | |"
rm -f big.img

echo
echo "== 256 MiB of random bytes with \"Copyright\" in UTF-16LE, mixed case, every 64 KiB"
head -c $((256 * mib)) /dev/urandom >text.bin
python3 - <<'EOF'
import os
size = os.path.getsize("text.bin")
with open("text.bin", "r+b") as f:
    words = ["Copyright", "COPYRIGHT", "copyRIGHT"]
    for k, at in enumerate(range(4096, size - 64, 65536)):
        f.seek(at)
        f.write(words[k % 3].encode("utf-16-le"))
EOF
cat >wide.yar <<'EOF'
rule wide_nocase { strings: $a = "copyright" wide nocase condition: $a }
EOF
alternatives='(43|63) 00 (4F|6F) 00 (50|70) 00 (59|79) 00 (52|72) 00 (49|69) 00 (47|67) 00 (48|68) 00 (54|74) 00'
pattern='c\x00o\x00p\x00y\x00r\x00i\x00g\x00h\x00t\x00'
echo "matches: dapt $("$dapt" /N /X text.bin '"copyright"wi' 2>/dev/null)," \
  "yara $(yara -s wide.yar text.bin | grep -c '^0x')"
echo "| run | seconds |"
echo "|---|---|"
echo "| dapt /X '\"copyright\"wi' | $(best "$dapt" /X text.bin '"copyright"wi') |"
echo "| dapt /X the same as alternatives | $(best "$dapt" /X text.bin "$alternatives") |"
echo "| dapt /J1 /X '\"copyright\"wi' | $(best "$dapt" /J1 /X text.bin '"copyright"wi') |"
echo "| dapt /J1 /X the same as alternatives | $(best "$dapt" /J1 /X text.bin "$alternatives") |"
echo "| yara -s wide nocase | $(best yara -s wide.yar text.bin) |"
echo "| yara -s wide nocase, 1 thread | $(best yara -p 1 -s wide.yar text.bin) |"
echo "| rg -c -a -i (UTF-16LE as bytes) | $(best rg -c -a -i "$pattern" text.bin) |"
echo "| ugrep -c -a -i (UTF-16LE as bytes) | $(best ugrep -c -a -i -P "$pattern" text.bin) |"

echo
echo "== the worst inputs: 64 MiB of near misses (\"CoPyRiGh\" wide, no T), and a flood of matches"
python3 - <<'EOF'
near = "CoPyRiGh".encode("utf-16-le")
flood = "cOpYrIgHt".encode("utf-16-le")
with open("near.bin", "wb") as f:
    f.write(near * ((64 << 20) // len(near)))
with open("flood.bin", "wb") as f:
    f.write(flood * ((64 << 20) // len(flood)))
EOF
echo "| run | near misses, seconds | flood, seconds |"
echo "|---|---|---|"
for threads in "" /J1; do
  echo "| dapt $threads /X '\"copyright\"wi' | $(best "$dapt" $threads /X near.bin '"copyright"wi') | $(best "$dapt" $threads /X flood.bin '"copyright"wi') |"
  echo "| dapt $threads /X alternatives | $(best "$dapt" $threads /X near.bin "$alternatives") | $(best "$dapt" $threads /X flood.bin "$alternatives") |"
  echo "| dapt $threads /N /X '\"copyright\"wi' | $(best "$dapt" $threads /N /X near.bin '"copyright"wi') | $(best "$dapt" $threads /N /X flood.bin '"copyright"wi') |"
done
echo "| yara -s wide nocase | $(best yara -s wide.yar near.bin) | $(best yara -s wide.yar flood.bin) |"
echo "| rg -c -a -i | $(best rg -c -a -i "$pattern" near.bin) | $(best rg -c -a -i "$pattern" flood.bin) |"
echo "| ugrep -c -a -i | $(best ugrep -c -a -i -P "$pattern" near.bin) | $(best ugrep -c -a -i -P "$pattern" flood.bin) |"
echo "matches in the flood: dapt $("$dapt" /N /X flood.bin '"copyright"wi' 2>/dev/null)," \
  "yara $(yara -s wide.yar flood.bin 2>&1 | grep -c '^0x')"
