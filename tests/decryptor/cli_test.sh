#!/usr/bin/env bash
# varnel-decrypt: password from standard input or a file, never the command
# line; exit status 0 on success, else one line saying why.
# Usage: cli_test.sh VARNEL_DECRYPT
set -uo pipefail
cli="$1"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=varnel_fixtures.sh
. "$here/varnel_fixtures.sh"

work="$PWD/varnel-cli"
rm -rf "$work" && mkdir -p "$work"
cd "$work" || exit 1

pw='s3cret pass'
make_plain plain 200000
make_encrypted e256 256 "$pw" plain
make_encrypted e64 64 "$pw" plain

# run NAME EXPECTED_EXIT STDIN ARGS...: runs the program, checks the exit
# status and, for a failure, that stderr is exactly one line.
run() {
  local name="$1" want="$2" input="$3"
  shift 3
  printf '%s' "$input" | "$cli" "$@" >"$name.stdout" 2>"$name.stderr"
  local got=$?
  [ "$got" -eq "$want" ] || fail "$name: exit $got, expected $want ($(cat "$name.stderr"))"
  if [ "$want" -ne 0 ]; then
    [ "$(wc -l <"$name.stderr")" -eq 1 ] || fail "$name: expected one line on stderr, got: $(cat "$name.stderr")"
  fi
}

run stdin 0 "$pw"$'\n' e256 out1 --type 256
cmp -s out1 plain || fail "stdin: output is not the plaintext"
run stdin-no-newline 0 "$pw" e256 out2 --type 256
cmp -s out2 plain || fail "stdin-no-newline: output is not the plaintext"

printf '%s\r\n' "$pw" >pwfile
run pwfile 0 "" --password-file pwfile e64 out3 --type 64
cmp -s out3 plain || fail "pwfile: output is not the plaintext"

run wrong-password 1 "nope"$'\n' e256 out4 --type 256
grep -q "wrong password" wrong-password.stderr || fail "wrong-password: reason missing"
[ ! -e out4 ] || fail "wrong-password: output created"

run unknown-type 1 "$pw" e256 out5 --type 512
grep -q "unknown decryption type" unknown-type.stderr || fail "unknown-type: reason missing"
[ ! -e out5 ] || fail "unknown-type: output created"

head -c -3 e256 >trunc
run truncated 1 "$pw" trunc out6 --type 256
grep -q "decryption failed" truncated.stderr || fail "truncated: reason missing"
[ ! -e out6 ] || fail "truncated: partial output left behind"

run missing-input 1 "$pw" no-such-file out7 --type 256
grep -q "cannot open" missing-input.stderr || fail "missing-input: reason missing"

mkdir -p no-modules
OPENSSL_MODULES="$work/no-modules" run no-legacy 1 "$pw" e64 out8 --type 64
[ ! -e out8 ] || fail "no-legacy: output left behind"

# The password never comes from the command line.
run password-flag 2 "" e256 out9 --type 256 --password "$pw"
run password-eq 2 "" e256 out9 --type 256 "--password=$pw"
grep -q "standard input" password-eq.stderr || fail "password-eq: reason should point to stdin"
[ ! -e out9 ] || fail "password-flag: output created"

run no-type 2 "$pw" e256 out10
run missing-pwfile 2 "" --password-file no-such-file e256 out11 --type 256
run extra-arg 2 "$pw" e256 out12 extra --type 256
[ ! -e out10 ] && [ ! -e out11 ] && [ ! -e out12 ] || fail "usage errors created an output"

# Nothing that existed is lost: a failed run leaves the file at the output
# path (and every input) as it was; an output that is the input is refused.
# Each case: name, input, output, password, type, then what sits at the output.
keep() {
  local name="$1" in="$2" out="$3" input="$4" type="$5"
  local before after
  before="$(md5sum e256 plain 2>/dev/null; [ -e "$out" ] && md5sum -- "$out")"
  run "$name" 1 "$input" "$in" "$out" --type "$type" -y
  after="$(md5sum e256 plain 2>/dev/null; [ -e "$out" ] && md5sum -- "$out")"
  [ "$before" = "$after" ] || fail "$name: a file changed: $before / $after"
  ! ls ./*.varnel-* >/dev/null 2>&1 || fail "$name: temporary file left"
}
printf 'previous output' >prev
keep keep-wrong-password e256 prev "nope" 256
keep keep-truncated trunc prev "$pw" 256
keep keep-wrong-type e256 prev "$pw" 128
mkdir -p adir
keep keep-directory-input adir prev "$pw" 256
keep same-file e256 e256 "$pw" 256
ln -sf e256 link-to-input
keep same-file-symlink e256 link-to-input "$pw" 256
ln -f e256 hard-link-to-input
keep same-file-hardlink e256 hard-link-to-input "$pw" 256
ln -sf prev link-to-prev
keep symlink-output-wrong-password e256 link-to-prev "nope" 256
run symlink-output 0 "$pw" e256 link-to-prev --type 256 -y
[ -L link-to-prev ] && cmp -s prev plain || fail "symlink-output: the link's file should hold the plaintext"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
cd .. && rm -rf "$work"
echo "varnel-decrypt: all checks passed"
