#!/usr/bin/env bash
# Builds a static libcrypto for 64-bit Windows from Debian's own openssl
# source package: `apt-get source` through a deb-src copy of this machine's
# Debian entries, kept in a private apt state directory (the machine's apt
# configuration and package lists stay as they were), then OpenSSL's own
# Configure for mingw64 with no shared libraries and no loadable modules, so
# the legacy provider (RC2) is built into libcrypto.
#
#   openssl.sh CACHE_DIR      # prints nothing but progress; the result is
#                             # CACHE_DIR/prefix/{include,lib/libcrypto.a,LICENSE.txt}
#
# A finished build is kept: a second run with the stamp in place does nothing.
# ORVEX_OPENSSL_JOBS sets the make jobs (default: the cores).
set -euo pipefail
cache="${1:?usage: openssl.sh CACHE_DIR}"
mkdir -p "$cache"
cache="$(cd "$cache" && pwd)"
prefix="$cache/prefix"
stamp="$prefix/.built"
if [ -f "$stamp" ] && [ -f "$prefix/lib/libcrypto.a" ]; then
  exit 0
fi
jobs="${ORVEX_OPENSSL_JOBS:-$(nproc)}"
cross=x86_64-w64-mingw32-

work="$cache/work"
rm -rf "$work" "$prefix"
mkdir -p "$work/apt/sources.list.d" "$work/apt/lists/partial" "$work/apt/cache/archives/partial" "$work/src"

# deb-src twins of the machine's Debian entries (deb822 stanzas and one-line
# entries alike) for this release's suites, main component.
codename="$(. /etc/os-release && echo "${VERSION_CODENAME:?}")"
python3 - "$codename" "$work/apt/sources.list.d/debian-src.sources" <<'PY'
import glob, re, sys
codename, out = sys.argv[1], sys.argv[2]
suites_ok = {codename, codename + "-updates", codename + "-security"}
stanzas = []
for path in sorted(glob.glob("/etc/apt/sources.list.d/*.sources")):
    for block in re.split(r"\n\s*\n", open(path).read()):
        fields, key = {}, None
        for line in block.splitlines():
            if not line.strip() or line.lstrip().startswith("#"):
                continue
            if line[0] in " \t" and key:
                fields[key] += "\n" + line
                continue
            key, _, value = line.partition(":")
            key = key.strip()
            fields[key] = value.strip()
        if "deb" not in fields.get("Types", "").split() or fields.get("Enabled", "yes") == "no":
            continue
        suites = [s for s in fields.get("Suites", "").split() if s in suites_ok]
        if not suites or "main" not in fields.get("Components", "").split():
            continue
        entry = {"Types": "deb-src", "URIs": fields["URIs"], "Suites": " ".join(suites), "Components": "main"}
        if "Signed-By" in fields:
            entry["Signed-By"] = fields["Signed-By"]
        stanzas.append(entry)
for path in ["/etc/apt/sources.list"] + sorted(glob.glob("/etc/apt/sources.list.d/*.list")):
    try:
        lines = open(path).read().splitlines()
    except OSError:
        continue
    for line in lines:
        m = re.match(r"^\s*deb\s+(\[[^\]]*\]\s+)?(\S+)\s+(\S+)\s+(.*)$", line)
        if not m or m.group(3) not in suites_ok or "main" not in m.group(4).split():
            continue
        entry = {"Types": "deb-src", "URIs": m.group(2), "Suites": m.group(3), "Components": "main"}
        opts = m.group(1) or ""
        sb = re.search(r"signed-by=(\S+?)\]?(\s|$)", opts)
        if sb:
            entry["Signed-By"] = sb.group(1)
        stanzas.append(entry)
if not stanzas:
    sys.exit("openssl.sh: no Debian entry for %s in /etc/apt to take the source package from" % codename)
with open(out, "w") as f:
    f.write("\n\n".join("\n".join("%s: %s" % kv for kv in s.items()) for s in stanzas) + "\n")
PY

apt_opts=(-o Dir::Etc::SourceList=/dev/null
          -o Dir::Etc::SourceParts="$work/apt/sources.list.d"
          -o Dir::State::Lists="$work/apt/lists"
          -o Dir::Cache="$work/apt/cache"
          -o Debug::NoLocking=1
          -o APT::Sandbox::User=root
          -o Acquire::Languages=none)
echo "openssl.sh: fetching Debian's openssl source package"
apt-get "${apt_opts[@]}" -qq update
(cd "$work/src" && apt-get "${apt_opts[@]}" -qq source openssl >/dev/null 2>"$work/source.log") \
  || { cat "$work/source.log" >&2; exit 1; }
srcdir="$(find "$work/src" -mindepth 1 -maxdepth 1 -type d -name 'openssl-*' | head -n 1)"
[ -n "$srcdir" ] || { echo "openssl.sh: the source package did not unpack" >&2; exit 1; }
version="$(cd "$work/src" && ls openssl_*.dsc | sed 's/^openssl_//; s/\.dsc$//')"

echo "openssl.sh: building OpenSSL $version for mingw64 (static, legacy provider built in, -j$jobs)"
start=$(date +%s)
(
  cd "$srcdir"
  # no-module: no loadable provider modules, so the legacy provider links
  # into libcrypto; no-shared: a static library that goes into our DLL.
  perl Configure mingw64 --cross-compile-prefix="$cross" --prefix="$prefix" --libdir=lib \
    no-shared no-module no-tests no-ui-console \
    >"$work/configure.log" 2>&1 || { cat "$work/configure.log" >&2; exit 1; }
  # libcrypto alone: our DLL needs no TLS.
  make -j"$jobs" build_generated >"$work/make.log" 2>&1 &&
    make -j"$jobs" libcrypto.a >>"$work/make.log" 2>&1 || { tail -50 "$work/make.log" >&2; exit 1; }
)
mkdir -p "$prefix/lib" "$prefix/include"
cp "$srcdir/libcrypto.a" "$prefix/lib/"
cp -r "$srcdir/include/openssl" "$prefix/include/"
rm -f "$prefix/include/openssl/"*.in
cp "$srcdir/LICENSE.txt" "$prefix/LICENSE.txt"
echo "$version" >"$stamp"
rm -rf "$work"
echo "openssl.sh: OpenSSL $version built in $(( $(date +%s) - start )) s"
