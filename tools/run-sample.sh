#!/usr/bin/env bash
# The main job: installs what is missing for it, builds orvex-mp4 and muxes
# the bundled sample (examples/sample/) into out/sample.mp4 (replacing the
# one of an earlier run).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
# Only what the sample needs; tools/run-tests.sh installs the rest.
bash tools/install-deps.sh sample
build="${ORVEX_BUILD_DIR:-build}"
cmake -S . -B "$build" -G Ninja -DORVEX_BUILD_TESTS=OFF
cmake --build "$build" --target orvex-mp4
mkdir -p out
"$build/tools/orvex-mp4" -y --video examples/sample/sample.h264 --audio examples/sample/sample.aac \
  -o out/sample.mp4
echo
echo "MP4 written: $root/out/sample.mp4"
if command -v ffprobe >/dev/null 2>&1; then
  ffprobe -v error -hide_banner -show_entries stream=codec_type,codec_name,width,height,avg_frame_rate,sample_rate,channels,duration \
    -of compact=p=0:nk=0 out/sample.mp4 | paste -sd ';' - | sed 's/;/ ; /g'
fi
