#!/usr/bin/env bash
# Installs the build into a fresh prefix and builds a host against it, once
# through find_package(Orvex) and once through pkg-config; both hosts mux the
# bundled sample through Create_MP4 and decrypt an `openssl enc` file
# through Varnel. Hosts, installed programs and the assemblies under mono all
# run without LD_LIBRARY_PATH.
#
# usage: packaging_test.sh BUILD_DIR SOURCE_DIR WORK_DIR
set -euo pipefail
build="$1" src="$2" work="$3"
rm -rf "$work"
mkdir -p "$work"
prefix="$work/prefix"
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >"$work/install.log"

for f in lib/libOrvex_App.so lib/libVarnel.so lib/liborvex_muxer.a bin/orvex-mp4 bin/varnel-decrypt \
         include/orvex/orvex_app.h include/orvex/orvex_muxer.h include/orvex/varnel.h \
         include/orvex/codec/startcode.h include/orvex/codec/annexb_coding.h include/orvex/codec/adts.h \
         include/orvex/codec/jpeg.h include/orvex/codec/sps.h include/orvex/codec/hevc.h \
         include/orvex/codec/picture_order.h include/orvex/codec/hevc_picture_order.h \
         include/orvex/codec/frame_timing.h \
         lib/cmake/Orvex/OrvexConfig.cmake lib/cmake/Orvex/OrvexConfigVersion.cmake \
         lib/pkgconfig/orvex-app.pc lib/pkgconfig/orvex-muxer.pc lib/pkgconfig/varnel.pc; do
  [ -e "$prefix/$f" ] || fail "cmake --install left out $f"
done
# The .NET assemblies, where the build made them.
for dll in Varnel.dll OrvexApp.dll; do
  if [ -e "$build/bindings/$dll" ]; then
    [ -e "$prefix/lib/orvex/dotnet/$dll" ] && [ -e "$prefix/lib/orvex/dotnet/$dll.config" ] \
      || fail "cmake --install left out $dll or its dllmap"
  fi
done
# Nothing of the installed tree may point back into the build or source tree.
if grep -rlF -e "$build" -e "$src" "$prefix/lib/cmake" "$prefix/lib/pkgconfig" >/dev/null; then
  fail "package files name the build or source tree: $(grep -rlF -e "$build" -e "$src" "$prefix/lib/cmake" "$prefix/lib/pkgconfig")"
fi

sample="$src/examples/sample"
read -r w h fps < <(ffprobe -v error -select_streams v:0 -show_entries stream=width,height,r_frame_rate \
  -of csv=p=0 "$sample/sample.h264" | tr ',/' '  ' | awk '{print $1, $2, int($3 / ($4 ? $4 : 1) + 0.5)}')
rate=$(ffprobe -v error -select_streams a:0 -show_entries stream=sample_rate -of csv=p=0 "$sample/sample.aac")
aac_frames=$(ffprobe -v error -count_packets -select_streams a:0 -show_entries stream=nb_read_packets -of csv=p=0 \
  "$sample/sample.aac")

# The encrypted file: 32-byte password header (each byte + 0x2A), then
# AES-256-CBC as `openssl enc -md md5 -nosalt` keys it.
password="host-package-pw"
head -c 50000 /dev/urandom >"$work/plain.bin"
python3 -c 'import sys; pw=sys.argv[1].encode(); sys.stdout.buffer.write(bytes((b + 42) & 255 for b in pw.ljust(32, b"\0")))' \
  "$password" >"$work/secret.enc"
openssl enc -aes-256-cbc -md md5 -nosalt -pass "pass:$password" -in "$work/plain.bin" >>"$work/secret.enc"

unset LD_LIBRARY_PATH
check_host() { # name host-binary
  local name="$1" bin="$2" out="$work/$1.mp4"
  (cd "$work" && "$bin" "$sample/sample.h264" "$w" "$h" "$fps" "$sample/sample.aac" "$rate" "$aac_frames" "$out" \
     secret.enc "$password" "$name.plain" >"$name.log" 2>&1) || { cat "$work/$name.log"; fail "$name host failed"; }
  cmp -s "$work/plain.bin" "$work/$name.plain" || fail "$name host: decrypted file differs from the plaintext"
  local streams
  streams=$(ffprobe -v error -show_entries stream=codec_name -of csv=p=0 "$out" | paste -sd, -)
  [ "$streams" = "h264,aac" ] || fail "$name host: $out holds streams '$streams', expected h264,aac"
  echo "$name host: mp4 with $streams, decryption equal"
}

# The core host is the example host's source, copied out of the tree so that
# nothing but the installed headers can be found for it.
mkdir -p "$work/core-host-src"
cp "$src/examples/orvex_core_mux.cpp" "$work/core-host-src/"
core_src="$work/core-host-src/orvex_core_mux.cpp"
# Its files from the installed tree give the packets of the in-tree build's.
check_core_host() { # name host-binary
  local name="$1" bin="$2" out="$work/$1.mp4" ref="$work/core-host-ref.mp4"
  for b in "$bin" "$build/examples/orvex_core_mux"; do
    "$b" --h264 "$sample/sample.h264" --aac "$sample/sample.aac" --hint --interleave \
      -o "$([ "$b" = "$bin" ] && echo "$out" || echo "$ref")" >"$work/$name.log" 2>&1 \
      || { cat "$work/$name.log"; fail "$name core host failed"; }
  done
  local packets="-show_entries packet=stream_index,pts,dts,size,flags -of csv=p=0"
  # shellcheck disable=SC2086
  cmp -s <(ffprobe -v error $packets "$out") <(ffprobe -v error $packets "$ref") \
    || fail "$name core host: packets differ from the in-tree example host's"
  echo "$name core host: the example host's packets"
}

# find_package(Orvex)
cmake -S "$src/tests/packaging/host" -B "$work/host-cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  -DORVEX_CORE_HOST_SOURCE="$core_src" \
  >"$work/host-cmake.log" 2>&1 || { cat "$work/host-cmake.log"; fail "find_package(Orvex) host does not configure"; }
cmake --build "$work/host-cmake" >>"$work/host-cmake.log" 2>&1 || { cat "$work/host-cmake.log"; fail "find_package(Orvex) host does not build"; }
check_host cmake "$work/host-cmake/host"
check_core_host cmake "$work/host-cmake/core_host"
# Installed itself, the host still finds the libraries.
cmake --install "$work/host-cmake" --prefix "$work/host-installed" >>"$work/host-cmake.log" 2>&1 \
  || { cat "$work/host-cmake.log"; fail "find_package(Orvex) host does not install"; }
check_host cmake-installed "$work/host-installed/bin/host"

# pkg-config
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
for pc in orvex-app orvex-muxer varnel; do
  [ "$(pkg-config --modversion "$pc")" = "$(sed -n 's/^Version: //p' "$prefix/lib/pkgconfig/$pc.pc")" ] || fail "pkg-config $pc"
done
# shellcheck disable=SC2046
cc -Wall -Wextra -Werror -o "$work/host-pc" "$src/tests/packaging/host/host.c" \
  $(pkg-config --cflags --libs orvex-app varnel orvex-muxer) || fail "pkg-config host does not build"
check_host pkgconfig "$work/host-pc"
# shellcheck disable=SC2046
c++ -std=c++20 -Wall -Wextra -Werror -o "$work/core-host-pc" "$core_src" $(pkg-config --cflags --libs orvex-muxer) \
  || fail "pkg-config core host does not build"
check_core_host pkgconfig "$work/core-host-pc"

# The installed programs find their libraries in the installed tree.
for prog in orvex-mp4 varnel-decrypt; do
  runpath=$(readelf -d "$prefix/bin/$prog" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
  [ "$runpath" = '$ORIGIN/../lib' ] || fail "installed $prog: RUNPATH '$runpath', expected \$ORIGIN/../lib"
done
"$prefix/bin/orvex-mp4" --video "$sample/sample.h264" --audio "$sample/sample.aac" -o "$work/cli.mp4" \
  >"$work/cli.log" 2>&1 || { cat "$work/cli.log"; fail "installed orvex-mp4 failed"; }
printf %s "$password" >"$work/password.txt"
"$prefix/bin/varnel-decrypt" "$work/secret.enc" "$work/cli.plain" --type 256 --password-file "$work/password.txt" \
  >"$work/cli.log" 2>&1 \
  || { cat "$work/cli.log"; fail "installed varnel-decrypt failed"; }
cmp -s "$work/plain.bin" "$work/cli.plain" || fail "installed varnel-decrypt: output differs from the plaintext"

# The assemblies under mono, used where they are installed.
check_exe="$build/tests/packaging/OrvexAppCheck.exe"
if command -v mono >/dev/null && [ -e "$check_exe" ]; then
  mkdir -p "$work/mono"
  cp "$check_exe" "$work/mono/"
  (cd "$work/mono" && MONO_PATH="$prefix/lib/orvex/dotnet" mono OrvexAppCheck.exe "$sample/sample.h264" "$w" "$h" \
     "$fps" "$sample/sample.aac" "$rate" "$aac_frames" "$work/mono" >mono.log 2>&1) \
    || { cat "$work/mono/mono.log"; fail "OrvexAppCheck.exe with the installed OrvexApp.dll failed"; }
  streams=$(ffprobe -v error -show_entries stream=codec_name -of csv=p=0 "$work/mono/dotnet both.mp4" | paste -sd, -)
  [ "$streams" = "h264,aac" ] || fail "mono: 'dotnet both.mp4' holds '$streams'"
  echo "mono: installed OrvexApp.dll runs"
fi
echo "packaging: installed tree builds and runs hosts"
