#!/usr/bin/env bash
# Makes the small streams the orvex-mp4 tests read, into the directory $1.
# Each *.packets file holds ffprobe's packet count of the stream beside it.
set -euo pipefail
out="$1"
mkdir -p "$out"
cd "$out"
ff=(ffmpeg -nostdin -hide_banner -loglevel error -y)

# testsrc2 rounds odd sizes down to even ones, hence the scale filter.
h264() { # name WxH rate frames extra-args...
  local name="$1" w="${2%x*}" h="${2#*x}" rate="$3" frames="$4"
  shift 4
  "${ff[@]}" -f lavfi -i "testsrc2=size=$((w + w % 2))x$((h + h % 2)):rate=$rate" -vf "scale=$w:$h" \
    -frames:v "$frames" -c:v libx264 -preset ultrafast "$@" -f h264 "$name.h264"
}
h264 high_320x240_25 320x240 25 10 -profile:v high -preset medium
h264 main_1918x1078_2997 1918x1078 30000/1001 3 -profile:v main -preset veryfast
h264 base_1280x720_30 1280x720 30 3 -profile:v baseline
h264 yuv444_321x241_24 321x241 24 3 -pix_fmt yuv444p
h264 interlaced_1920x1080_25 1920x1080 25 3 -flags +ildct+ilme -x264-params tff=1
h264 aud_640x360_60 640x360 60 3 -x264-params aud=1

# H.265: a size that is no multiple of the coding block (a conformance
# window), Main 10, timing in the VUI and the VPS.
h265() { # name WxH rate frames extra-args...
  local name="$1" w="${2%x*}" h="${2#*x}" rate="$3" frames="$4"
  shift 4
  "${ff[@]}" -f lavfi -i "testsrc2=size=$((w + w % 2))x$((h + h % 2)):rate=$rate" -vf "scale=$w:$h" \
    -frames:v "$frames" -c:v libx265 -preset ultrafast "$@" -f hevc "$name.h265"
}
h265 main_1918x1078_2997 1918x1078 30000/1001 2 -x265-params log-level=error
h265 main10_320x240_25 320x240 25 3 -pix_fmt yuv420p10le -x265-params log-level=error:aud=1

"${ff[@]}" -f lavfi -i testsrc2=size=334x188:rate=25 -vf scale=333:187 -frames:v 3 -c:v mjpeg -pix_fmt yuvj420p -f mjpeg mjpeg_333x187.mjpeg

aac() { # name rate channels
  "${ff[@]}" -f lavfi -i "sine=frequency=440:sample_rate=$2:duration=1.3" -ac "$3" -c:a aac -b:a 64k -f adts "$1.aac"
  ffprobe -v error -count_packets -select_streams a:0 -show_entries stream=nb_read_packets -of csv=p=0 "$1.aac" \
    >"$1.packets"
}
aac aac_44100_stereo 44100 2
aac aac_8000_mono 8000 1
aac aac_48000_stereo 48000 2

"${ff[@]}" -f lavfi -i "sine=frequency=440:sample_rate=8000" -t 0.3125 -c:a pcm_mulaw -f mulaw ulaw_2500.ulaw
touch media.done
