#!/usr/bin/env python3
"""orvex-mp4 end to end: streams made by ffmpeg in, the MP4 judged by ffprobe
and by decoding it against the raw input.

usage: test_cli_e2e.py ORVEX_MP4 WORKDIR
"""
import json
import os
import shutil
import subprocess
import sys

TOOL, WORK = sys.argv[1], sys.argv[2]
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", *args], check=True)


def run_tool(*args):
    return subprocess.run([TOOL, *args], capture_output=True, text=True, cwd=WORK, timeout=120)


def probe(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-count_packets", "-show_streams", "-show_format",
                          "-of", "json", path], capture_output=True, text=True, check=True).stdout
    return json.loads(out)


def stream(info, kind):
    found = [s for s in info["streams"] if s["codec_type"] == kind]
    return found[0] if len(found) == 1 else None


def framemd5(path, stream_spec):
    out = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-map", "0:" + stream_spec,
                          "-fps_mode", "passthrough", "-f", "framemd5", "-"],
                         capture_output=True, text=True, check=True).stdout
    # Only the hashes: time stamps differ between a raw stream and an MP4.
    return [line.split(",")[-1].strip() for line in out.splitlines() if line and not line.startswith("#")]


def rate(text):
    num, _, den = text.partition("/")
    return float(num) / float(den or 1) if float(den or 1) else 0.0


shutil.rmtree(WORK, ignore_errors=True)
os.makedirs(WORK)
os.chdir(WORK)


def src(size, fps, seconds):
    w, h = (int(v) for v in size.split("x"))
    # testsrc2 rounds odd sizes down, hence the scale filter.
    return ["-f", "lavfi", "-i", f"testsrc2=size={w + w % 2}x{h + h % 2}:rate={fps}",
            "-vf", f"scale={w}:{h}", "-t", str(seconds)]


ffmpeg(*src("320x240", 25, 2), "-c:v", "libx264", "-preset", "veryfast", "-f", "h264", "in.h264")
ffmpeg("-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=2", "-ac", "2",
       "-c:a", "aac", "-b:a", "96k", "-f", "adts", "in.aac")
ffmpeg(*src("1918x1078", "30000/1001", 1), "-c:v", "libx264", "-preset", "ultrafast", "-f", "h264", "odd.h264")
ffmpeg(*src("333x187", 25, 1), "-c:v", "mjpeg", "-pix_fmt", "yuvj420p", "-f", "mjpeg", "in.mjpeg")
ffmpeg("-f", "lavfi", "-i", "sine=frequency=440:sample_rate=8000:duration=1", "-c:a", "pcm_mulaw",
       "-f", "mulaw", "in.ulaw")

# --help and usage errors.
r = run_tool("--help")
check(r.returncode == 0 and "--video FILE" in r.stdout, "--help exits 0 with the usage on stdout")
for args, needle in [(["--bogus"], "unknown option --bogus"), (["--width"], "--width needs a value"),
                     (["--video", "in.h264"], "-o OUT.mp4 is missing")]:
    r = run_tool(*args)
    check(r.returncode == 1 and needle in r.stderr, f"{args}: exit 1 and '{needle}' (got {r.returncode}: {r.stderr!r})")

# The common case: only the files.
r = run_tool("--video", "in.h264", "--audio", "in.aac", "-o", "out.mp4")
check(r.returncode == 0, f"common case exits 0 (got {r.returncode}; {r.stderr}{r.stdout[-2000:]})")
if r.returncode == 0:
    info = probe("out.mp4")
    v, a = stream(info, "video"), stream(info, "audio")
    check(v and v["codec_name"] == "h264" and (v["width"], v["height"]) == (320, 240), f"video stream {v}")
    check(v and abs(rate(v["avg_frame_rate"]) - 25) < 0.01, f"25 fps ({v and v['avg_frame_rate']})")
    check(v and int(v["nb_read_packets"]) == 50, f"50 video samples ({v and v['nb_read_packets']})")
    check(a and a["codec_name"] == "aac" and int(a["sample_rate"]) == 44100 and int(a["channels"]) == 2,
          f"audio stream {a}")
    raw_audio = int(probe("in.aac")["streams"][0]["nb_read_packets"])
    check(a and int(a["nb_read_packets"]) == raw_audio, f"{raw_audio} audio samples ({a and a['nb_read_packets']})")
    check(framemd5("out.mp4", "v:0") == framemd5("in.h264", "v:0"), "video decodes to the raw input's pictures")
    check(framemd5("out.mp4", "a:0") == framemd5("in.aac", "a:0"), "audio decodes to the raw input's samples")

# Odd size and 29.97 fps, both read from the SPS; video only.
r = run_tool("--video", "odd.h264", "-o", "odd.mp4")
check(r.returncode == 0, f"1918x1078 at 29.97 exits 0 (got {r.returncode}; {r.stderr})")
if r.returncode == 0:
    v = stream(probe("odd.mp4"), "video")
    check(v and (v["width"], v["height"]) == (1918, 1078), f"1918x1078 ({v and (v['width'], v['height'])})")
    check(v and abs(rate(v["avg_frame_rate"]) - 29.97) < 0.02, f"29.97 fps ({v and v['avg_frame_rate']})")

# Motion JPEG: size from the frame header, rate from --fps.
r = run_tool("--video", "in.mjpeg", "--fps", "25", "-o", "mjpeg.mp4")
check(r.returncode == 0, f"MJPEG exits 0 (got {r.returncode}; {r.stderr})")
if r.returncode == 0:
    v = stream(probe("mjpeg.mp4"), "video")
    check(v and v["codec_name"] == "mjpeg" and (v["width"], v["height"]) == (333, 187), f"MJPEG stream {v}")
    check(v and int(v["nb_read_packets"]) == 25, f"25 JPEG samples ({v and v['nb_read_packets']})")

# Motion JPEG from a camera that puts an EXIF thumbnail (a JPEG picture of
# its own) into each picture's APP1 segment: one sample per picture, which
# decodes as the raw stream does, at the main picture's size.
ffmpeg(*src("64x48", 25, 0.04), "-c:v", "mjpeg", "-pix_fmt", "yuvj420p", "-f", "mjpeg", "thumb.jpg")
with open("in.mjpeg", "rb") as f:
    pictures = [b"\xff\xd8" + p for p in f.read().split(b"\xff\xd8")[1:]]
with open("thumb.jpg", "rb") as f:
    exif = b"Exif\x00\x00" + f.read()
app1 = b"\xff\xe1" + (len(exif) + 2).to_bytes(2, "big") + exif
with open("exif.mjpeg", "wb") as f:
    f.write(b"".join(p[:2] + app1 + p[2:] for p in pictures))
r = run_tool("--video", "exif.mjpeg", "--fps", "25", "-o", "exif.mp4")
check(r.returncode == 0, f"MJPEG with thumbnails exits 0 (got {r.returncode}; {r.stderr})")
if r.returncode == 0:
    v = stream(probe("exif.mp4"), "video")
    check(v and (v["width"], v["height"]) == (333, 187) and int(v["nb_read_packets"]) == len(pictures),
          f"MJPEG with thumbnails: {len(pictures)} samples of 333x187 ({v})")
    check(framemd5("exif.mp4", "v:0") == framemd5("exif.mjpeg", "v:0"),
          "MJPEG with thumbnails decodes to the raw stream's pictures")

# G.711 audio only.
r = run_tool("--audio", "in.ulaw", "--audio-format", "ULAW", "--sample-rate", "8000", "-o", "ulaw.mp4")
check(r.returncode == 0, f"G.711 exits 0 (got {r.returncode}; {r.stderr})")
if r.returncode == 0:
    a = stream(probe("ulaw.mp4"), "audio")
    check(a and a["codec_name"] == "pcm_mulaw" and int(a["sample_rate"]) == 8000, f"G.711 stream {a}")

# 200 bytes in front of the first start code, which Create_MP4 skips: the
# format, size and rate are found behind them too, and the file is the one
# the format given by hand makes.
with open("in.h264", "rb") as f:
    raw = f.read()
with open("junk.h264", "wb") as f:
    f.write(bytes(range(1, 201)) + raw)
r = run_tool("--video", "junk.h264", "-o", "junk.mp4")
check(r.returncode == 0, f"junk in front: exits 0 (got {r.returncode}; {r.stderr})")
r2 = run_tool("--video", "junk.h264", "--video-format", "H264", "--fps", "25", "-o", "junk_given.mp4")
if r.returncode == 0 and r2.returncode == 0:
    v = stream(probe("junk.mp4"), "video")
    check(v and v["codec_name"] == "h264" and (v["width"], v["height"]) == (320, 240), f"junk in front: {v}")
    check(framemd5("junk.mp4", "v:0") == framemd5("in.h264", "v:0"), "junk in front: decodes to the raw pictures")
    # The two files differ only in their creation times, which the same second mostly shares.
    check(os.path.getsize("junk.mp4") == os.path.getsize("junk_given.mp4"), "junk in front: same file as given")

# Values neither given nor found: exit 1 before any file is written.
for args, needle, out in [
        (["--video", "in.mjpeg", "-o", "nofps.mp4"], "--fps is missing", "nofps.mp4"),
        (["--audio", "in.ulaw", "-o", "noformat.mp4"], "--audio-format is missing", "noformat.mp4"),
        (["--audio", "in.ulaw", "--audio-format", "ULAW", "-o", "norate.mp4"], "--sample-rate is missing",
         "norate.mp4")]:
    r = run_tool(*args)
    check(r.returncode == 1 and needle in r.stderr, f"{args}: exit 1 and '{needle}' (got {r.returncode}: {r.stderr!r})")
    check(not os.path.exists(out), f"{out} is not created")

# A failure of Create_MP4 itself is exit status 1, with the library's reason on stderr.
r = run_tool("--video", "in.h264", "--video-flag", "2", "--video-frames", "0", "-o", "flag2.mp4")
check(r.returncode == 1 and "Video height is wrong" in r.stderr and r.stdout == "",
      f"failed run: exit 1 ({r.returncode}, {r.stderr!r})")

if failures:
    print(f"{len(failures)} check(s) failed")
    sys.exit(1)
print("all checks passed")
