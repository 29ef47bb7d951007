#!/usr/bin/env bash
# Makes the seed corpora fuzz/corpus/<target>/ from short real streams made
# with ffmpeg (a few KB each). Run it again only to refresh the seeds; the
# outputs are committed.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
ff=(ffmpeg -hide_banner -loglevel error -y)

"${ff[@]}" -f lavfi -i testsrc=size=64x48:rate=10 -frames:v 4 -c:v libx264 -profile:v baseline \
  -x264-params keyint=2:bframes=0 -pix_fmt yuv420p -f h264 "$tmp/base.h264"
"${ff[@]}" -f lavfi -i testsrc=size=64x48:rate=10 -frames:v 3 -c:v libx264 -profile:v main \
  -x264-params keyint=2 -pix_fmt yuv420p -f h264 "$tmp/main.h264"
"${ff[@]}" -f lavfi -i testsrc=size=32x24:rate=10 -frames:v 2 -c:v mjpeg -q:v 20 -pix_fmt yuvj420p \
  -f mjpeg "$tmp/v.mjpeg"
"${ff[@]}" -f lavfi -i testsrc=size=32x24:rate=10 -frames:v 3 -c:v mpeg4 -g 2 -f m4v "$tmp/v.m4v"
"${ff[@]}" -f lavfi -i sine=frequency=440:sample_rate=8000 -t 0.4 -c:a aac -b:a 16k -f adts "$tmp/a.aac"
"${ff[@]}" -f lavfi -i sine=frequency=440:sample_rate=8000 -t 0.05 -c:a pcm_mulaw -f mulaw "$tmp/a.ulaw"
"${ff[@]}" -f lavfi -i sine=frequency=440:sample_rate=8000 -t 0.05 -c:a pcm_alaw -f alaw "$tmp/a.alaw"

printf 'The plaintext of a seed: a short real file for the decryptor.\n%.0s' 1 2 3 > "$tmp/plain.txt"
openssl enc -aes-128-cbc -md md5 -nosalt -pass pass:secret -in "$tmp/plain.txt" -out "$tmp/c128"
openssl enc -aes-256-cbc -md md5 -nosalt -pass pass:secret -in "$tmp/plain.txt" -out "$tmp/c256"
openssl enc -rc2-64-cbc -md md5 -nosalt -pass pass:secret -provider legacy -provider default \
  -in "$tmp/plain.txt" -out "$tmp/c64" 2>/dev/null || : > "$tmp/c64"

# Picture order: reordered streams (B-pyramid, plain B-frames, MBAFF) behind
# the option byte (bit 0: uneven durations).
"${ff[@]}" -f lavfi -i testsrc=size=64x48:rate=10 -frames:v 10 -c:v libx264 -profile:v high \
  -x264-params keyint=5:bframes=3:b-pyramid=normal -pix_fmt yuv420p -f h264 "$tmp/po-pyramid.h264"
"${ff[@]}" -f lavfi -i testsrc=size=64x48:rate=10 -frames:v 8 -c:v libx264 -profile:v main \
  -x264-params keyint=4:bframes=2:b-pyramid=none -pix_fmt yuv420p -f h264 "$tmp/po-plain.h264"
"${ff[@]}" -f lavfi -i testsrc=size=64x64:rate=10 -frames:v 6 -c:v libx264 -profile:v high \
  -x264-params keyint=3:bframes=2:interlaced=1 -pix_fmt yuv420p -f h264 "$tmp/po-mbaff.h264"
mkdir -p "$here/corpus/picture_order"
for s in pyramid plain mbaff; do
  { printf '\x00'; cat "$tmp/po-$s.h264"; } > "$here/corpus/picture_order/$s"
  { printf '\x01'; cat "$tmp/po-$s.h264"; } > "$here/corpus/picture_order/$s-uneven"
done
# HEVC (option bit 1): libx265 with a B-pyramid, and an open GOP whose CRA
# pictures have RASL pictures; the core and probe seeds take the first one.
x265=(-c:v libx265 -x265-params)
"${ff[@]}" -f lavfi -i testsrc=size=64x64:rate=10 -frames:v 8 "${x265[@]}" \
  keyint=4:bframes=3:b-pyramid=1:log-level=error -f hevc "$tmp/hevc.265"
"${ff[@]}" -f lavfi -i testsrc=size=64x64:rate=10 -frames:v 12 "${x265[@]}" \
  keyint=4:min-keyint=4:scenecut=0:bframes=2:open-gop=1:log-level=error -f hevc "$tmp/po-hevc-opengop.265"
cp "$tmp/hevc.265" "$tmp/po-hevc-pyramid.265"
for s in pyramid opengop; do
  { printf '\x02'; cat "$tmp/po-hevc-$s.265"; } > "$here/corpus/picture_order/hevc-$s"
  { printf '\x03'; cat "$tmp/po-hevc-$s.265"; } > "$here/corpus/picture_order/hevc-$s-uneven"
done

python3 "$here/seeds.py" "$tmp" "$here/corpus"
