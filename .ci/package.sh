#!/usr/bin/env bash
# Builds the Debian package from the default build directory and checks it
# without installing it: unpacks it into a temporary folder, looks for the
# tool and its manual page, and runs the unpacked tool once. Also checks that
# `cmake --install` puts the same two files under a prefix.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build
[ -x "$build/dapt" ] || { echo "package.sh: build the default preset first" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

fail() {
  echo "package.sh: $*" >&2
  exit 1
}

# Runs the dapt at $1 on itself and checks the first match and the status.
check_runs() {
  local out status=0
  out=$("$1" "$1" 7F454C46 2>"$tmp/stderr") || status=$?
  [ "$status" -eq 0 ] || fail "$1 ended with status $status"
  [ "$(head -n 1 <<<"$out")" = "000000: 7F 45 4C 46 " ] || fail "$1 printed: $out"
  grep -q "^DAPT: [0-9]* occurrences found\.$" "$tmp/stderr" || fail "$1 summary: $(cat "$tmp/stderr")"
}

# The package.
rm -f "$build"/dapt_*.deb
(cd "$build" && cpack -G DEB >"$tmp/cpack.log" 2>&1) || { cat "$tmp/cpack.log" >&2; fail "cpack failed"; }
deb=$(ls "$build"/dapt_*.deb)
dpkg-deb --info "$deb" >/dev/null
dpkg-deb -x "$deb" "$tmp/deb"
[ -x "$tmp/deb/usr/bin/dapt" ] || fail "no usr/bin/dapt in $deb"
ls "$tmp"/deb/usr/share/man/man1/dapt.1* >/dev/null 2>&1 || fail "no manual page in $deb"
check_runs "$tmp/deb/usr/bin/dapt"
echo "package.sh: $deb holds usr/bin/dapt and its manual page, and runs"

# cmake --install into a prefix.
cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
[ -x "$tmp/prefix/bin/dapt" ] || fail "cmake --install put no bin/dapt"
ls "$tmp"/prefix/share/man/man1/dapt.1* >/dev/null 2>&1 || fail "cmake --install put no manual page"
check_runs "$tmp/prefix/bin/dapt"
echo "package.sh: cmake --install puts bin/dapt and share/man/man1/dapt.1 under a prefix"
