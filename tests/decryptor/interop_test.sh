#!/usr/bin/env bash
# The .NET binding under mono gives the same results, and leaves the same
# files, as the native class for the same encrypted files.
# Usage: interop_test.sh CASE_RUNNER VARNEL_CHECK_EXE VARNEL_DLL_DIR LIBVARNEL_DIR
set -uo pipefail
runner="$1" check_exe="$2" dll_dir="$3" lib_dir="$4"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=varnel_fixtures.sh
. "$here/varnel_fixtures.sh"

work="$PWD/varnel-interop"
rm -rf "$work" && mkdir -p "$work/out"
cd "$work" || exit 1

pw='correct horse'
uni=$'p\xc3\xa4ssw\xc3\xb6rd \xe2\x82\xac'
make_plain plain 70000
make_plain small 17
cases=cases.txt
: >"$cases"
expect() { printf '%s %s\n' "$1" "$2" >>expected.txt; }
add() { printf '%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$4" >>"$cases"; expect "$1" "$5"; }
: >expected.txt

for t in 128 256 64; do
  make_encrypted "e$t" "$t" "$pw" plain
  make_encrypted "u$t" "$t" "$uni" small
  add "ok$t" "e$t" "$pw" "$t" 0
  add "unicode$t" "u$t" "$uni" "$t" 0
  add "wrongpw$t" "e$t" "Correct horse" "$t" -2
done
add "wrongcipher" e256 "$pw" 128 -4
head -c -1 e128 >trunc && add "truncated" trunc "$pw" 128 -4
header "$pw" >hdronly && add "emptybody" hdronly "$pw" 256 -4
add "badtype" e128 "$pw" "AES" -3
add "missing" "no-such-file" "$pw" 128 -1
add "nullpw" e128 "<null>" 128 -1
add "nulltype" e128 "$pw" "<null>" -1

LD_LIBRARY_PATH="$lib_dir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" "$runner" "$cases" out native native.txt >/dev/null ||
  fail "native runner exited $?"
LD_LIBRARY_PATH="$lib_dir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" MONO_PATH="$dll_dir" \
  mono "$check_exe" "$cases" out mono mono.txt >/dev/null || fail "mono runner exited $?"

cmp -s expected.txt native.txt || { fail "native results differ from the expected ones"; diff expected.txt native.txt; }
cmp -s native.txt mono.txt || { fail "mono results differ from the native ones"; diff native.txt mono.txt; }

while read -r id result; do
  a="out/$id.native" b="out/$id.mono"
  if [ -e "$a" ] && [ -e "$b" ]; then
    cmp -s "$a" "$b" || fail "$id: outputs differ"
  elif [ -e "$a" ] || [ -e "$b" ]; then
    fail "$id: output left by only one runner"
  fi
  case "$id" in
    ok*) cmp -s "$a" plain || fail "$id: not the plaintext" ;;
    unicode*) cmp -s "$a" small || fail "$id: not the plaintext" ;;
    *) [ "$result" = 0 ] || [ ! -e "$a" ] || fail "$id: output left behind" ;;
  esac
done <expected.txt

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "interop: mono and native agree on $(wc -l <expected.txt) cases"
cd .. && rm -rf "$work"
