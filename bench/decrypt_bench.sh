#!/usr/bin/env bash
# Decryption speed and memory of varnel-decrypt against `openssl enc -d` on
# the same ciphertext (1 GiB by default), best and median of 3 runs each.
# Targets: at most 1.5 times openssl's time; peak memory less than 8 MiB above
# the same program's peak on a 1-byte file (its baseline).
#
# Needs GNU time (/usr/bin/time, Debian package time).
# Usage: bench/decrypt_bench.sh [BUILD_DIR]   (default: build)
# Env:   VARNEL_BENCH_BYTES (default 1073741824), VARNEL_BENCH_TYPE 128|256|64
#        (default 256), VARNEL_BENCH_DIR (scratch, default BUILD_DIR/bench-decrypt)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
cli="$build/decryptor/varnel-decrypt"
[ -x "$cli" ] || { echo "no $cli: build the tree first" >&2; exit 2; }
bytes="${VARNEL_BENCH_BYTES:-1073741824}"
type="${VARNEL_BENCH_TYPE:-256}"
work="${VARNEL_BENCH_DIR:-$build/bench-decrypt}"
runs=3
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT
cd "$work"

case "$type" in
  128) cipher=(-aes-128-cbc) ;;
  256) cipher=(-aes-256-cbc) ;;
  64) cipher=(-rc2-64-cbc -provider legacy -provider default) ;;
  *) echo "unknown type $type" >&2; exit 2 ;;
esac
password="bench password $$"
printf '%s\n' "$password" >pw
header() { # the 32-byte password header, offset 0x2A
  python3 -c '
import sys
pw = sys.argv[1].encode()
sys.stdout.buffer.write(bytes((b + 0x2A) & 255 for b in pw.ljust(32, b"\0")))' "$password"
}

echo "preparing $bytes bytes, type $type, in $work"
head -c "$bytes" /dev/urandom >plain
openssl enc "${cipher[@]}" -md md5 -nosalt -pass file:pw -in plain -out body.enc 2>/dev/null
{ header; cat body.enc; } >varnel.enc
want="$(sha256sum <plain | cut -d' ' -f1)"
rm -f plain
head -c 1 /dev/urandom >tiny
openssl enc "${cipher[@]}" -md md5 -nosalt -pass file:pw -in tiny -out tiny-body.enc 2>/dev/null
{ header; cat tiny-body.enc; } >tiny-varnel.enc

# measure CMD...: one run; prints "seconds peak_rss_kib". GNU time reports the
# peak of the program itself (a python fork would count the interpreter's).
measure() {
  python3 - "$@" <<'PY'
import os, subprocess, sys, tempfile, time
with tempfile.NamedTemporaryFile("r") as rss:
    t0 = time.perf_counter()
    r = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", rss.name] + sys.argv[1:],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    t = time.perf_counter() - t0
    if r.returncode != 0:
        sys.exit("failed: " + " ".join(sys.argv[1:]))
    print(f"{t:.6f} {int(rss.read().split()[-1])}")
PY
}
base_v="$(measure "$cli" tiny-varnel.enc tiny.out --type "$type" --password-file pw | cut -d' ' -f2)"
base_o="$(measure openssl enc -d "${cipher[@]}" -md md5 -nosalt -pass file:pw -in tiny-body.enc -out tiny.out | cut -d' ' -f2)"

: >times-varnel
: >times-openssl
for i in $(seq "$runs"); do
  measure "$cli" varnel.enc out.bin --type "$type" --password-file pw >>times-varnel
  [ "$i" -gt 1 ] || [ "$(sha256sum <out.bin | cut -d' ' -f1)" = "$want" ] || { echo "varnel output differs" >&2; exit 1; }
  measure openssl enc -d "${cipher[@]}" -md md5 -nosalt -pass file:pw -in body.enc -out out.bin >>times-openssl
  [ "$i" -gt 1 ] || [ "$(sha256sum <out.bin | cut -d' ' -f1)" = "$want" ] || { echo "openssl output differs" >&2; exit 1; }
  rm -f out.bin
done

python3 - "$bytes" "$type" "$base_v" "$base_o" <<'PY'
import statistics, sys
nbytes, kind, base_v, base_o = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
def load(name):
    rows = [tuple(map(float, l.split())) for l in open(name) if l.strip()]
    t = [r[0] for r in rows]; m = max(r[1] for r in rows)
    return min(t), statistics.median(t), m
vb, vm, vr = load("times-varnel")
ob, om, orss = load("times-openssl")
mib = nbytes / 2**20
print(f"\n{mib:.0f} MiB, type {kind}, {len(open('times-varnel').readlines())} runs each")
print(f"{'':16}{'best s':>9}{'median s':>10}{'MiB/s':>9}{'peak RSS MiB':>14}{'baseline MiB':>14}{'growth MiB':>12}")
for name, b, m, r, base in (("varnel-decrypt", vb, vm, vr, base_v), ("openssl enc -d", ob, om, orss, base_o)):
    print(f"{name:16}{b:9.2f}{m:10.2f}{mib / b:9.2f}{r / 1024:14.2f}{base / 1024:14.2f}{(r - base) / 1024:12.2f}")
ratio_b, ratio_m = vb / ob, vm / om
growth = (vr - base_v) / 1024
print(f"time ratio varnel/openssl: best {ratio_b:.2f}, median {ratio_m:.2f} (target <= 1.50)")
print(f"varnel memory above baseline: {growth:.2f} MiB (target < 8.00)")
ok = ratio_m <= 1.5 and growth < 8
print("targets met" if ok else "TARGETS MISSED")
sys.exit(0 if ok else 1)
PY
