#!/usr/bin/env bash
# Makes the bundled sample: about 3 s of H.264 (libx264, 320x240, 25 fps,
# High profile) and AAC-LC in ADTS frames (44100 Hz stereo), into
# examples/sample/. Run once; the files are committed.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="$root/examples/sample"
mkdir -p "$out"
ff=(ffmpeg -nostdin -hide_banner -loglevel error -y)

"${ff[@]}" -f lavfi -i "testsrc2=size=320x240:rate=25" -t 3 \
  -c:v libx264 -profile:v high -pix_fmt yuv420p -preset medium -crf 26 -threads 1 \
  -f h264 "$out/sample.h264"
"${ff[@]}" -f lavfi -i "sine=frequency=440:sample_rate=44100:duration=3" \
  -f lavfi -i "sine=frequency=660:sample_rate=44100:duration=3" \
  -filter_complex "[0:a][1:a]amerge=inputs=2[a]" -map "[a]" \
  -c:a aac -b:a 64k -f adts "$out/sample.aac"
ls -l "$out"/sample.h264 "$out"/sample.aac
