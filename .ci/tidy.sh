#!/usr/bin/env bash
# Runs clang-tidy with the repository's .clang-tidy over every source file
# in the compilation database of the default build (the tool, the tests and
# the fuzz targets). Any finding fails the script.
set -euo pipefail
cd "$(dirname "$0")/.."

if ! command -v run-clang-tidy >/dev/null; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q clang-tidy
fi
[ -f build/compile_commands.json ] || cmake --preset default

# Only the project's own files; the database holds nothing else.
if ! run-clang-tidy -p build -quiet -j "$(nproc)" '/(src|tests|fuzz|bench)/' \
    >build/clang-tidy.log 2>&1; then
  grep -E 'warning:|error:' build/clang-tidy.log || tail -n 40 build/clang-tidy.log
  echo "clang-tidy: findings above (full log: build/clang-tidy.log)" >&2
  exit 1
fi
echo "clang-tidy: no findings in $(grep -c '"file"' build/compile_commands.json) files"
