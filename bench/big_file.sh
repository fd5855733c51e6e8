#!/usr/bin/env bash
# One big file on every core: bench/big_file.sh [RUNS]
#
# Builds dapt into $DAPT_BENCH_DIR/build-big (default /tmp/dapt-bench) and
# searches 1 GiB files in the page cache with /J1 (the one pass), /J2, /J4,
# /J8 and the default (one worker per processor), beside ripgrep and ugrep
# on the same file: random bytes (a rare literal), the machine's own
# binaries (the frequent literal 4889, a gap pattern), and the repetitive
# data of the adversarial section of compare.sh doubled to 1 GiB, with the
# parity case (one B, then 0x41 repeated, searched for 4141: every match
# starts at an odd offset, every chunk at an even one). For every case it
# checks that the default's output equals /J1's, takes the best of RUNS
# runs (each with its standard output drained through a pipe), and the
# peak RSS of /J16. Beside them, so that the table shows what the scan does
# and what the output takes: /J1 and the default with standard output on
# /dev/null and on a file, and the floor of each case, the file read by 1,
# 2, 4, 8 and one thread per processor in chunks with pread of 10240 bytes
# and nothing else (bench/split_read_loop). Each adversarial file is made,
# measured and removed
# (unless DAPT_BENCH_KEEP is set), so that at most three files are cached
# at once. DAPT_BIG_SIZE sets the size of the adversarial files and
# DAPT_PARITY_SIZE that of the parity file (their lines are many: 1 GiB of
# it gives 8 GB of output).
set -euo pipefail

RUNS=${1:-3}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
DIR=${DAPT_BENCH_DIR:-/tmp/dapt-bench}
BUILD=$DIR/build-big
GIB=$((1024 * 1024 * 1024))
SIZE=${DAPT_BIG_SIZE:-$GIB}
PARITY_SIZE=${DAPT_PARITY_SIZE:-$((256 * 1024 * 1024))}
PEER_LIMIT=${DAPT_BENCH_PEER_LIMIT:-30}
mkdir -p "$DIR"

echo "== build" >&2
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DDAPT_TESTS=OFF -DDAPT_BENCH=ON \
  -DDAPT_WERROR=ON >/dev/null
cmake --build "$BUILD" -j"${DAPT_BENCH_JOBS:-6}" --target dapt split_read_loop >/dev/null
DAPT=$BUILD/dapt
FLOOR=$BUILD/bench/split_read_loop
OUT_FILE=$DIR/big-output.txt

size_of() { stat -L -c %s "$1" 2>/dev/null || echo 0; }
have() { command -v "$1" >/dev/null 2>&1; }
double_to() { # file size: doubles the file until it holds size bytes, then cuts it there
  while [ "$(size_of "$1")" -lt "$2" ]; do cat "$1" "$1" >"$1.tmp" && mv "$1.tmp" "$1"; done
  head -c "$2" "$1" >"$1.tmp" && mv "$1.tmp" "$1"
}
rep() { local out="" i; for i in $(seq "$2"); do out="$out$1"; done; printf '%s' "$out"; }

RANDOM_FILE=$DIR/random-1g.bin
BINARIES=$DIR/binaries-1g.bin
make_data() { # name: makes the data file of that name, prints its path
  local file=$DIR/big-$1.bin
  case $1 in
    random) file=$RANDOM_FILE ;;
    binaries) file=$BINARIES ;;
  esac
  local want=$SIZE
  case $1 in random | binaries) want=$GIB ;; parity) want=$PARITY_SIZE ;; esac
  if [ "$(size_of "$file")" != "$want" ]; then
    case $1 in
      random) head -c $GIB /dev/urandom >"$file" ;;
      binaries)
        { for _ in 1 2 3 4 5 6 7 8; do
            find /usr/bin /usr/lib -type f -size +4k -print0 2>/dev/null | sort -z |
              xargs -0 cat 2>/dev/null || true
          done; } | head -c $GIB >"$file" || true ;;
      ab) printf AB >"$file" && double_to "$file" "$want" ;;
      utf16)
        printf 'The quick brown fox jumps over the lazy dog, 0123456789 times.\n' >"$file.txt"
        double_to "$file.txt" $((want / 2))
        iconv -f ASCII -t UTF-16LE "$file.txt" >"$file" && rm "$file.txt" ;;
      run41)
        { head -c 4000 /dev/zero | tr '\0' A; printf B; head -c 95 /dev/zero | tr '\0' A; } >"$file"
        double_to "$file" "$want" ;;
      abc)
        local set2
        set2=$(for _ in $(seq 86); do printf ABC; done)
        head -c "$want" /dev/urandom | tr '\000-\377' "${set2:0:256}" >"$file" ;;
      zeros)
        { head -c 100 /dev/zero; printf A; head -c 65435 /dev/zero; } >"$file"
        double_to "$file" "$want" ;;
      parity) { printf B; head -c $((want - 1)) /dev/zero | tr '\0' A; } >"$file" ;;
    esac
  fi
  cat "$file" >/dev/null
  printf '%s' "$file"
}

G20="41$(rep '**42' 19)**434343434343"
G20_41="41$(rep '**41' 20)**??42"
# Cases: name | data | dapt options | pattern | equivalent regex (empty: none).
CASES=(
  "rare|random||DEADBEEF|\\xDE\\xAD\\xBE\\xEF"
  "frequent 4889|binaries||4889|\\x48\\x89"
  "gap 4D5A????5045|binaries||4D5A????5045|(?s)\\x4D\\x5A..\\x50\\x45"
  "ab-r200|ab|/R200|41**4242|(?s-u)\\x41.{0,200}?\\x42\\x42"
  "utf16-r200|utf16|/R200|54**00??00??0000|(?s-u)\\x54.{0,200}?\\x00.\\x00.\\x00\\x00"
  "run41-g20|run41|/R200|$G20_41|"
  "abc-g20|abc|/R200|$G20|"
  "zeros-r200|zeros|/R200|00**41??00|(?s-u)\\x00.{0,200}?\\x41.\\x00"
  "parity 4141|parity||4141|\\x41\\x41"
)
JOBS=(/J1 /J2 /J4 /J8 "")

declare -A BEST RSS SIZE_OF GAVE_UP
run_one() { # key command [null | file]: standard output through a pipe, on /dev/null or a file
  [ -z "${GAVE_UP[$1]:-}" ] || return 0
  local start end ok=1
  start=$(date +%s%N)
  case ${3:-pipe} in
    pipe) eval "timeout $PEER_LIMIT $2" 2>/dev/null | cat >/dev/null || ok=0 ;;
    null) eval "timeout $PEER_LIMIT $2" >/dev/null 2>&1 || ok=0 ;;
    file) eval "timeout $PEER_LIMIT $2" >"$OUT_FILE" 2>/dev/null || ok=0 ;;
  esac
  rm -f "$OUT_FILE"
  if [ "$ok" = 0 ]; then
    end=$(date +%s%N)
    if [ $((end - start)) -ge $((PEER_LIMIT * 1000000000)) ]; then
      GAVE_UP[$1]=1
      unset "BEST[$1]"
      return 0
    fi
  fi
  end=$(date +%s%N)
  local t=$((end - start))
  if [ -z "${BEST[$1]:-}" ] || [ "$t" -lt "${BEST[$1]}" ]; then BEST[$1]=$t; fi
}
dapt_cmd() { # jobs options file pattern
  printf '%q ' "$DAPT" $1 $2
  printf '%q %q' "$3" "$4"
}

data_done=""
for c in "${CASES[@]}"; do
  IFS='|' read -r name data options pattern regex <<<"$c"
  # Cases of one data file follow one another: the last one's file goes.
  if [ -n "$data_done" ] && [ "$data_done" != "$data" ] && [ -z "${DAPT_BENCH_KEEP:-}" ]; then
    case $data_done in random | binaries) ;; *) rm -f "$DIR/big-$data_done.bin" ;; esac
  fi
  data_done=$data
  echo "== $name" >&2
  file=$(make_data "$data")
  SIZE_OF[$name]=$(size_of "$file")
  a=$(eval "$(dapt_cmd /J1 "$options" "$file" "$pattern")" 2>/dev/null | sha256sum)
  b=$(eval "$(dapt_cmd "" "$options" "$file" "$pattern")" 2>/dev/null | sha256sum)
  if [ "$a" != "$b" ]; then
    echo "OUTPUT DIFFERS from /J1: $name" >&2
    exit 1
  fi
  eval "/usr/bin/time -f %M -o $DIR/rss.txt $(dapt_cmd /J16 "$options" "$file" "$pattern")" \
    2>/dev/null | cat >/dev/null
  RSS[$name]=$(tail -n 1 "$DIR/rss.txt")
  for _ in $(seq "$RUNS"); do
    for j in "${JOBS[@]}"; do
      run_one "${j:-default}|$name" "$(dapt_cmd "$j" "$options" "$file" "$pattern")"
    done
    for j in /J1 ""; do
      for to in null file; do
        run_one "${j:-default} $to|$name" "$(dapt_cmd "$j" "$options" "$file" "$pattern")" $to
      done
    done
    for t in 1 2 4 8 "$(nproc)"; do
      run_one "floor $t|$name" "$(printf '%q %q %q' "$FLOOR" "$file" "$t")" null
    done
    if [ -n "$regex" ]; then
      have rg && run_one "ripgrep|$name" \
        "$(printf 'rg -obUa --no-unicode --regex-size-limit 1G --dfa-size-limit 1G %q %q' "(?-u)$regex" "$file")"
      have ugrep && run_one "ugrep|$name" "$(printf 'ugrep -obUaP %q %q' "${regex/-u/}" "$file")"
    fi
  done
done
if [ -z "${DAPT_BENCH_KEEP:-}" ]; then rm -f "$DIR"/big-*.bin; fi

secs() { [ -n "${BEST[$1]:-}" ] && awk -v t="${BEST[$1]}" 'BEGIN { printf "%.3f", t / 1e9 }' ||
  { [ -n "${GAVE_UP[$1]:-}" ] && echo "> $PEER_LIMIT" || echo "-"; }; }
ratio() { # a b: b's time over a's
  if [ -z "${BEST[$1]:-}" ] || [ -z "${BEST[$2]:-}" ]; then echo "-"; return; fi
  awk -v a="${BEST[$1]}" -v b="${BEST[$2]}" 'BEGIN { printf "%.2f", b / a }'
}
cores=$(nproc)
echo
echo "machine: $cores cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'); best of $RUNS runs, seconds"
echo
echo "| case | MiB | /J1 | /J2 | /J4 | /J8 | default | ripgrep | ugrep | /J1 ÷ default | ripgrep ÷ default | /J16 peak RSS KiB |"
echo "|---|---|---|---|---|---|---|---|---|---|---|---|"
for c in "${CASES[@]}"; do
  IFS='|' read -r name _ <<<"$c"
  echo "| $name | $((SIZE_OF[$name] / 1048576)) | $(secs "/J1|$name") | $(secs "/J2|$name") | $(secs "/J4|$name") |" \
    "$(secs "/J8|$name") | $(secs "default|$name") | $(secs "ripgrep|$name") | $(secs "ugrep|$name") |" \
    "$(ratio "default|$name" "/J1|$name") | $(ratio "default|$name" "ripgrep|$name") | ${RSS[$name]} |"
done
verdict() { awk -v x="$1" -v lim="$2" 'BEGIN { print (x != "-" && x >= lim ? "met" : "NOT met") }'; }
half=$(awk -v c="$cores" 'BEGIN { printf "%.1f", c / 2 }')
echo
echo "Output on /dev/null and on a file, and the floor (the file read in chunks by N threads, nothing else):"
echo
echo "| case | /J1 null | default null | /J1 file | default file | floor 1 | floor 2 | floor 4 | floor 8 | floor $cores | /J1 null ÷ default null | default null ÷ floor $cores |"
echo "|---|---|---|---|---|---|---|---|---|---|---|---|"
for c in "${CASES[@]}"; do
  IFS='|' read -r name _ <<<"$c"
  echo "| $name | $(secs "/J1 null|$name") | $(secs "default null|$name") | $(secs "/J1 file|$name") |" \
    "$(secs "default file|$name") | $(secs "floor 1|$name") | $(secs "floor 2|$name") | $(secs "floor 4|$name") |" \
    "$(secs "floor 8|$name") | $(secs "floor $cores|$name") | $(ratio "default null|$name" "/J1 null|$name") |" \
    "$(ratio "floor $cores|$name" "default null|$name") |"
done
echo
echo "| target | measured | verdict |"
echo "|---|---|---|"
r=$(ratio "default|rare" "ripgrep|rare")
echo "| rare literal ≥ 3× ripgrep | $r× | $(verdict "$r" 3) |"
r=$(ratio "default|frequent 4889" "ripgrep|frequent 4889")
echo "| 4889 ≥ 5× ripgrep | $r× | $(verdict "$r" 5) |"
for name in ab-r200 utf16-r200 run41-g20 abc-g20 zeros-r200; do
  r=$(ratio "default|$name" "/J1|$name")
  echo "| $name ≥ $half× its /J1 time | $r× | $(verdict "$r" "$half") |"
done
r=$(ratio "/J1|parity 4141" "default|parity 4141")
echo "| parity 4141 ≤ 1.1× /J1 | $r× | $(awk -v x="$r" 'BEGIN { print (x != "-" && x <= 1.1 ? "met" : "NOT met") }') |"
max_rss=0
for key in "${!RSS[@]}"; do [ "${RSS[$key]}" -le "$max_rss" ] || max_rss=${RSS[$key]}; done
echo "| peak RSS < 32 MiB with /J16 | $max_rss KiB | $([ "$max_rss" -lt 32768 ] && echo met || echo NOT met) |"
