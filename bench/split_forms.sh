#!/usr/bin/env bash
# Every output form on one big file: bench/split_forms.sh [RUNS]
#
# Builds dapt into $DAPT_BENCH_DIR/build-forms (default /tmp/dapt-bench) and
# searches the 1 GiB file of the machine's own binaries that big_file.sh
# makes (made here the same way when it is missing) and the 256 MiB parity
# file (one B, then 41 repeated), in the page cache, with /J1 (the one
# pass) and the default workers, in each output form: report lines, /N,
# /O, /M, /C and /O with /C, beside ripgrep's nearest form where it has
# one. For every case it checks that the default's output equals /J1's,
# and takes the best of RUNS runs, each with its standard output drained
# through a pipe.
set -euo pipefail

RUNS=${1:-3}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
DIR=${DAPT_BENCH_DIR:-/tmp/dapt-bench}
BUILD=$DIR/build-forms
GIB=$((1024 * 1024 * 1024))
PARITY_SIZE=$((256 * 1024 * 1024))
mkdir -p "$DIR"

echo "== build" >&2
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DDAPT_TESTS=OFF -DDAPT_WERROR=ON >/dev/null
cmake --build "$BUILD" -j"${DAPT_BENCH_JOBS:-4}" --target dapt >/dev/null
DAPT=$BUILD/dapt

size_of() { stat -L -c %s "$1" 2>/dev/null || echo 0; }
have() { command -v "$1" >/dev/null 2>&1; }

BINARIES=$DIR/binaries-1g.bin
if [ "$(size_of "$BINARIES")" != "$GIB" ]; then
  { for _ in 1 2 3 4 5 6 7 8; do
      find /usr/bin /usr/lib -type f -size +4k -print0 2>/dev/null | sort -z |
        xargs -0 cat 2>/dev/null || true
    done; } | head -c $GIB >"$BINARIES" || true
fi
PARITY=$DIR/forms-parity.bin
if [ "$(size_of "$PARITY")" != "$PARITY_SIZE" ]; then
  { printf B; head -c $((PARITY_SIZE - 1)) /dev/zero | tr '\0' A; } >"$PARITY"
fi
cat "$BINARIES" "$PARITY" >/dev/null

RG="rg -a --no-unicode"
# Cases: name | file | dapt options | pattern | ripgrep's nearest command (empty: none).
CASES=(
  "lines 4889|$BINARIES||4889|$RG -obU '(?-u)\\x48\\x89'"
  "/N 4889|$BINARIES|/N|4889|$RG --count-matches '(?-u)\\x48\\x89'"
  "/O 4889|$BINARIES|/O|4889|$RG --json '(?-u)\\x48\\x89'"
  "/M1000000 4889|$BINARIES|/M1000000|4889|$RG -obU -m 1000000 '(?-u)\\x48\\x89'"
  "/C2 4D5A9000|$BINARIES|/C2|4D5A9000|"
  "/O /C2 4D5A9000|$BINARIES|/O /C2|4D5A9000|"
  "/C2 4889|$BINARIES|/C2|4889|"
  "parity /N 4141|$PARITY|/N|4141|$RG --count-matches '(?-u)\\x41\\x41'"
  "parity /M1000 4141|$PARITY|/M1000|4141|"
)

declare -A BEST
run_one() { # key command
  local start end t
  start=$(date +%s%N)
  eval "$2" 2>/dev/null | cat >/dev/null || true
  end=$(date +%s%N)
  t=$((end - start))
  if [ -z "${BEST[$1]:-}" ] || [ "$t" -lt "${BEST[$1]}" ]; then BEST[$1]=$t; fi
}

for c in "${CASES[@]}"; do
  IFS='|' read -r name file options pattern peer <<<"$c"
  echo "== $name" >&2
  one="$DAPT /J1 $options $file $pattern"
  split="$DAPT $options $file $pattern"
  if [ "$(eval "$one" 2>&1 | sha256sum)" != "$(eval "$split" 2>&1 | sha256sum)" ]; then
    echo "OUTPUT DIFFERS from /J1: $name" >&2
    exit 1
  fi
  for _ in $(seq "$RUNS"); do
    run_one "/J1|$name" "$one"
    run_one "default|$name" "$split"
    [ -n "$peer" ] && have rg && run_one "ripgrep|$name" "$peer $file"
  done
done

secs() { [ -n "${BEST[$1]:-}" ] && awk -v t="${BEST[$1]}" 'BEGIN { printf "%.3f", t / 1e9 }' || echo "-"; }
ratio() { # a b: b's time over a's
  if [ -z "${BEST[$1]:-}" ] || [ -z "${BEST[$2]:-}" ]; then echo "-"; return; fi
  awk -v a="${BEST[$1]}" -v b="${BEST[$2]}" 'BEGIN { printf "%.2f", b / a }'
}
echo
echo "machine: $(nproc) cores; best of $RUNS runs, seconds"
echo
echo "| case | /J1 | default | ripgrep | /J1 ÷ default | ripgrep ÷ default |"
echo "|---|---|---|---|---|---|"
for c in "${CASES[@]}"; do
  IFS='|' read -r name _ <<<"$c"
  echo "| $name | $(secs "/J1|$name") | $(secs "default|$name") | $(secs "ripgrep|$name") |" \
    "$(ratio "default|$name" "/J1|$name") | $(ratio "default|$name" "ripgrep|$name") |"
done
