#!/usr/bin/env bash
# OrvexApp.dll under mono: the check program muxes the bundled sample through
# Create_MP4; ffprobe then reads what it wrote.
#
# usage: dotnet_test.sh CHECK_EXE DLL_DIR NATIVE_LIB_DIR SOURCE_DIR WORK_DIR
set -euo pipefail
exe="$1" dll_dir="$2" lib_dir="$3" src="$4" work="$5"
rm -rf "$work"
mkdir -p "$work"
sample="$src/examples/sample"
read -r w h fps < <(ffprobe -v error -select_streams v:0 -show_entries stream=width,height,r_frame_rate \
  -of csv=p=0 "$sample/sample.h264" | tr ',/' '  ' | awk '{print $1, $2, int($3 / ($4 ? $4 : 1) + 0.5)}')
rate=$(ffprobe -v error -select_streams a:0 -show_entries stream=sample_rate -of csv=p=0 "$sample/sample.aac")
frames=$(ffprobe -v error -count_packets -select_streams a:0 -show_entries stream=nb_read_packets -of csv=p=0 \
  "$sample/sample.aac")
# The assembly and its dllmap beside the program, the native library on the loader path.
cp "$exe" "$dll_dir/OrvexApp.dll" "$dll_dir/OrvexApp.dll.config" "$work/"
LD_LIBRARY_PATH="$lib_dir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" \
  mono "$work/$(basename "$exe")" "$sample/sample.h264" "$w" "$h" "$fps" "$sample/sample.aac" "$rate" "$frames" \
  "$work" >"$work/mono.log" 2>&1 || { cat "$work/mono.log"; exit 1; }
streams=$(ffprobe -v error -show_entries stream=codec_name -of csv=p=0 "$work/dotnet both.mp4" | paste -sd, -)
[ "$streams" = "h264,aac" ] || { echo "FAIL: dotnet both.mp4 holds '$streams'"; exit 1; }
streams=$(ffprobe -v error -show_entries stream=codec_name -of csv=p=0 "$work/dotnet-audio.mp4" | paste -sd, -)
[ "$streams" = "aac" ] || { echo "FAIL: dotnet-audio.mp4 holds '$streams'"; exit 1; }
grep "OrvexAppCheck" "$work/mono.log"
