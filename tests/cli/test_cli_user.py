#!/usr/bin/env python3
"""orvex-mp4 as a user meets it: replacing an existing output, what it prints
(quiet by default, -v, -q, --version), progress on a terminal, inputs that are
something else than it takes, output names and frame rates it refuses.

usage: test_cli_user.py ORVEX_MP4 WORKDIR
"""
import hashlib
import os
import re
import shutil
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ptyrun  # noqa: E402

TOOL, WORK = os.path.abspath(sys.argv[1]), sys.argv[2]
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", *args], check=True)


def run(*args):
    return subprocess.run([TOOL, *args], capture_output=True, text=True, cwd=WORK, stdin=subprocess.DEVNULL,
                          timeout=120)


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def packets(path, kind):
    return int(subprocess.run(["ffprobe", "-v", "error", "-count_packets", "-select_streams", kind,
                               "-show_entries", "stream=nb_read_packets", "-of", "csv=p=0", path],
                              capture_output=True, text=True, check=True).stdout.strip())


shutil.rmtree(WORK, ignore_errors=True)
os.makedirs(WORK)
os.chdir(WORK)

video = ["-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25", "-t", "1"]
tone = ["-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=1"]
ffmpeg(*video, "-c:v", "libx264", "-preset", "ultrafast", "-f", "h264", "in.h264")
ffmpeg(*tone, "-c:a", "aac", "-b:a", "64k", "-f", "adts", "in.aac")
ffmpeg(*video, "-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "log-level=error", "-f", "hevc", "in.h265")
ffmpeg(*video, "-c:v", "mjpeg", "-pix_fmt", "yuvj420p", "-f", "mjpeg", "in.mjpeg")
ffmpeg(*video, *tone, "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", "-shortest", "in.mp4")
ffmpeg(*video, *tone, "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", "-shortest", "in.mov")
ffmpeg(*video, *tone, "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", "-shortest", "in.mkv")
ffmpeg(*video, "-c:v", "libvpx", "-deadline", "realtime", "in.webm")
ffmpeg(*video, *tone, "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", "-shortest", "-f", "mpegts", "in.ts")
ffmpeg(*video, "-c:v", "mjpeg", "in.avi")
ffmpeg(*tone, "-c:a", "pcm_mulaw", "-ar", "8000", "in.wav")
ffmpeg(*tone, "-c:a", "libmp3lame", "in.mp3")
ffmpeg(*tone, "-c:a", "libmp3lame", "-id3v2_version", "0", "-write_xing", "0", "-f", "mp3", "bare.mp3")
ffmpeg(*tone, "-c:a", "flac", "in.flac")
ffmpeg(*tone, "-c:a", "opus", "-strict", "-2", "-ar", "48000", "in.ogg")
ffmpeg(*tone, "-c:a", "pcm_mulaw", "-ar", "8000", "-f", "mulaw", "in.ulaw")
open("empty.h264", "wb").close()
os.makedirs("adir", exist_ok=True)
both = ["--video", "in.h264", "--audio", "in.aac"]

# ---- what it prints --------------------------------------------------------
r = run(*both, "-o", "plain.mp4")
lines = r.stderr.splitlines()
check(r.returncode == 0 and r.stdout == "" and len(lines) == 1,
      f"default: exit 0, nothing on stdout, one line on stderr (got {r.returncode}, {r.stdout!r}, {r.stderr!r})")
if r.returncode == 0 and lines:
    nv, na = packets("plain.mp4", "v:0"), packets("plain.mp4", "a:0")
    want = [r"^orvex-mp4: wrote plain\.mp4 \([\d.]+ KiB\) in [\d.]+ s:", r" video H264 160x120 25 fps, %d frames, 1\.00 s;" % nv,
            r" audio AAC_LC 44100 Hz mono, %d frames, 1\.0\d s$" % na]
    for pattern in want:
        check(re.search(pattern, lines[0]), f"summary line has /{pattern}/: {lines[0]!r}")

r = run("-q", *both, "-o", "quiet.mp4")
check(r.returncode == 0 and r.stdout == "" and r.stderr == "" and os.path.getsize("quiet.mp4") > 0,
      f"-q: exit 0 and nothing printed (got {r.returncode}, {r.stdout!r}, {r.stderr!r})")

r = run("-v", *both, "-o", "verbose.mp4")
check(r.returncode == 0 and re.search(r'^INFO : \[OrvexApp --> \d+\] : "Exit Done"$', r.stdout, re.M)
      and "Going Into stop" in r.stdout, f"-v: the library's lines on stdout ({r.stdout[-300:]!r})")
check("-> verbose.mp4" in r.stderr and "orvex-mp4: wrote verbose.mp4" in r.stderr, f"-v: plan and summary ({r.stderr!r})")

r = run()
check(r.returncode == 1 and r.stdout == "" and "Usage: orvex-mp4" in r.stderr and "--help" in r.stderr,
      f"no arguments: the usage line and a pointer to --help ({r.returncode}, {r.stderr!r})")

r = run("--version")
check(r.returncode == 0 and re.fullmatch(r"orvex-mp4 \d+\.\d+\.\d+\n", r.stdout) and r.stderr == "",
      f"--version ({r.returncode}, {r.stdout!r})")

# A failure of Create_MP4: zeros behind the ADTS frames. The library's ERROR
# lines say why, on stderr; nothing on stdout.
with open("in.aac", "rb") as f:
    aac = f.read()
with open("broken.aac", "wb") as f:
    f.write(aac + bytes(64))
for flags in ([], ["-q"]):
    r = run(*flags, "--video", "in.h264", "--audio", "broken.aac", "-o", f"broken{len(flags)}.mp4")
    check(r.returncode == 1 and r.stdout == "", f"{flags} failed run: exit 1, stdout empty ({r.returncode}, {r.stdout!r})")
    check(re.search(r'^ERROR : \[OrvexApp --> \d+\] : "Invalid ADTS frame at offset \d+!"$', r.stderr, re.M),
          f"{flags} failed run: the library's ERROR line on stderr ({r.stderr!r})")
    check("INFO" not in r.stderr and re.search(f"Create_MP4 failed; broken{len(flags)}.mp4 (was not written|holds only what was muxed before the failure)$", r.stderr),
          f"{flags} failed run: no INFO lines, a last line naming the output ({r.stderr!r})")

# A failed run that got as far as the media finishes the file with what came
# before the failure: a whole MP4 under the output name, never a half one,
# and the last line says so.
for n in ("broken0.mp4", "broken1.mp4"):
    check(os.path.exists(n) and packets(n, "v:0") == packets("plain.mp4", "v:0"), f"{n}: a whole MP4 of the video")
r = run("--video", "in.h264", "--audio", "broken.aac", "-o", "broken2.mp4")
check(r.stderr.rstrip().endswith("broken2.mp4 holds only what was muxed before the failure"), f"says so ({r.stderr!r})")

# An interrupted run: killed while it writes, nothing under the output name,
# or the file that was there as it was.
with open("long.ulaw", "wb") as f:
    f.write(os.urandom(64 << 20))
for sig, existing in ((signal.SIGINT, False), (signal.SIGKILL, False), (signal.SIGKILL, True)):
    if existing:
        with open("killed.mp4", "wb") as f:
            f.write(b"old contents")
    p = subprocess.Popen([TOOL, "-y", "--audio", "long.ulaw", "--audio-format", "ULAW", "--sample-rate", "8000",
                          "-o", "killed.mp4"], cwd=WORK, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 30
    while p.poll() is None and time.monotonic() < deadline and not [n for n in os.listdir(".") if ".orvex-" in n]:
        time.sleep(0.001)
    p.send_signal(sig)
    p.wait()
    what = f"{sig.name}{' over an existing file' if existing else ''}"
    check(p.returncode == -sig, f"interrupted by {what} while writing (exit {p.returncode})")
    if existing:
        check(open("killed.mp4", "rb").read() == b"old contents", f"{what}: the file there as it was")
    else:
        check(not os.path.exists("killed.mp4"), f"{what}: nothing under the output name")
    for n in os.listdir("."):
        if ".orvex-" in n or n == "killed.mp4":
            os.unlink(n)
os.unlink("long.ulaw")

# ---- replacing an existing output ------------------------------------------
before = digest("plain.mp4")
with open("old.mp4", "wb") as f:
    f.write(b"old contents")
r = run("--video", "in.h264", "-o", "old.mp4")
check(r.returncode == 1 and "-y" in r.stderr and "already exists" in r.stderr and open("old.mp4", "rb").read() == b"old contents",
      f"existing output, no terminal: refused naming -y ({r.returncode}, {r.stderr!r})")
r = run("-n", "--video", "in.h264", "-o", "old.mp4")
check(r.returncode == 1 and "not overwritten" in r.stderr and open("old.mp4", "rb").read() == b"old contents",
      f"-n: refused ({r.returncode}, {r.stderr!r})")
r = run("-y", *both, "-o", "old.mp4")
check(r.returncode == 0 and packets("old.mp4", "v:0") > 0, f"-y replaces ({r.returncode}, {r.stderr!r})")
for flag in ("-n", "--no-overwrite"):  # -n asks nothing, even on a terminal
    t = ptyrun.run([TOOL, flag, *both, "-o", "plain.mp4"], cwd=WORK)
    check(t.returncode == 1 and "Overwrite?" not in t.screen, f"{flag} on a terminal: no question ({t.screen!r})")
for answer, code in ((b"n\n", 1), (b"\n", 1), (b"y\n", 0)):
    with open("asked.mp4", "wb") as f:
        f.write(b"old contents")
    t = ptyrun.run([TOOL, *both, "-o", "asked.mp4"], answers=[(b"[y/N] ", answer)], cwd=WORK)
    check("File 'asked.mp4' already exists. Overwrite? [y/N]" in t.screen and t.returncode == code,
          f"terminal, answer {answer!r}: asked, exit {code} ({t.returncode}, {t.screen!r})")
    kept = open("asked.mp4", "rb").read() == b"old contents"
    check(kept == (code == 1), f"answer {answer!r}: output {'kept' if code else 'replaced'}")
check(digest("plain.mp4") == before, "plain.mp4 untouched by the refused runs")
with open("clip.mp4", "wb") as f:  # raw H.264 under an .mp4 name, given as input and output
    f.write(open("in.h264", "rb").read())
r = run("-y", "--video", "clip.mp4", "-o", "clip.mp4")
check(r.returncode == 1 and "is the input" in r.stderr and digest("clip.mp4") == digest("in.h264"),
      f"output = input: refused, input intact ({r.returncode}, {r.stderr!r})")

# ---- progress ----------------------------------------------------------------
t = ptyrun.run([TOOL, *both, "-o", "progress.mp4"], cwd=WORK, stdin_tty=False, stdout_tty=False)
updates = re.findall(r"\r(\d+)%", t.screen)
check(t.returncode == 0 and updates and updates[0] == "0" and updates[-1] == "100",
      f"terminal: progress from 0% to 100% on stderr ({t.screen!r})")
check(re.search(r"\r100%  [\d.]+ MiB of [\d.]+ MiB", t.screen) and "orvex-mp4: wrote progress.mp4" in t.screen,
      f"progress line with bytes, then the summary ({t.screen!r})")
check(t.stdout == "", f"progress: stdout stays empty ({t.stdout!r})")
t = ptyrun.run([TOOL, "-q", "-y", *both, "-o", "progress.mp4"], cwd=WORK, stdin_tty=False, stdout_tty=False)
check(t.returncode == 0 and t.screen == "", f"-q on a terminal: no progress ({t.screen!r})")
r = run("-y", *both, "-o", "progress.mp4")
check("%" not in r.stderr and "\r" not in r.stderr, f"stderr not a terminal: no progress ({r.stderr!r})")

# ---- inputs that are something else -------------------------------------------
# (flag, file, extra flags, words the message must hold)
cases = [
    ("--audio", "in.wav", [], ["in.wav is a WAV file", "ffmpeg -i in.wav"]),
    ("--audio", "in.wav", ["--audio-format", "ULAW", "--sample-rate", "8000"], ["in.wav is a WAV file"]),
    ("--video", "in.mp4", [], ["in.mp4 is an MP4/QuickTime file, a container", "-f h264"]),
    ("--video", "in.mov", ["--video-format", "H264"], ["in.mov is an MP4/QuickTime file"]),
    ("--audio", "in.mp4", [], ["in.mp4 is an MP4/QuickTime file, a container", "-f adts"]),
    ("--video", "in.mkv", [], ["in.mkv is a Matroska file"]),
    ("--video", "in.webm", [], ["in.webm is a WebM file"]),
    ("--video", "in.ts", [], ["in.ts is an MPEG transport stream"]),
    ("--audio", "in.ts", ["--audio-format", "ALAW", "--sample-rate", "8000"], ["in.ts is an MPEG transport stream"]),
    ("--video", "in.avi", [], ["in.avi is an AVI file"]),
    ("--audio", "in.mp3", [], ["in.mp3 is MP3", "-c:a aac -f adts"]),
    ("--audio", "bare.mp3", [], ["bare.mp3 is MP3"]),
    ("--audio", "in.flac", [], ["in.flac is a FLAC file"]),
    ("--audio", "in.ogg", [], ["in.ogg is an Ogg file"]),
    ("--video", "in.aac", [], ["in.aac is AAC audio in ADTS frames", "--audio"]),
    ("--audio", "in.h264", [], ["in.h264 is a raw H.264 stream", "--video"]),
    ("--audio", "in.mjpeg", [], ["in.mjpeg is Motion JPEG", "--video"]),
    ("--video", "in.h265", ["--video-format", "H264"], ["in.h265 is a raw H.265 (HEVC) stream, but --video-format says H264"]),
    ("--video", "in.h264", ["--video-format", "H265"], ["in.h264 is a raw H.264 stream, but --video-format says H265"]),
    ("--video", "in.h264", ["--video-format", "MJPEG"], ["in.h264 is a raw H.264 stream, but --video-format says MJPEG"]),
    ("--video", "missing.h264", [], ["cannot read --video missing.h264: No such file or directory"]),
    ("--audio", "missing.aac", ["--audio-format", "AAC_LC"], ["cannot read --audio missing.aac: No such file or directory"]),
    ("--video", "adir", [], ["--video adir is a directory"]),
    ("--video", "empty.h264", [], ["--video empty.h264 is empty"]),
]
for flag, name, extra, words in cases:
    r = run(flag, name, *extra, "-o", "refused.mp4")
    msg = r.stderr
    check(r.returncode == 1 and all(w in msg for w in words) and len(msg.splitlines()) == 1,
          f"{flag} {name} {extra}: exit 1, one line with {words} (got {r.returncode}: {msg!r})")
    check(not os.path.exists("refused.mp4"), f"{flag} {name}: nothing written")
# What it does take still goes through, with the format named or not.
for args in (["--video", "in.mjpeg", "--fps", "25"], ["--video", "in.h265"], ["--video", "in.h265", "--video-format", "H265"],
             ["--audio", "in.ulaw", "--audio-format", "ULAW", "--sample-rate", "8000"]):
    r = run("-y", *args, "-o", "taken.mp4")
    check(r.returncode == 0, f"{args}: taken ({r.returncode}, {r.stderr!r})")

# ---- output names and frame rates ----------------------------------------------
for name in ("x.MP4", "x.mov"):
    r = run("--video", "missing.h264", "-o", name)  # the name is checked before the inputs
    check(r.returncode == 1 and f"-o {name}: the output name must contain \".mp4\"" in r.stderr
          and len(r.stderr.splitlines()) == 1, f"-o {name}: refused first ({r.returncode}, {r.stderr!r})")
    check(not os.path.exists(name), f"{name} not created")
for fps, ok in (("1000", True), ("1000.001", False), ("1001", False), ("120000/1", False)):
    r = run("-y", "--video", "in.mjpeg", "--fps", fps, "-o", "fps.mp4")
    check((r.returncode == 0) == ok, f"--fps {fps}: {'taken' if ok else 'refused'} ({r.returncode}, {r.stderr!r})")
    if not ok:
        check("less than a millisecond" in r.stderr, f"--fps {fps}: says why ({r.stderr!r})")
# A stream whose own timing says 2000 fps.
ffmpeg("-f", "lavfi", "-i", "testsrc2=size=64x64:rate=2000", "-frames:v", "4", "-c:v", "libx264", "-preset",
       "ultrafast", "-f", "h264", "fast.h264")
r = run("--video", "fast.h264", "-o", "fast.mp4")
check(r.returncode == 1 and "less than a millisecond" in r.stderr and not os.path.exists("fast.mp4"),
      f"2000 fps from the SPS: refused ({r.returncode}, {r.stderr!r})")

if failures:
    print(f"{len(failures)} check(s) failed")
    sys.exit(1)
print("all checks passed")
