#!/usr/bin/env bash
# Builds everything for 64-bit Windows with mingw-w64 and puts it into
# dist/windows/ and dist/orvex-windows-x86_64.zip: Orvex_App.dll,
# VarnelNative.dll (libcrypto inside, its legacy provider built in), their
# import libraries and .def file, the headers, the .NET class library
# Varnel.dll, the example core host and OpenSSL's license.
#
#   bash tools/build-windows.sh
#
# Installs what it lacks (tools/deps/windows.txt and the build list), builds
# OpenSSL from Debian's source package once (kept in the build tree), then
# the project into build-windows/ (ORVEX_WINDOWS_BUILD_DIR). With
# ORVEX_LINUX_BUILD_DIR set to a Linux build tree, the Windows suite can
# compare its files with that build's (tools/run-tests.sh does so).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/tools/install-deps.sh" build windows
build="${ORVEX_WINDOWS_BUILD_DIR:-$root/build-windows}"
dist="${ORVEX_WINDOWS_DIST_DIR:-$root/dist/windows}"
jobs="$(nproc)"

bash "$root/tools/windows/openssl.sh" "$build/openssl"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DORVEX_OPENSSL_ROOT="$build/openssl/prefix" \
  -DORVEX_LINUX_BUILD_DIR="${ORVEX_LINUX_BUILD_DIR:-}" >/dev/null
cmake --build "$build" -j "$jobs"

rm -rf "$dist"
mkdir -p "$dist/bin" "$dist/lib" "$dist/include" "$dist/dotnet" "$dist/licenses"
cp "$build/Application/Orvex_App.dll" "$build/decryptor/VarnelNative.dll" "$dist/bin/"
for exe in "$build/examples/orvex_core_mux.exe" "$build/tools/orvex-mp4.exe" "$build/decryptor/varnel-decrypt.exe"; do
  if [ -f "$exe" ]; then cp "$exe" "$dist/bin/"; fi
done
cp "$build/Application/libOrvex_App.dll.a" "$build/decryptor/libVarnelNative.dll.a" \
   "$root/Application/Orvex_App.def" "$dist/lib/"
cp "$root/include/orvex_app.h" "$root/decryptor/varnel.h" "$root/muxer/orvex_muxer.h" "$dist/include/"
if [ -f "$build/bindings/Varnel.dll" ]; then cp "$build/bindings/Varnel.dll" "$dist/dotnet/"; fi
if [ -f "$build/bindings/OrvexApp.dll" ]; then cp "$build/bindings/OrvexApp.dll" "$dist/dotnet/"; fi
cp "$build/openssl/prefix/LICENSE.txt" "$dist/licenses/OpenSSL-LICENSE.txt"
cp "$build/openssl/prefix/.built" "$dist/licenses/OpenSSL-VERSION.txt"
(cd "$dist/.." && rm -f orvex-windows-x86_64.zip && zip -qr orvex-windows-x86_64.zip "$(basename "$dist")")
echo "build-windows.sh: $dist and $(dirname "$dist")/orvex-windows-x86_64.zip"
