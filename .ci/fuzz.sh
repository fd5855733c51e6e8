#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs each for a bounded time starting from
# the committed seed corpus. Any crash, sanitizer report, mismatch, timeout
# or memory blow-up fails the script; the input that caused it is left in
# build-fuzz/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."

# A minute each where there are cores to spare; 40 seconds on a small
# machine, so that the whole of .ci/run stays well under 40 minutes on two.
if [ "$(nproc)" -ge 4 ]; then default_seconds=60; else default_seconds=40; fi
SECONDS_EACH=${DAPT_FUZZ_SECONDS:-$default_seconds}
targets=(fuzz_match fuzz_scan fuzz_cli fuzz_many fuzz_syntax fuzz_set fuzz_chunks fuzz_dump)

need=()
command -v clang++ >/dev/null || need+=(clang)
# libFuzzer and the sanitizer runtimes.
if ! compgen -G "/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a" >/dev/null; then
  need+=(libclang-rt-dev)
fi
if [ ${#need[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q "${need[@]}"
fi

cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DDAPT_FUZZ=ON -DDAPT_TESTS=OFF -DDAPT_WERROR=ON
cmake --build build-fuzz -j "$(nproc)" --target "${targets[@]}"

mkdir -p build-fuzz/artifacts
for target in "${targets[@]}"; do
  # A scratch corpus seeded from the committed one, so new inputs found here
  # do not land in the source tree.
  corpus=build-fuzz/corpus/$target
  mkdir -p "$corpus"
  # fuzz_many reads its input as a tree, not as text: no dictionary.
  dict=(-dict=fuzz/pattern.dict)
  [ "$target" = fuzz_cli ] && dict=(-dict=fuzz/cli.dict)
  [ "$target" = fuzz_many ] && dict=()
  [ "$target" = fuzz_syntax ] && dict=(-dict=fuzz/syntax.dict)
  echo "== $target: ${SECONDS_EACH}s"
  if ! "build-fuzz/fuzz/$target" -max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=2048 \
      "${dict[@]}" -print_final_stats=1 -artifact_prefix="build-fuzz/artifacts/$target-" \
      "$corpus" "fuzz/corpus/$target" >"build-fuzz/$target.log" 2>&1; then
    tail -n 60 "build-fuzz/$target.log"
    echo "$target found a fault; the input is in build-fuzz/artifacts/" >&2
    exit 1
  fi
  grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb)' "build-fuzz/$target.log" || true
done
echo "fuzzing: no findings"
