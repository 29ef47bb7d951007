# Helpers of the decryptor script tests: encrypted files as a producer makes
# them, from `openssl enc` and a 32-byte password header.

# header PASSWORD [OFFSET]: the 32 stored header bytes on stdout.
header() {
  python3 -c '
import os, sys
pw = os.fsencode(sys.argv[1])[:32]
off = int(sys.argv[2])
sys.stdout.buffer.write(bytes((b + off) & 255 for b in pw.ljust(32, b"\0")))
' "$1" "${2:-42}"
}

# openssl_cipher TYPE: the `openssl enc` options for a decryption type.
openssl_cipher() {
  case "$1" in
    128) echo "-aes-128-cbc" ;;
    256) echo "-aes-256-cbc" ;;
    64) echo "-rc2-64-cbc -provider legacy -provider default" ;;
  esac
}

# make_encrypted OUT TYPE PASSWORD PLAINFILE
make_encrypted() {
  local out="$1" type="$2" pw="$3" plain="$4"
  # shellcheck disable=SC2046
  openssl enc $(openssl_cipher "$type") -md md5 -nosalt -pass "pass:$pw" \
    -in "$plain" -out "$out.body" 2>/dev/null
  { header "$pw"; cat "$out.body"; } >"$out"
  rm -f "$out.body"
}

# make_plain OUT SIZE: deterministic bytes.
make_plain() {
  python3 -c '
import sys, hashlib
n = int(sys.argv[2]); out = bytearray(); i = 0
while len(out) < n:
    out += hashlib.sha256(i.to_bytes(8, "little")).digest(); i += 1
open(sys.argv[1], "wb").write(out[:n])
' "$1" "$2"
}

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
