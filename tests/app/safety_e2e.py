#!/usr/bin/env python3
"""Nothing destroyed, nothing broken reported as done: Create_MP4 (loaded with
dlopen, as a host does) and orvex-mp4 on calls that used to eat their inputs,
hang, or return 0 for files no reader plays.

Every row of a table names the call, the result, the ERROR line, and is
judged by the md5 of every input and of the MP4 that already sat at the
output path, before and after; no row may hang and none may leave a
temporary file behind.

Group "refusals": outputs that are inputs, inputs that are no regular files,
arguments out of range, audio without a frame; Create_MP4 and orvex-mp4.
Group "audio": the ADTS header as the truth about the AAC stream (its rate
over the argument, 88.2 and 96 kHz decoded by ffmpeg as the raw stream is,
a mid-stream change of configuration), G.711 without ERROR lines.
Group "kill": a run killed with SIGKILL halfway leaves the previous output
as it was.
"""
import argparse
import glob
import hashlib
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

import e2e_util
from e2e_util import check, create, media, run

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from mp4boxes import find  # noqa: E402

CLI = None


def md5(path):
    with open(path, "rb") as f:
        return hashlib.md5(f.read()).hexdigest()


def sums(paths):
    """md5 of each regular file among the paths (links followed), by path."""
    return {p: md5(p) for p in paths if os.path.isfile(p)}


def framed(level, source, text):
    return '%s : [%s --> ' % (level, source), '] : "%s"\n' % text


def has_line(log, level, source, text):
    head, tail = framed(level, source, text)
    for line in log.splitlines(True):
        if line.startswith(head) and line.endswith(tail):
            return True
    return False


def video_args(path, out, fmt="H264", width=160, height=120, rate=25000, audio="", afmt="AAC_LC",
               arate=44100, aflag=None):
    return [1, path, fmt, width, height, rate, 0, (1 if audio else 0) if aflag is None else aflag, audio, afmt,
            arate, 100, 0, out, 0]


def audio_args(path, out, fmt="AAC_LC", rate=44100):
    return [0, "", "H264", 0, 0, 0, 0, 1, path, fmt, rate, 0, 0, out, 0]


def frame_hashes(path, stream, fmt=None):
    cmd = ["ffmpeg", "-nostdin", "-v", "error"] + (["-f", fmt] if fmt else []) + [
        "-i", path, "-map", "0:%s" % stream, "-fps_mode", "passthrough", "-f", "framemd5", "-"]
    r = run(cmd)
    return [l.split(",")[-1].strip() for l in r.stdout.decode().splitlines() if l and not l.startswith("#")]


def probe_audio(path):
    r = run(["ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries", "stream=sample_rate,channels",
             "-of", "csv=p=0", path])
    return r.stdout.decode().strip()


def entry_rate(path):
    """The 16.16 samplerate field of the mp4a entry, as an integer part and a fraction."""
    data = open(path, "rb").read()
    moov = find(data, 0, len(data), "moov")
    at = data.find(b"mp4a", moov[0])
    value = struct.unpack(">I", data[at + 28:at + 32])[0]
    return value >> 16, value & 0xFFFF


def leftovers(folder):
    return sorted(glob.glob(os.path.join(folder, "*.orvex-*")))


class Stream:
    """The raw streams of the tables, made once with ffmpeg."""

    def __init__(self):
        self.h264 = media("s160.h264", ["-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25", "-t", "1",
                                        "-c:v", "libx264", "-bf", "0", "-f", "h264"])
        self.mjpeg = media("s160.mjpeg", ["-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25", "-t", "1",
                                          "-c:v", "mjpeg", "-pix_fmt", "yuvj420p", "-f", "mjpeg"])
        self.aac = {}
        for rate, ch in ((48000, 1), (44100, 2), (16000, 1), (88200, 2), (96000, 1), (96000, 2)):
            self.aac[rate, ch] = media("s%d_%d.aac" % (rate, ch), [
                "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=%d" % rate, "-t", "1", "-ac", str(ch),
                "-c:a", "aac", "-b:a", "96k", "-f", "adts"])
        self.ulaw = media("s8k.ulaw", ["-f", "lavfi", "-i", "sine=frequency=440:sample_rate=8000", "-t", "1",
                                       "-c:a", "pcm_mulaw", "-f", "mulaw"])


def copy(src, dst):
    with open(src, "rb") as f, open(dst, "wb") as g:
        g.write(f.read())
    return dst


def good_mp4(s, path):
    """A complete MP4 at path, made by a run of its own."""
    res, log, _ = create([video_args(s.h264, path)])
    assert res == [0], log[-2000:]
    return path


class Fifo:
    """A FIFO; with a writer, a process holds it open and writes a stream into it."""

    def __init__(self, path, feed=None):
        self.path = path
        os.mkfifo(path)
        self.writer = None
        if feed:
            # Blocked in its open for writing until a reader comes, as a
            # recorder that writes into the FIFO is.
            self.writer = subprocess.Popen(["sh", "-c", 'exec cat "$1" > "$2"', "sh", feed, path])

    def close(self):
        if self.writer:
            self.writer.kill()
            self.writer.wait()
        else:  # nobody opened it: a reader left waiting would hang on the open
            try:
                fd = os.open(self.path, os.O_RDONLY | os.O_NONBLOCK)
                os.close(fd)
            except OSError:
                pass


def run_row(name, call, want, error, inputs, out, folder, exists_after=True, cli_args=None):
    """One call through the driver (and, with cli_args, one through orvex-mp4):
    the result, the ERROR line, the md5 of the inputs and of what sat at the
    output path before and after, no temporary file left, within a minute."""
    before = sums(inputs + [out])
    t0 = time.monotonic()
    try:
        res, log, _ = create([call])
    except subprocess.TimeoutExpired:
        check(False, "%s: Create_MP4 hangs" % name)
        return
    check(time.monotonic() - t0 < 60, "%s: took %.0f s" % (name, time.monotonic() - t0))
    shown = "\n".join(l for l in log.splitlines() if not l.startswith("INFO : ["))
    check(res == [want], "%s: result %s, want %s\n%s" % (name, res, want, shown[-2000:]))
    if error:
        check(has_line(log, "ERROR", "OrvexApp", error), "%s: no ERROR line %r\n%s" % (name, error, shown[-2000:]))
    after = sums(inputs + [out])
    if want != 0:
        check(after == before, "%s: files changed: %s -> %s" % (name, before, after))
    else:
        check({k: v for k, v in after.items() if k != out} == {k: v for k, v in before.items() if k != out},
              "%s: an input changed" % name)
    check(not leftovers(folder), "%s: temporary files left: %s" % (name, leftovers(folder)))
    if cli_args is not None:
        cmd = [CLI] + cli_args + ["-y"]
        try:
            r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60, stdin=subprocess.DEVNULL)
        except subprocess.TimeoutExpired:
            check(False, "%s: orvex-mp4 hangs" % name)
            return
        text = r.stdout.decode(errors="replace")
        check((r.returncode == 0) == (want == 0), "%s: orvex-mp4 exit %d\n%s" % (name, r.returncode, text[-1500:]))
        kept = [p for p in inputs + [out] if want != 0 or p != out]
        check(sums(kept) == {p: v for p, v in before.items() if p in kept}, "%s: orvex-mp4 changed a file" % name)
        check(not leftovers(folder), "%s: orvex-mp4 left temporary files" % name)
    print("ok   " + name, flush=True)


# ------------------------------------------------------------- refusals ---

def group_refusals():
    s = Stream()
    tmp = tempfile.mkdtemp(dir=e2e_util.ARGS.work)
    j = lambda n: os.path.join(tmp, n)  # noqa: E731
    a48 = s.aac[48000, 1]
    # rec.mp4 and a.mp4 hold raw streams under MP4 names, as a user's files may.
    rec = copy(s.h264, j("rec.mp4"))
    amp4 = copy(a48, j("a.mp4"))
    video = copy(s.h264, j("v.h264"))
    audio = copy(a48, j("a.aac"))
    os.symlink("rec.mp4", j("link-to-rec.mp4"))
    os.link(amp4, j("hard-link-to-a.mp4"))
    os.symlink("out.mp4", j("link-to-out.h264"))
    os.mkdir(j("dir.h264"))
    out = j("out.mp4")
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.bind(j("sock.h264"))
    fifo_idle = Fifo(j("idle.fifo"))
    fifo_fed = Fifo(j("fed.fifo"), feed=s.h264)
    fifo_audio = Fifo(j("audio.fifo"), feed=a48)
    tiny = j("tiny.aac")
    open(tiny, "wb").write(open(a48, "rb").read()[:3])
    E_VID = "Output file is the video input file!"
    E_AUD = "Output file is the audio input file!"
    E_NOTREG_V = "Video file is not a regular file!"
    E_NOTREG_A = "Audio file is not a regular file!"
    E_SIZE = "Video width and height must lie in 1-65535!"
    E_RATE = "Video frame rate must lie in 1-1000000 (frames per second x 1000)!"
    cli_v = lambda v, o, *extra: ["--video", v, "--video-format", "H264", "--width", "160", "--height", "120",  # noqa
                                  "--fps", "25", "-o", o] + list(extra)
    # name, call, result, ERROR line, inputs, output, orvex-mp4 arguments or None
    rows = [
        ("the video input is the output", video_args(rec, rec), -1, E_VID, [rec], rec, cli_v(rec, rec)),
        ("the audio input is the output", video_args(video, amp4, audio=amp4), -1, E_AUD, [video, amp4], amp4,
         cli_v(video, amp4, "--audio", amp4)),
        ("the output is a symbolic link to the video input", video_args(rec, j("link-to-rec.mp4")), -1, E_VID,
         [rec], j("link-to-rec.mp4"), cli_v(rec, j("link-to-rec.mp4"))),
        ("the output is a hard link to the audio input",
         video_args(video, j("hard-link-to-a.mp4"), audio=amp4), -1, E_AUD, [video, amp4], j("hard-link-to-a.mp4"),
         None),
        ("the video input is a symbolic link to the output", video_args(j("link-to-out.h264"), out), -1, E_VID,
         [out], out, None),
        ("video from /dev/zero", video_args("/dev/zero", out), -1, E_NOTREG_V, [], out, cli_v("/dev/zero", out)),
        ("Motion JPEG from /dev/urandom", video_args("/dev/urandom", out, fmt="MJPEG"), -1, E_NOTREG_V, [], out,
         None),
        ("video from a FIFO nobody writes", video_args(fifo_idle.path, out), -1, E_NOTREG_V, [], out,
         cli_v(fifo_idle.path, out)),
        ("video from a FIFO with a writer", video_args(fifo_fed.path, out), -1, E_NOTREG_V, [], out, None),
        ("video from a socket", video_args(j("sock.h264"), out), -1, E_NOTREG_V, [], out, None),
        ("video from a directory", video_args(j("dir.h264"), out), -1, E_NOTREG_V, [], out, None),
        ("audio from /dev/zero", video_args(video, out, audio="/dev/zero"), -1, E_NOTREG_A, [video], out, None),
        ("audio from a FIFO with a writer", video_args(video, out, audio=fifo_audio.path), -1, E_NOTREG_A, [video],
         out, None),
        ("audio of 3 bytes beside valid video", video_args(video, out, audio=tiny), -1,
         "Audio file is too short to hold a frame!", [video, tiny], out, None),
        ("width 70000", video_args(video, out, width=70000), -1, E_SIZE, [video], out, None),
        ("width -1", video_args(video, out, width=-1), -1, E_SIZE, [video], out, None),
        ("height 65536", video_args(video, out, height=65536), -1, E_SIZE, [video], out, None),
        ("frame rate -25000", video_args(video, out, rate=-25000), -1, E_RATE, [video], out, None),
        ("frame rate 2147483647", video_args(video, out, rate=2147483647), -1, E_RATE, [video], out, None),
        ("frame rate 1000001", video_args(video, out, rate=1000001), -1, E_RATE, [video], out, None),
        ("video holding parameter sets only", video_args(j("ps.h264"), out), -1,
         "Video file holds no H.264 picture (no slice behind a sequence and picture parameter set)!", [j("ps.h264")],
         out, None),
        ("an AAC stream given as H264", video_args(audio, out), -1, "Video Frame count is wrong!", [audio], out,
         None),
        ("an H.264 stream given as MJPEG", video_args(video, out, fmt="MJPEG"), -1,
         "First JPEG picture has no frame header (SOF)!", [video], out, None),
        # The edges of the ranges still work.
        ("width and height 65535, 1000 frames per second", video_args(video, out, width=65535, height=65535, rate=1000000), 0, None,
         [video], out, None),
        ("video to a new output beside an old one", video_args(video, out), 0, None, [video], out,
         cli_v(video, out)),
    ]
    data = open(s.h264, "rb").read()
    first_slice = next(m.start() for m in re.finditer(b"\x00\x00\x01", data) if data[m.start() + 3] & 0x1F == 5)
    open(j("ps.h264"), "wb").write(data[:first_slice])
    try:
        for name, call, want, error, inputs, o, cli_args in rows:
            if o == out:
                good_mp4(s, out)
            run_row(name, call, want, error, inputs, o, tmp, cli_args=cli_args)
            if want == 0:
                check(frame_hashes(o, "v") == frame_hashes(call[1], "v", "h264"),
                      "%s: decoded frames differ from the raw stream's" % name)
        # An output that is a symbolic link: the file it names is replaced
        # (through a temporary file beside it), the link stays.
        os.mkdir(j("elsewhere"))
        open(j("elsewhere/old.mp4"), "wb").write(b"an older file")
        os.symlink("elsewhere/old.mp4", j("link-out.mp4"))
        res, log, _ = create([video_args(video, j("link-out.mp4"))])
        check(res == [0] and os.path.islink(j("link-out.mp4")) and not leftovers(j("elsewhere")),
              "output through a symbolic link: result %s, link %s" % (res, os.path.islink(j("link-out.mp4"))))
        check(frame_hashes(j("elsewhere/old.mp4"), "v") == frame_hashes(video, "v", "h264"),
              "output through a symbolic link: the named file does not hold the new MP4")
        print("ok   the output is a symbolic link to an MP4 in another folder", flush=True)
    finally:
        for f in (fifo_idle, fifo_fed, fifo_audio):
            f.close()
        sock.close()


# ---------------------------------------------------------------- audio ---

def group_audio():
    s = Stream()
    tmp = tempfile.mkdtemp(dir=e2e_util.ARGS.work)
    j = lambda n: os.path.join(tmp, n)  # noqa: E731
    out = j("out.mp4")
    # The sample rate comes from the first ADTS header; an argument that
    # differs is told in an INFO line. 88.2 and 96 kHz are carried whole.
    # name, stream, rate argument, sample rate and channels ffprobe reads, 16.16 field
    rows = [
        ("48 kHz file called 1 Hz", s.aac[48000, 1], 1, "48000,1", 48000),
        ("48 kHz file called 65535 Hz", s.aac[48000, 1], 65535, "48000,1", 48000),
        ("48 kHz file called 44100 Hz", s.aac[48000, 1], 44100, "48000,1", 48000),
        ("44.1 kHz stereo as called", s.aac[44100, 2], 44100, "44100,2", 44100),
        ("88.2 kHz stereo", s.aac[88200, 2], 88200, "88200,2", 44100),
        ("96 kHz mono", s.aac[96000, 1], 96000, "96000,1", 48000),
        ("96 kHz stereo called 48000", s.aac[96000, 2], 48000, "96000,2", 48000),
    ]
    for name, src, rate, probed, field in rows:
        before = md5(src)
        res, log, _ = create([audio_args(src, out, rate=rate)])
        check(res == [0], "%s: result %s\n%s" % (name, res, log[-1500:]))
        true_rate = int(probed.split(",")[0])
        told = has_line(log, "INFO", "OrvexApp",
                        "Audio sample rate %d differs from the ADTS header; %d Hz taken from the header" % (rate, true_rate))
        check(told == (rate != true_rate), "%s: INFO line %s" % (name, "missing" if not told else "unwanted"))
        check("ERROR" not in log, "%s: an ERROR line on success" % name)
        check(probe_audio(out) == probed, "%s: ffprobe reads %s, want %s" % (name, probe_audio(out), probed))
        check(entry_rate(out) == (field, 0), "%s: samplerate field %s, want %d" % (name, entry_rate(out), field))
        ref = frame_hashes(src, "a", "aac")
        check(ref and frame_hashes(out, "a") == ref, "%s: decoded audio differs from the raw stream's" % name)
        check(md5(src) == before, "%s: the input changed" % name)
        print("ok   " + name, flush=True)

    # A change of configuration mid-way (16 kHz mono, then 44.1 kHz stereo):
    # -1 naming the offset. Over an old file the old file stays as it was;
    # without one the frames before it are a playable truncated file.
    first = open(s.aac[16000, 1], "rb").read()
    mixed = j("mixed.aac")
    open(mixed, "wb").write(first + open(s.aac[44100, 2], "rb").read())
    kept = md5(out)
    res, log, _ = create([audio_args(mixed, out, rate=16000)])
    check(res == [-1] and md5(out) == kept and not leftovers(tmp),
          "configuration change over an old file: result %s, old file %s" % (res, "kept" if md5(out) == kept else "lost"))
    os.unlink(out)
    res, log, _ = create([audio_args(mixed, out, rate=16000)])
    check(res == [-1], "configuration change: result %s" % res)
    check(has_line(log, "ERROR", "OrvexApp",
                   "ADTS configuration (profile, sampling rate or channels) changes at offset %d!" % len(first)),
          "configuration change: ERROR line missing\n" + log[-1500:])
    check(probe_audio(out) == "16000,1", "configuration change: ffprobe reads %s" % probe_audio(out))
    ref = frame_hashes(s.aac[16000, 1], "a", "aac")
    check(ref and frame_hashes(out, "a") == ref, "configuration change: the frames before it differ")
    print("ok   configuration change mid-way", flush=True)

    # Audio that was asked for and gives no frame fails the run, also where the
    # flag skips the checks in front (here a truncated first frame).
    short = j("short.aac")
    open(short, "wb").write(open(s.aac[48000, 1], "rb").read()[:40])
    res, log, _ = create([video_args(s.h264, out, audio=short, aflag=2)])
    check(res == [-1] and has_line(log, "ERROR", "OrvexApp", "Audio file holds no frame!"),
          "audio without a frame: result %s\n%s" % (res, log[-1500:]))
    print("ok   audio without a frame", flush=True)

    # G.711 ends at the end of its file: no ERROR line on success.
    res, log, _ = create([video_args(s.h264, out, audio=s.ulaw, afmt="ULAW", arate=8000)])
    check(res == [0] and "ERROR" not in log, "G.711: result %s, log\n%s" % (res, log[-1500:]))
    print("ok   G.711 without ERROR lines", flush=True)


# ----------------------------------------------------------------- kill ---

def group_kill():
    s = Stream()
    tmp = tempfile.mkdtemp(dir=e2e_util.ARGS.work)
    j = lambda n: os.path.join(tmp, n)  # noqa: E731
    out = good_mp4(s, j("out.mp4"))
    good = md5(out)
    # Some 200 MB of H.264: the clip repeated (each copy begins with its
    # parameter sets and an IDR picture).
    clip = open(media("k640.h264", ["-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25", "-t", "2",
                                    "-c:v", "libx264", "-qp", "4", "-bf", "0", "-f", "h264"]), "rb").read()
    big = j("big.h264")
    with open(big, "wb") as f:
        for _ in range(max(1, (200 << 20) // len(clip))):
            f.write(clip)
    cmd = [e2e_util.ARGS.driver, e2e_util.ARGS.lib] + [str(x) for x in video_args(big, out, width=640, height=360)]
    p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    temp, grown = None, 0
    deadline = time.monotonic() + 120
    while p.poll() is None and time.monotonic() < deadline:
        names = leftovers(tmp)
        if names:
            temp = names[0]
            try:
                grown = os.path.getsize(temp)
            except OSError:
                grown = 0
            if grown > 20 << 20:
                break
        time.sleep(0.002)
    p.send_signal(signal.SIGKILL)
    p.wait()
    check(temp is not None and grown > 20 << 20, "kill: the run was not caught midway (%s, %d bytes)" % (temp, grown))
    check(md5(out) == good, "kill: the previous output changed")
    check(temp and os.path.basename(temp).startswith("out.mp4.orvex-") and os.path.exists(temp),
          "kill: no temporary file that names its output: %s" % leftovers(tmp))
    print("ok   killed midway: previous output kept, %s left (%d MB)" % (os.path.basename(temp or "-"), grown >> 20),
          flush=True)
    for t in leftovers(tmp):
        os.unlink(t)
    os.unlink(big)


def main():
    global CLI
    p = argparse.ArgumentParser()
    p.add_argument("--driver", required=True)
    p.add_argument("--lib", required=True)
    p.add_argument("--cli", required=True)
    p.add_argument("--work", required=True)
    p.add_argument("--group", required=True, choices=["refusals", "audio", "kill"])
    e2e_util.ARGS = p.parse_args()
    CLI = e2e_util.ARGS.cli
    os.makedirs(e2e_util.ARGS.work, exist_ok=True)
    {"refusals": group_refusals, "audio": group_audio, "kill": group_kill}[e2e_util.ARGS.group]()
    if e2e_util.FAILURES:
        print("%d failure(s)" % len(e2e_util.FAILURES))
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
