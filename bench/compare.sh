#!/usr/bin/env bash
# Side-by-side throughput of dapt, its peers and two floors.
#
#   bench/compare.sh [RUNS] [SECTION]   (default 5 runs of every command;
#                                        SECTION: friendly, adversarial or all)
#
# Builds dapt and the bench helpers into $DAPT_BENCH_DIR/build (default
# /tmp/dapt-bench), generates the data there once (1 GiB of random bytes,
# 1 GiB of the machine's own binaries, 64 MiB of 0x41, 64 MiB of random
# bytes), checks that dapt's output equals the straightforward scan's on
# every case, then runs every command RUNS times, interleaved, each with its
# standard output drained through a pipe. Prints the best time of each
# command, its throughput, ratios and the targets.
#
# The adversarial section runs gap patterns over repetitive data (16 MiB
# files) beside the read loop over the same file and ripgrep and ugrep with
# the equivalent lazy regex; its output check runs the straightforward scan
# on a prefix of each file, since that scan is quadratic there. With
# DAPT_BENCH_BASELINE set to another dapt binary (an earlier build), that
# binary is timed too, interleaved with the others, in a column of its own.
#
# Peers (Debian packages): grep, ripgrep, ugrep, xxd. Missing peers are
# skipped. Needs about 2.2 GiB of free space and as much free memory, so
# that the data stays in the page cache.
set -euo pipefail

RUNS=${1:-5}
SECTION=${2:-all}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
DIR=${DAPT_BENCH_DIR:-/tmp/dapt-bench}
BUILD=$DIR/build
mkdir -p "$DIR"

echo "== build" >&2
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DDAPT_BENCH=ON -DDAPT_TESTS=OFF \
  -DDAPT_WERROR=ON >/dev/null
cmake --build "$BUILD" -j"${DAPT_BENCH_JOBS:-6}" >/dev/null
DAPT=$BUILD/dapt
PLAIN=$BUILD/bench/plain_scan
READ_LOOP=$BUILD/bench/read_loop
DENSE=$BUILD/bench/dense_format

size_of() { stat -c %s "$1" 2>/dev/null || echo 0; }
have() { command -v "$1" >/dev/null 2>&1; }
dapt_command() { # name file args -> the dapt command line alone
  local args=$3
  if [ "${args% *}" = "$args" ]; then
    printf '%q %q %q' "$DAPT" "$2" "$args"
  else
    printf '%q %s %q %q' "$DAPT" "${args% *}" "$2" "${args##* }"
  fi
}
plain_command() {
  local args=$3
  if [ "${args% *}" = "$args" ]; then
    printf '%q %q %q' "$PLAIN" "$2" "$args"
  else
    printf '%q %s %q %q' "$PLAIN" "${args% *}" "$2" "${args##* }"
  fi
}
# label|case -> best nanoseconds.
declare -A BEST
run_one() { # key command
  local key=$1 cmd=$2 start end
  start=$(date +%s%N)
  eval "$cmd" 2>/dev/null | cat >/dev/null || true
  end=$(date +%s%N)
  local t=$((end - start))
  if [ -z "${BEST[$key]:-}" ] || [ "$t" -lt "${BEST[$key]}" ]; then BEST[$key]=$t; fi
}
# case -> dapt's peak resident memory in KiB, measured during the check.
declare -A RSS

if [ "$SECTION" = friendly ] || [ "$SECTION" = all ]; then
echo "== data in $DIR" >&2
GIB=$((1024 * 1024 * 1024))
MIB64=$((64 * 1024 * 1024))
RANDOM_FILE=$DIR/random-1g.bin
BINARIES=$DIR/binaries-1g.bin
FLOOD=$DIR/flood-41-64m.bin
RANDOM64=$DIR/random-64m.bin
if [ "$(size_of "$RANDOM_FILE")" != $GIB ]; then
  head -c $GIB /dev/urandom >"$RANDOM_FILE"
fi
if [ "$(size_of "$BINARIES")" != $GIB ]; then
  # The machine's own programs and libraries, repeated if they are fewer
  # than 1 GiB.
  { for _ in 1 2 3 4 5 6 7 8; do
      find /usr/bin /usr/lib -type f -size +4k -print0 2>/dev/null | sort -z |
        xargs -0 cat 2>/dev/null || true
    done; } | head -c $GIB >"$BINARIES" || true
fi
if [ "$(size_of "$FLOOD")" != $MIB64 ]; then
  head -c $MIB64 /dev/zero | tr '\0' 'A' >"$FLOOD"
fi
if [ "$(size_of "$RANDOM64")" != $MIB64 ]; then
  head -c $MIB64 "$RANDOM_FILE" >"$RANDOM64"
fi
# Warm the page cache.
cat "$RANDOM_FILE" "$BINARIES" "$FLOOD" "$RANDOM64" >/dev/null

GROUPS5="41**41**41**41**41**42"
GROUPS20="41"
for _ in $(seq 20); do GROUPS20="$GROUPS20**41"; done
GROUPS20="$GROUPS20**42"

# Cases: name, file, dapt arguments. Peers per case below.
CASES=(
  "rare|$RANDOM_FILE|DEADBEEF"
  "gap|$BINARIES|4D5A????5045"
  "frequent|$BINARIES|4889"
  "group|$BINARIES|/R10 4D5A**50"
  "nogroup|$BINARIES|4D5A50"
  "dense|$RANDOM64|??"
  "groups5|$FLOOD|/R200 $GROUPS5"
  "groups20|$FLOOD|/R200 $GROUPS20"
)

# Commands of the peers and floors of one case, one per line:
# label<TAB>shell command.
commands_for() {
  local name=$1 file=$2 args=$3
  case $name in
    rare | gap | frequent | nogroup | dense) printf 'read_loop\t%q %q\n' "$READ_LOOP" "$file" ;;
  esac
  local regex=""
  case $name in
    rare) regex='\xDE\xAD\xBE\xEF' ;;
    gap) regex='(?s)\x4D\x5A..\x50\x45' ;;
    frequent) regex='\x48\x89' ;;
  esac
  if [ -n "$regex" ]; then
    have grep && printf 'grep\tLC_ALL=C grep -obUaP %q %q\n' "$regex" "$file"
    have rg && printf 'ripgrep\trg -obUa --no-unicode %q %q\n' "(?-u)$regex" "$file"
    have ugrep && printf 'ugrep\tugrep -obUa %q %q\n' "$regex" "$file"
  fi
  if [ "$name" = dense ]; then
    printf 'formatter\t%q %q\n' "$DENSE" "$file"
    have xxd && printf 'xxd\txxd -p %q\n' "$file"
  fi
}

if [ -z "${DAPT_BENCH_NO_CHECK:-}" ]; then
  echo "== output check and peak memory: dapt against the straightforward scan" >&2
for c in "${CASES[@]}"; do
  IFS='|' read -r name file args <<<"$c"
  a=$(eval "/usr/bin/time -f %M -o $DIR/rss.txt $(dapt_command "$name" "$file" "$args")" \
    2>/dev/null | sha256sum)
  RSS[$name]=$(tail -n 1 "$DIR/rss.txt")
  b=$(eval "$(plain_command "$name" "$file" "$args")" 2>"$DIR/count.txt" | sha256sum)
  if [ "$a" != "$b" ]; then
    echo "OUTPUT DIFFERS: $name" >&2
    exit 1
  fi
  echo "  $name: identical, $(cat "$DIR/count.txt") matches, peak RSS ${RSS[$name]} KiB" >&2
done
fi

echo "== timing, $RUNS runs interleaved" >&2
for run in $(seq "$RUNS"); do
  echo "  run $run" >&2
  for c in "${CASES[@]}"; do
    IFS='|' read -r name file args <<<"$c"
    run_one "dapt|$name" "$(dapt_command "$name" "$file" "$args")"
    while IFS=$'\t' read -r label cmd; do
      run_one "$label|$name" "$cmd"
    done < <(commands_for "$name" "$file" "$args")
  done
done

echo
echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')," \
  "$(grep -q avx2 /proc/cpuinfo && echo AVX2 || echo no AVX2); best of $RUNS runs"
printf '\n| case | command | best s | MB/s | × dapt | dapt peak RSS KiB |\n|---|---|---|---|---|---|\n'
for c in "${CASES[@]}"; do
  IFS='|' read -r name file args <<<"$c"
  size=$(size_of "$file")
  d=${BEST[dapt|$name]}
  for key in "${!BEST[@]}"; do
    [ "${key#*|}" = "$name" ] || continue
    label=${key%%|*}
    t=${BEST[$key]}
    rss=""
    [ "$label" = dapt ] && rss=${RSS[$name]:-}
    awk -v n="$name" -v l="$label" -v t="$t" -v s="$size" -v d="$d" -v r="$rss" \
      'BEGIN { printf "| %s | %s | %.3f | %.0f | %.2f | %s |\n", n, l, t / 1e9, s / (t / 1e9) / 1e6, t / d, r }'
  done | sort -t'|' -k4,4n
done

ratio() { awk -v a="${BEST[$1]}" -v b="${BEST[$2]}" 'BEGIN { printf "%.2f", a / b }'; }
mbs() { awk -v t="${BEST[$1]}" -v s="$2" 'BEGIN { printf "%.0f", s / (t / 1e9) / 1e6 }'; }
verdict() { awk -v x="$1" -v lim="$2" 'BEGIN { print (x <= lim ? "met" : "NOT met") }'; }
faster() { # dapt-key peer-key
  if [ -z "${BEST[$2]:-}" ]; then echo "n/a"; return; fi
  awk -v a="${BEST[$1]}" -v b="${BEST[$2]}" 'BEGIN { printf "%s (%.2f×)", (a < b ? "met" : "NOT met"), b / a }'
}
max_rss=0
for key in "${!RSS[@]}"; do
  if [ "${RSS[$key]}" -gt "$max_rss" ]; then max_rss=${RSS[$key]}; fi
done

echo
echo "| target | measured | verdict |"
echo "|---|---|---|"
echo "| rare literal ≤ 1.25 × read loop | $(ratio 'dapt|rare' 'read_loop|rare') × | $(verdict "$(ratio 'dapt|rare' 'read_loop|rare')" 1.25) |"
echo "| rare literal faster than grep | | $(faster 'dapt|rare' 'grep|rare') |"
echo "| rare literal faster than ugrep | | $(faster 'dapt|rare' 'ugrep|rare') |"
echo "| 4D5A????5045 ≤ 1.4 × read loop | $(ratio 'dapt|gap' 'read_loop|gap') × | $(verdict "$(ratio 'dapt|gap' 'read_loop|gap')" 1.4) |"
echo "| 4889 faster than ripgrep | | $(faster 'dapt|frequent' 'ripgrep|frequent') |"
echo "| 4889 faster than grep | | $(faster 'dapt|frequent' 'grep|frequent') |"
echo "| 4889 faster than ugrep | | $(faster 'dapt|frequent' 'ugrep|frequent') |"
echo "| /R10 4D5A**50 ≤ 1.5 × 4D5A50 | $(ratio 'dapt|group' 'dapt|nogroup') × | $(verdict "$(ratio 'dapt|group' 'dapt|nogroup')" 1.5) |"
echo "| dense ?? ≤ 1.1 × formatter | $(ratio 'dapt|dense' 'formatter|dense') × | $(verdict "$(ratio 'dapt|dense' 'formatter|dense')" 1.1) |"
echo "| dense ?? faster than xxd -p | | $(faster 'dapt|dense' 'xxd|dense') |"
g5=$(mbs 'dapt|groups5' "$MIB64")
g20=$(mbs 'dapt|groups20' "$MIB64")
echo "| /R200 5 groups over 0x41 ≥ 100 MB/s | $g5 MB/s | $([ "$g5" -ge 100 ] && echo met || echo NOT met) |"
echo "| /R200 20 groups over 0x41 ≥ 100 MB/s | $g20 MB/s | $([ "$g20" -ge 100 ] && echo met || echo NOT met) |"
if [ "${#RSS[@]}" -gt 0 ]; then
  echo "| peak RSS < 4 MiB, every case | $max_rss KiB | $([ "$max_rss" -lt 4096 ] && echo met || echo NOT met) |"
fi
fi

if [ "$SECTION" = adversarial ] || [ "$SECTION" = all ]; then
# Repetitive data where a gap pattern nearly fits everywhere, 16 MiB each.
echo "== adversarial data in $DIR" >&2
MIB16=$((16 * 1024 * 1024))
double_to() { # file size: doubles the file until it holds size bytes, then cuts it there
  while [ "$(size_of "$1")" -lt "$2" ]; do cat "$1" "$1" >"$1.tmp" && mv "$1.tmp" "$1"; done
  head -c "$2" "$1" >"$1.tmp" && mv "$1.tmp" "$1"
}
AB=$DIR/ab-16m.bin
UTF16=$DIR/utf16-16m.bin
RUN41=$DIR/run41-16m.bin
R149=$DIR/run149-16m.bin
ABC=$DIR/abc-16m.bin
ZEROS=$DIR/zeros-16m.bin
RUN81=$DIR/run81-16m.bin
if [ "$(size_of "$AB")" != $MIB16 ]; then printf AB >"$AB" && double_to "$AB" $MIB16; fi
if [ "$(size_of "$UTF16")" != $MIB16 ]; then
  printf 'The quick brown fox jumps over the lazy dog, 0123456789 times.\n' >"$UTF16.txt"
  double_to "$UTF16.txt" $((MIB16 / 2))
  iconv -f ASCII -t UTF-16LE "$UTF16.txt" >"$UTF16" && rm "$UTF16.txt"
fi
if [ "$(size_of "$RUN41")" != $MIB16 ]; then
  # Runs of 0x41 with a 0x42 (a near miss) every 4 KiB.
  { head -c 4000 /dev/zero | tr '\0' A; printf B; head -c 95 /dev/zero | tr '\0' A; } >"$RUN41"
  double_to "$RUN41" $MIB16
fi
if [ "$(size_of "$R149")" != $MIB16 ]; then
  { head -c 149 /dev/zero | tr '\0' A; printf B; } >"$R149" && double_to "$R149" $MIB16
fi
if [ "$(size_of "$ABC")" != $MIB16 ]; then
  set2=$(for _ in $(seq 86); do printf ABC; done)
  head -c $MIB16 /dev/urandom | tr '\000-\377' "${set2:0:256}" >"$ABC"
fi
if [ "$(size_of "$ZEROS")" != $MIB16 ]; then
  # Zeros with a 0x41 every 64 KiB.
  { head -c 100 /dev/zero; printf A; head -c 65435 /dev/zero; } >"$ZEROS" && double_to "$ZEROS" $MIB16
fi
if [ "$(size_of "$RUN81")" != $MIB16 ]; then
  # 81 bytes of 0x41, then a 0x42: a chain of fits of 0x42 drifts 82 bytes
  # a group, past the window after about 125 groups.
  { head -c 81 /dev/zero | tr '\0' A; printf B; } >"$RUN81" && double_to "$RUN81" $MIB16
fi
cat "$AB" "$UTF16" "$RUN41" "$R149" "$ABC" "$ZEROS" "$RUN81" >/dev/null

rep() { local out="" i; for i in $(seq "$2"); do out="$out$1"; done; printf '%s' "$out"; }
NEAR="41$(rep '**' 100)$(rep 41 150)42"
HEAD250="$(rep 41 249)42"
G20="41$(rep '**42' 19)**434343434343"
G127="41$(rep '**42' 127)"
G20_41="41$(rep '**41' 20)**??42"
# Cases: name | file | dapt arguments | equivalent regex (empty: none) | bytes
# of the file the output check runs on. One group bounds the match like
# a bounded lazy gap; with several groups the allowance bounds all of them
# together, which a regex cannot say.
ADVERSARIAL=(
  "ab-r200|$AB|/R200 41**4242|(?s-u)\x41.{0,200}?\x42\x42|262144"
  "ab-r5|$AB|41**4242|(?s-u)\x41.{0,5}?\x42\x42|262144"
  "ab-lead??|$AB|/R200 ??????41**4242|(?s-u)......\x41.{0,200}?\x42\x42|262144"
  "utf16-r200|$UTF16|/R200 54**00??00??0000|(?s-u)\x54.{0,200}?\x00.\x00.\x00\x00|262144"
  "utf16-r5|$UTF16|54**00??00??0000|(?s-u)\x54.{0,5}?\x00.\x00.\x00\x00|262144"
  "run149-near|$R149|/R200 $NEAR|(?s-u)\x41.{0,10088}?\x41{150}\x42|16384"
  "run41-head250|$RUN41|$HEAD250|(?s-u)\x41{249}\x42|262144"
  "run41-g20|$RUN41|/R200 $G20_41||65536"
  "abc-g20|$ABC|/R200 $G20||65536"
  "abc-g127|$ABC|/R200 $G127||65536"
  "abc-g127-r5|$ABC|$G127||65536"
  "run81-g127|$RUN81|/R200 $G127||65536"
  "zeros-r200|$ZEROS|/R200 00**41??00|(?s-u)\x00.{0,200}?\x41.\x00|262144"
)

if [ -z "${DAPT_BENCH_NO_CHECK:-}" ]; then
  echo "== adversarial output check (on a prefix) and peak memory (whole file)" >&2
  for c in "${ADVERSARIAL[@]}"; do
    IFS='|' read -r name file args regex prefix <<<"$c"
    head -c "$prefix" "$file" >"$DIR/prefix.bin"
    a=$(eval "$(dapt_command "$name" "$DIR/prefix.bin" "$args")" 2>/dev/null | sha256sum)
    b=$(eval "$(plain_command "$name" "$DIR/prefix.bin" "$args")" 2>"$DIR/count.txt" | sha256sum)
    if [ "$a" != "$b" ]; then
      echo "OUTPUT DIFFERS: $name" >&2
      exit 1
    fi
    eval "/usr/bin/time -f %M -o $DIR/rss.txt $(dapt_command "$name" "$file" "$args")" \
      2>/dev/null | cat >/dev/null
    RSS[$name]=$(tail -n 1 "$DIR/rss.txt")
    echo "  $name: identical on $prefix bytes ($(cat "$DIR/count.txt") matches)," \
      "peak RSS ${RSS[$name]} KiB" >&2
  done
fi

# A peer that backtracks can take hours on these inputs: each peer command
# gets PEER_LIMIT seconds, and one that runs out is not run again.
PEER_LIMIT=${DAPT_BENCH_PEER_LIMIT:-20}
declare -A GAVE_UP
run_peer() { # key command
  [ -z "${GAVE_UP[$1]:-}" ] || return 0
  local start end
  start=$(date +%s%N)
  if ! eval "timeout $PEER_LIMIT $2" 2>/dev/null | cat >/dev/null; then
    end=$(date +%s%N)
    if [ $((end - start)) -ge $((PEER_LIMIT * 1000000000)) ]; then
      GAVE_UP[$1]=1
      unset "BEST[$1]"
      return 0
    fi
  fi
  run_one "$1" "$2"
}

echo "== adversarial timing, $RUNS runs interleaved" >&2
for run in $(seq "$RUNS"); do
  echo "  run $run" >&2
  for c in "${ADVERSARIAL[@]}"; do
    IFS='|' read -r name file args regex prefix <<<"$c"
    # The command right after the last case's slow peers runs a little
    # slower: dapt and the baseline take turns at going first.
    if [ -n "${DAPT_BENCH_BASELINE:-}" ] && [ $((run % 2)) = 0 ]; then
      run_one "baseline|$name" "$(DAPT="$DAPT_BENCH_BASELINE" dapt_command "$name" "$file" "$args")"
    fi
    run_one "dapt|$name" "$(dapt_command "$name" "$file" "$args")"
    if [ -n "${DAPT_BENCH_BASELINE:-}" ] && [ $((run % 2)) = 1 ]; then
      run_one "baseline|$name" "$(DAPT="$DAPT_BENCH_BASELINE" dapt_command "$name" "$file" "$args")"
    fi
    run_one "read_loop|$name" "$(printf '%q %q' "$READ_LOOP" "$file")"
    if [ -n "$regex" ]; then
      have rg && run_peer "ripgrep|$name" \
        "$(printf 'rg -obUa --no-unicode --regex-size-limit 1G --dfa-size-limit 1G %q %q' "$regex" "$file")"
      have ugrep && run_peer "ugrep|$name" "$(printf 'ugrep -obUaP %q %q' "${regex/-u/}" "$file")"
    fi
  done
done

echo
if [ -n "${DAPT_BENCH_BASELINE:-}" ]; then
  printf 'baseline: %s\n\n' "$DAPT_BENCH_BASELINE"
  printf '| case | dapt MB/s | baseline MB/s | read loop MB/s | dapt / read loop | baseline / read loop | ripgrep MB/s | ugrep MB/s | dapt vs ripgrep | dapt peak RSS KiB |\n'
  printf '|---|---|---|---|---|---|---|---|---|---|\n'
else
  printf '| case | dapt MB/s | read loop MB/s | dapt / read loop | ripgrep MB/s | ugrep MB/s | dapt vs ripgrep | dapt peak RSS KiB |\n'
  printf '|---|---|---|---|---|---|---|---|\n'
fi
worst_share=0
all_faster=met
for c in "${ADVERSARIAL[@]}"; do
  IFS='|' read -r name file args regex prefix <<<"$c"
  size=$(size_of "$file")
  d=${BEST[dapt|$name]}
  l=${BEST[read_loop|$name]}
  r=${BEST[ripgrep|$name]:-}
  u=${BEST[ugrep|$name]:-}
  [ -z "${GAVE_UP[ripgrep|$name]:-}" ] || r=timeout
  [ -z "${GAVE_UP[ugrep|$name]:-}" ] || u=timeout
  share=$(awk -v d="$d" -v l="$l" 'BEGIN { printf "%.0f", d / l + 0.5 }')
  [ "$share" -le "$worst_share" ] || worst_share=$share
  vs="n/a (no equivalent regex)"
  if [ "$r" = timeout ]; then
    vs="faster (ripgrep over ${PEER_LIMIT} s)"
  elif [ -n "$r" ]; then
    vs=$(awk -v d="$d" -v r="$r" 'BEGIN { printf "%.2f× %s", r / d, (d < r ? "faster" : "SLOWER") }')
    awk -v d="$d" -v r="$r" 'BEGIN { exit !(d >= r) }' && all_faster="NOT met"
  fi
  awk -v n="$name" -v s="$size" -v d="$d" -v l="$l" -v r="$r" -v u="$u" -v vs="$vs" -v m="${RSS[$name]:-}" -v lim="$PEER_LIMIT" \
    -v b="${BEST[baseline|$name]:-}" \
    'function rate(t) { return t == "" ? "" : t == "timeout" ? "< " sprintf("%.1f", s / lim / 1e6) : sprintf("%.0f", s / (t / 1e9) / 1e6) }
     BEGIN {
       if (b == "") printf "| %s | %s | %s | 1/%.1f | %s | %s | %s | %s |\n", n, rate(d), rate(l), d / l, rate(r), rate(u), vs, m
       else printf "| %s | %s | %s | %s | 1/%.1f | 1/%.1f | %s | %s | %s | %s |\n", n, rate(d), rate(b), rate(l), d / l, b / l, rate(r), rate(u), vs, m
     }'
done
echo
echo "| target | measured | verdict |"
echo "|---|---|---|"
echo "| every adversarial case ≥ 1/50 of the read loop | worst 1/$worst_share (rounded up) | $([ "$worst_share" -le 50 ] && echo met || echo NOT met) |"
echo "| faster than ripgrep wherever it can express the case | | $all_faster |"
fi
