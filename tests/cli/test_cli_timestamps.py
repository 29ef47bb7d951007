#!/usr/bin/env python3
"""orvex-mp4 --timestamps: per-frame times of camera streams that drop or jitter
frames, judged by independent tools. For every stream (H.264 with and without
B-frames, H.265, Motion JPEG) and every list (every 10th frame dropped, jitter of
+-5 ms, 30 fps turning to 15 fps halfway, constant 29.97 fps in rounded
milliseconds): ffprobe's presentation times equal those of mkvmerge's file made
from the same stream and list to the millisecond, packet by packet; GStreamer
shows the frames at the list's times; ffmpeg decodes the frames as
it decodes the raw stream; the track lasts up to the last time plus the last
duration; mediainfo calls the rate Variable or Constant as the list is; the
times print back as the list. An AAC track keeps its duration. Bad lists are
refused with the line at fault, exit status 1 and no output file.

The example core host (orvex_core_mux --timestamps) gives the same times.

usage: test_cli_timestamps.py ORVEX_MP4 CORE_MUX WORKDIR
"""
import os
import random
import shutil
import struct
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from mp4boxes import find, find_all  # noqa: E402

TOOL, CORE_MUX, WORK = sys.argv[1:4]
FRAMES = 60
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what, flush=True)
    return cond


def run(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, timeout=300, **kw)


def ffmpeg(*args):
    r = run(["ffmpeg", "-nostdin", "-v", "error", "-y", *args])
    if r.returncode:
        raise RuntimeError(r.stderr.decode())


def path(name):
    return os.path.join(WORK, name)


# ---- Inputs -----------------------------------------------------------------

def make_streams():
    src = ["-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30", "-frames:v", str(FRAMES)]
    x264 = ["-c:v", "libx264", "-preset", "ultrafast", "-g", "30"]
    ffmpeg(*src, *x264, "-bf", "0", "-f", "h264", path("nob.h264"))
    ffmpeg(*src, *x264, "-bf", "3", "-b_strategy", "0", "-f", "h264", path("bfr.h264"))
    ffmpeg(*src, "-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "log-level=error:bframes=3",
           "-f", "hevc", path("hevc.h265"))
    ffmpeg(*src, "-c:v", "mjpeg", "-q:v", "5", "-f", "mjpeg", path("mjpeg.mjpeg"))
    # mkvmerge takes Motion JPEG inside Matroska only.
    ffmpeg("-f", "mjpeg", "-framerate", "30", "-i", path("mjpeg.mjpeg"), "-c", "copy", path("mjpeg_in.mkv"))
    ffmpeg("-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=2", "-c:a", "aac", "-f", "adts",
           path("tone.aac"))


def ntsc(k):
    return k * 1001 / 30


def lists():
    """name -> (times in ms as written, constant rate?)"""
    rnd = random.Random(26)
    drop = [ntsc(k) for k in range(FRAMES * 10 // 9 + 2) if k % 10 != 9][:FRAMES]
    jitter = [0.0] + [k * 1000 / 30 + rnd.uniform(-5, 5) for k in range(1, FRAMES)]
    half = FRAMES // 2
    slow = [k * 1000 / 30 for k in range(half)] + [(half - 1) * 1000 / 30 + j * 1000 / 15 for j in range(1, FRAMES - half + 1)]
    const = [ntsc(k) for k in range(FRAMES)]
    return {"drop10": (drop, False), "jitter": (jitter, False), "30to15": (slow, False), "c2997": (const, True)}


def write_list(name, times, header="# timestamp format v2"):
    p = path(name + ".txt")
    with open(p, "w") as f:
        f.write(header + "\n# written by the test\n\n")
        f.writelines("%.3f\n" % t for t in times)
    return p


# ---- Readers ------------------------------------------------------------------

def pts_ms(p):
    """Presentation times of the video packets in their decode order: which frame shows when."""
    r = run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "packet=pts_time", "-of", "csv=p=0", p])
    return [float(x) * 1000 for x in r.stdout.decode().split()]


def gst_times_ms(p):
    """GStreamer's decoded frames, from the first: their times in presentation order."""
    r = run(["gst-launch-1.0", "-v", "filesrc", "location=" + p, "!", "qtdemux", "!", "decodebin", "!",
             "fakesink", "silent=false"])
    pts = []
    for ln in r.stdout.decode(errors="replace").splitlines():
        if "chain" in ln and "pts: " in ln:
            h, m, sec = ln.split("pts: ")[1].split(",")[0].split(":")
            pts.append((int(h) * 3600 + int(m) * 60 + float(sec)) * 1000)
    return [t - pts[0] for t in sorted(pts)] if pts else []


def track(data, handler):
    """(mdhd timescale, duration) of the first track with that handler."""
    for s, e in find_all(data, 0, len(data), "moov", "trak"):
        hs, _ = find(data, s, e, "mdia", "hdlr")
        if data[hs + 8:hs + 12].decode() != handler:
            continue
        ms, _ = find(data, s, e, "mdia", "mdhd")
        v = data[ms]
        return struct.unpack_from(">IQ" if v else ">II", data, ms + (20 if v else 12))
    return None


def frame_md5s(p, *pre):
    r = run(["ffmpeg", "-nostdin", "-v", "error", *pre, "-i", p, "-map", "0:v:0", "-fps_mode", "passthrough",
             "-f", "framemd5", "-"])
    return [ln.split(",")[-1].strip() for ln in r.stdout.decode().splitlines() if ln and not ln.startswith("#")]


def mediainfo(p, what):
    return run(["mediainfo", "--Output=" + what, p]).stdout.decode().strip()


# ---- Cases --------------------------------------------------------------------

STREAMS = {"nob": ("nob.h264", []), "bfr": ("bfr.h264", []), "hevc": ("hevc.h265", []),
           "mjpeg": ("mjpeg.mjpeg", ["-f", "mjpeg"])}


def judge(stream, list_name, times, constant, extra=(), fps=None, tag=""):
    raw, pre = STREAMS[stream]
    ts = write_list(list_name, times)
    out = path("%s_%s%s%s.mp4" % (stream, list_name, "_fps" if fps else "", tag))
    args = [TOOL, "-y", "--video", path(raw), "--timestamps", ts, *extra, "-o", out]
    if fps:
        args += ["--fps", fps]
    r = run(args)
    what = "%s with %s%s%s" % (stream, list_name, " --fps " + fps if fps else "", " " + " ".join(extra) if extra else "")
    if not check(r.returncode == 0, "%s: exit %d %s" % (what, r.returncode, r.stderr.decode()[-400:])):
        return None
    check(b"times from" in r.stderr and b"fps on average" in r.stderr, what + ": summary says " + r.stderr.decode())
    # The judge: mkvmerge, fed the same stream and list.
    mkv = out[:-4] + ".mkv"
    src = path("mjpeg_in.mkv") if stream == "mjpeg" else path(raw)
    m = run(["mkvmerge", "-q", "-o", mkv, "--timestamps", "0:" + ts, src])
    check(m.returncode in (0, 1), "%s: mkvmerge %s" % (what, m.stdout.decode()[-300:]))
    ours, theirs = pts_ms(out), pts_ms(mkv)
    check(len(ours) == len(theirs) == FRAMES, "%s: %d and %d frames" % (what, len(ours), len(theirs)))
    worst = max((abs(a - b) for a, b in zip(ours, theirs)), default=0)
    check(worst <= 0.5 + 1e-6, "%s: presentation times differ from mkvmerge's by %.3f ms" % (what, worst))
    written = [round(t, 3) for t in times]
    worst = max(abs(a - b) for a, b in zip(sorted(ours), written))
    check(worst <= 0.0005 + 1e-6, "%s: presentation times differ from the list by %.4f ms" % (what, worst))
    check(frame_md5s(out) == frame_md5s(path(raw), *pre), what + ": decoded frames differ from the raw stream's")
    # GStreamer counts from the edit's start: its time line, from the first frame on, is the list's.
    gst = gst_times_ms(out)
    check(len(gst) == FRAMES and max(abs(a - b) for a, b in zip(gst, written)) <= 0.0005 + 1e-6,
          "%s: GStreamer shows %d frames at %s" % (what, len(gst), " ".join("%.3f" % t for t in gst[:6])))
    data = open(out, "rb").read()
    scale, _ = track(data, "vide")
    last = 1000 / 30 if fps else written[-1] - written[-2]
    r = run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "stream=duration", "-of", "csv=p=0", out])
    dur = float(r.stdout.decode().strip() or 0) * 1000
    check(abs(dur - (written[-1] + last)) <= 0.002, "%s: ffprobe says the track lasts %.4f ms, not %.4f" %
          (what, dur, written[-1] + last))
    mode = mediainfo(out, "Video;%FrameRate_Mode%")
    check(mode == ("CFR" if constant else "VFR"), "%s: mediainfo says %s" % (what, mode))
    if constant:
        check(scale == 30000, "%s: a constant 29.97 fps list in a %d clock" % (what, scale))
    back = run([TOOL, "--print-timestamps", out]).stdout.decode().splitlines()
    check(back[0] == "# timestamp format v2" and len(back) == FRAMES + 1 and
          max(abs(float(a) - b) for a, b in zip(back[1:], written)) <= 0.0005 + 1e-6,
          what + ": printed times are not the list: " + " ".join(back[:4]))
    return data


def judge_errors():
    good = [k * 1000 / 30 for k in range(FRAMES)]
    body = "".join("%.3f\n" % t for t in good)
    rows = [
        # (name, file text or None for a missing file, what stderr must say)
        ("short", "# timestamp format v2\n" + "".join("%.3f\n" % t for t in good[:-1]),
         "59 video timestamps given, but the video stream has 60 frames"),
        ("long", "# timestamp format v2\n" + body + "2000\n", "61 video timestamps given, but the video stream has 60 frames"),
        ("equal", "# timestamp format v2\n0\n33.333\n33.333\n" + body, "line 4: 33.333 ms is not later"),
        ("falls", "# timestamp format v2\n0\n40\n\n# a comment\n35\n", "line 6: 35 ms is not later"),
        ("word", "# timestamp format v2\n0\n33.3x\n", 'line 3: "33.3x" is not a time in milliseconds'),
        ("header", body, 'the first line is not "# timestamp format v2"'),
        ("v1", "# timestamp format v1\nassume 30\n", 'the first line is not "# timestamp format v2"'),
        ("missing", None, "cannot be read"),
    ]
    for name, text, said in rows:
        ts = path("bad_%s.txt" % name)
        if text is not None:
            open(ts, "w").write(text)
        out = path("bad_%s.mp4" % name)
        r = run([TOOL, "-y", "--video", path("nob.h264"), "--timestamps", ts, "-o", out])
        err = r.stderr.decode()
        check(r.returncode == 1, "bad list %s: exit %d" % (name, r.returncode))
        check(said in err, "bad list %s: stderr says %r" % (name, err[-300:]))
        check(not os.path.exists(out), "bad list %s: %s was written" % (name, out))


def judge_core_host():
    """The example host times the frames as orvex-mp4 does, and refuses a short list."""
    table = lists()
    for stream, flag, list_name in (("bfr", "--h264", "jitter"), ("bfr", "--h264", "drop10"),
                                    ("mjpeg", "--mjpeg", "c2997")):
        ts = write_list(list_name, table[list_name][0])
        out = path("core_%s_%s.mp4" % (stream, list_name))
        r = run([CORE_MUX, flag, path(STREAMS[stream][0]), "--timestamps", ts, "-o", out])
        what = "orvex_core_mux %s with %s" % (stream, list_name)
        if not check(r.returncode == 0, "%s: exit %d %s" % (what, r.returncode, r.stderr.decode()[-300:])):
            continue
        ours = run([TOOL, "--print-timestamps", out]).stdout
        cli = run([TOOL, "--print-timestamps", path("%s_%s.mp4" % (stream, list_name))]).stdout
        check(ours == cli and len(ours.splitlines()) == FRAMES + 1, what + ": times differ from orvex-mp4's")
        check(track(open(out, "rb").read(), "vide") == track(open(path("%s_%s.mp4" % (stream, list_name)), "rb").read(),
                                                             "vide"), what + ": track clock or duration differs")
    out = path("core_short.mp4")
    r = run([CORE_MUX, "--h264", path("nob.h264"), "--timestamps", path("bad_short.txt"), "-o", out])
    check(r.returncode == 1 and b"59 timestamps given, but the video stream has 60 frames" in r.stderr
          and not os.path.exists(out), "orvex_core_mux with a short list: exit %d %s" % (r.returncode, r.stderr))


def main():
    shutil.rmtree(WORK, ignore_errors=True)
    os.makedirs(WORK)
    make_streams()
    for list_name, (times, constant) in lists().items():
        for stream in STREAMS:
            judge(stream, list_name, times, constant)
    times, _ = lists()["jitter"]
    judge("nob", "jitter", times, False, fps="30")
    # Audio keeps its own clock: its track is the same with and without video times.
    times, _ = lists()["drop10"]
    with_times = judge("bfr", "drop10", times, False, extra=["--audio", path("tone.aac")])
    plain = path("bfr_plain.mp4")
    check(run([TOOL, "-y", "-q", "--video", path("bfr.h264"), "--audio", path("tone.aac"), "-o", plain]).returncode == 0,
          "bfr with AAC, nominal timing")
    if with_times:
        check(track(with_times, "soun") == track(open(plain, "rb").read(), "soun"),
              "the AAC track's duration changed with video times")
    # A fragmented recording keeps the times too, and prints them back from its fragments.
    frag = judge("bfr", "drop10", times, False, extra=["--fragment", "0.5", "--audio", path("tone.aac")], tag="_frag")
    if frag and with_times:
        check(frag.count(b"moof") > 1, "no fragments in the --fragment file")
    # -v gives the plan with the times' average rate.
    r = run([TOOL, "-y", "-v", "--video", path("nob.h264"), "--timestamps", path("c2997.txt"), "-o", path("v.mp4")])
    check(b"video times from" in r.stderr and b"29.97" in r.stderr, "-v plan: " + r.stderr.decode()[:300])
    check(b"track clock 30000 per second, on whole frames of 1001" in r.stdout, "-v session lines: " +
          r.stdout.decode()[-600:])
    judge_errors()
    judge_core_host()
    if failures:
        print("%d failures" % len(failures))
        return 1
    print("all timestamp cases passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
