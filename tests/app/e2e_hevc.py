#!/usr/bin/env python3
"""Create_MP4 "H265" on libx265 streams, judged by independent readers.

Each case encodes a stream with libx265 straight into an MP4 (ffmpeg's own
file with its composition offsets: the control of the time judges), takes
the Annex B stream out of it unchanged, muxes that stream with Create_MP4
and judges our file:
- ffmpeg: the decode equals the raw stream's frame for frame; presentation
  and box timing as for H.264 B-frames (e2e_bframes: ctts exactly when the
  stream reorders, the edit list from the earliest presentation time);
- ffprobe: sample entry hvc1, and the profile, level and size it reads from
  the raw stream;
- GStreamer: qtdemux ! h265parse ! avdec_h265 hands out the pictures that
  h265parse ! avdec_h265 decodes from the raw stream, in the same order, with
  rising times;
- mediainfo: format HEVC, the profile and level, the size and frame rate.
A stream whose second half is coded at another size: hev1, the INFO line
that says so, and a decode equal to the raw stream's; one that only repeats
its parameter sets stays hvc1 without it.
Refusals: an H.264 stream given as "H265" and the reverse (an ERROR line
naming what was found), the lower-case name, a stream with parameter sets and
no slice; none of them leaves an output file.
One stream starts at a CRA whose RASL pictures cannot be decoded (an open-GOP
stream cut at its second IRAP picture; ffmpeg has no control for it): the
decoders skip those pictures in our file as in the raw stream, the presentation
starts at the first picture they show, and the pictures shown follow each
other one frame apart from 0.
"""
import json
import os
import re
import sys
from concurrent.futures import ThreadPoolExecutor

import e2e_util
from e2e_bframes import aac, box_problems, framemd5, pcm_md5, probe_csv, time_problems
from e2e_util import check, create, media, run

X = "log-level=error:"
CASES = [
    # name, size, frame rate, Create_MP4 rate, x265 params (and other args), reorders
    ("main_b_pyramid", "320x240", "25", 25000, [X + "bframes=4:b-pyramid=1:keyint=20"], True),
    ("main_b_pyramid_aac", "320x240", "25", 25000, [X + "bframes=4:b-pyramid=1:keyint=20"], True),
    ("open_gop", "320x240", "30", 30000, [X + "bframes=3:open-gop=1:keyint=15:min-keyint=15:scenecut=0"], True),
    ("open_gop_cut_at_cra", "320x240", "30", 30000,
     [X + "bframes=3:open-gop=1:keyint=15:min-keyint=15:scenecut=0"], True),
    ("main10", "320x240", "25", 25000, [X + "bframes=3", "-pix_fmt", "yuv420p10le"], True),
    ("slices_aud_headers", "320x240", "25", 25000, [X + "slices=3:aud=1:repeat-headers=1:keyint=10"], True),
    ("no_bframes", "320x240", "25", 25000, [X + "bframes=0"], False),
    ("hd_2997", "1920x1080", "30000/1001", 29970, [X + "bframes=3", "-preset", "ultrafast"], True),
]
SECONDS = {"hd_2997": "1"}


def encode(name, size, rate, args):
    """ffmpeg's own MP4 of a libx265 stream, and that stream as Annex B."""
    params, extra = args[0], args[1:]
    ref = media(name + ".ref.mp4", ["-f", "lavfi", "-i", "testsrc2=size=%s:rate=%s" % (size, rate),
                                    "-t", SECONDS.get(name, "2"), "-c:v", "libx265", "-preset", "veryfast"]
                + extra + ["-x265-params", params, "-f", "mp4"])
    raw = media(name + ".265", ["-i", ref, "-map", "0:v", "-c", "copy", "-bsf:v", "hevc_mp4toannexb", "-f", "hevc"])
    return ref, raw


def cut_at_second_irap(raw, name):
    """The stream from its second IRAP picture on (a CRA of an open GOP)."""
    out = os.path.join(e2e_util.ARGS.work, "media", name + ".cut.265")
    data = open(raw, "rb").read()
    starts = [m.start() for m in re.finditer(b"\x00\x00\x01", data)]
    irap, params = [], None
    for s in starts:
        t = (data[s + 3] >> 1) & 0x3F
        if t == 32 and params is None:
            params = s
        if 16 <= t <= 21 and data[s + 5] & 0x80:
            irap.append((s, params))
        if t < 32:
            params = None
    cut = irap[1][1] if irap[1][1] is not None else irap[1][0]
    with open(out + ".tmp", "wb") as f:
        f.write(data[cut - 1 if data[cut - 1] == 0 else cut:])
    os.replace(out + ".tmp", out)
    return out


def mux(raw, size, fps1000, out, audio=None):
    w, h = (int(v) for v in size.split("x"))
    res, log, err = create([[1, raw, "H265", w, h, fps1000, 0, 1 if audio else 0, audio or "", "AAC_LC",
                             44100, 1000, 0, out, 0]])
    return res == [0], log[-2000:] + err[-1000:]


def probe_stream(path, fmt=None):
    r = run(["ffprobe", "-v", "error"] + (["-f", fmt] if fmt else []) + ["-select_streams", "v:0", "-show_entries",
             "stream=codec_tag_string,profile,level,width,height", "-of", "default=nw=1", path])
    return dict(l.split("=", 1) for l in r.stdout.decode().splitlines() if "=" in l)


def gst_pictures(chain):
    """(pts in ns, sha1) of every decoded picture, as checksumsink prints them."""
    r = run(["gst-launch-1.0", "-q"] + chain + ["!", "checksumsink", "sync=false"], timeout=120)
    out = r.stdout.decode(errors="replace")
    if r.returncode != 0:
        return None
    pics = []
    for m in re.finditer(r"^(\d+):(\d+):([\d.]+) ([0-9a-f]{40})$", out, re.M):
        pics.append((round((int(m[1]) * 3600 + int(m[2]) * 60 + float(m[3])) * 1e9), m[4]))
    return pics


def gst_problems(raw, out):
    want = gst_pictures(["filesrc", "location=" + raw, "!", "h265parse", "!", "avdec_h265"])
    got = gst_pictures(["filesrc", "location=" + out, "!", "qtdemux", "!", "h265parse", "!", "avdec_h265"])
    if not want:
        return ["GStreamer does not decode the raw stream"]
    if got is None:
        return ["GStreamer does not decode our file"]
    problems = []
    if [h for _, h in got] != [h for _, h in want]:
        problems.append("GStreamer decodes %d pictures, other than the %d of the raw stream" % (len(got), len(want)))
    times = [t for t, _ in got]
    if any(b <= a for a, b in zip(times, times[1:])):
        problems.append("GStreamer's picture times do not rise: %s" % times[:10])
    return problems


def mediainfo_problems(out, size, fps, profile, level):
    r = run(["mediainfo", "--Output=JSON", out])
    try:
        tracks = json.loads(r.stdout.decode())["media"]["track"]
        v = next(t for t in tracks if t.get("@type") == "Video")
    except (ValueError, KeyError, StopIteration):
        return ["mediainfo reads no video track"]
    w, h = size.split("x")
    problems = []
    want = {"Format": "HEVC", "Format_Profile": profile, "Width": w, "Height": h, "CodecID": "hvc1"}
    for k, val in want.items():
        if v.get(k) != val:
            problems.append("mediainfo %s %r, expected %r" % (k, v.get(k), val))
    # level_idc is 30 times the level: 60 is "2", 93 "3.1"
    lv = int(level) / 30
    if v.get("Format_Level") != ("%g" % lv):
        problems.append("mediainfo Format_Level %r, expected %g" % (v.get("Format_Level"), lv))
    # durations in whole milliseconds: the mean frame time is within a
    # millisecond's share of the frames
    if abs(float(v.get("FrameRate", 0)) - fps) > 0.05:
        problems.append("mediainfo FrameRate %r, expected %.3f" % (v.get("FrameRate"), fps))
    return problems


def cut_problems(out, shown):
    """The stream that starts at a CRA: the pictures a decoder shows follow each
    other one frame apart from 0; the ones it skips come before 0."""
    frames = [int(f[0]) for f in probe_csv(out, ["-show_entries", "frame=pts"])]
    problems = []
    if len(frames) != shown:
        problems.append("ffprobe decodes %d pictures, the raw stream %d" % (len(frames), shown))
    if not frames or frames[0] != 0:
        problems.append("the first picture shown is at %s, not 0" % (frames[:1] or "none"))
    steps = {b - a for a, b in zip(frames, frames[1:])}
    if len(steps) > 2 or any(s <= 0 for s in steps):
        problems.append("pictures shown at %s" % frames[:12])
    packets = probe_csv(out, ["-show_entries", "packet=pts"])
    skipped = sum(1 for p in packets if int(p[0]) < 0)
    if skipped != len(packets) - shown:
        problems.append("%d packets before the presentation start, %d pictures skipped"
                        % (skipped, len(packets) - shown))
    return problems


def judge(case):
    name, size, rate, fps1000, args, reorders = case
    lines = []

    def expect(cond, msg):
        if not cond:
            lines.append("%s: %s" % (name, msg))

    ref, raw = encode(name, size, rate, args)
    cut = name.endswith("_cut_at_cra")
    if cut:
        raw = cut_at_second_irap(raw, name)
    want = framemd5(raw, "hevc")
    if not want:
        return ["%s: ffmpeg does not decode the raw stream" % name]
    if not cut:
        for p in time_problems(ref, len(want), reorders):
            lines.append("%s: ffmpeg's own MP4 fails the judge, so the judge is wrong: %s" % (name, p))
    out = os.path.join(e2e_util.ARGS.work, "out", name + ".mp4")
    os.makedirs(os.path.dirname(out), exist_ok=True)
    audio = aac() if name.endswith("_aac") else None
    ok, log = mux(raw, size, fps1000, out, audio)
    if not ok:
        return lines + ["%s: Create_MP4 failed:\n%s" % (name, log)]
    if audio:
        expect(pcm_md5(out) == pcm_md5(audio, "aac"), "decoded audio differs from the raw stream's")
    got = framemd5(out)
    expect(got == want, "decoded video differs from the raw stream's (%s frames, raw %d)"
           % (len(got) if got is not None else "no", len(want)))
    fps = fps1000 / 1000.0
    if cut:
        for p in cut_problems(out, len(want)):
            expect(False, p)
    else:
        for p in time_problems(out, len(want), reorders) + box_problems(out, len(want), fps, reorders):
            expect(False, p)
    ours, theirs = probe_stream(out), probe_stream(raw, "hevc")
    expect(ours.get("codec_tag_string") == "hvc1", "sample entry %r, not hvc1" % ours.get("codec_tag_string"))
    for k in ("profile", "level", "width", "height"):
        expect(ours.get(k) == theirs.get(k), "ffprobe %s %r, the raw stream's %r" % (k, ours.get(k), theirs.get(k)))
    for p in gst_problems(raw, out):
        expect(False, p)
    for p in mediainfo_problems(out, size, fps, theirs.get("profile"), theirs.get("level", "0")):
        expect(False, p)
    return lines


def refusals():
    h265 = encode("no_bframes", "320x240", "25", ["log-level=error:bframes=0"])[1]
    h264 = media("refusal.h264", ["-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-t", "1",
                                  "-c:v", "libx264", "-preset", "ultrafast", "-f", "h264"])
    headers = os.path.join(e2e_util.ARGS.work, "media", "headers_only.265")
    data = open(h265, "rb").read()
    first_slice = next(m.start() for m in re.finditer(b"\x00\x00\x01", data) if (data[m.start() + 3] >> 1) & 0x3F < 32)
    with open(headers, "wb") as f:
        f.write(data[:first_slice] * 3)
    # 200 bytes in front of the first start code, which the cutter skips: the
    # coding is told from the unit behind them.
    junk = os.path.join(e2e_util.ARGS.work, "media", "junk_in_front.265")
    with open(junk, "wb") as f:
        f.write(bytes(range(1, 201)) + data)
    cases = [
        ("H.264 given as H265", h264, "H265", '"Video file is an H.264 stream, not H265!"'),
        ("H.265 given as H264", h265, "H264", '"Video file is an H.265 stream, not H264!"'),
        ("H.265 behind 200 bytes given as H264", junk, "H264", '"Video file is an H.265 stream, not H264!"'),
        ("lower-case h265", h265, "h265", '"No Video format found!"'),
        ("parameter sets without a slice", headers, "H265",
         '"Video file holds no H.265 picture (no slice behind a video, sequence and picture parameter set)!"'),
    ]
    for what, path, fmt, line in cases:
        out = os.path.join(e2e_util.ARGS.work, "out", "refused.mp4")
        os.makedirs(os.path.dirname(out), exist_ok=True)
        if os.path.exists(out):
            os.remove(out)
        res, log, _ = create([[1, path, fmt, 320, 240, 25000, 0, 0, "", "", 0, 0, 0, out, 0]])
        errors = [l for l in log.splitlines() if l.startswith("ERROR")]
        check(res == [-1] and len(errors) == 1 and errors[0].endswith("] : " + line) and not os.path.exists(out),
              "%s: result %s, ERROR lines %s, output %s" % (what, res, errors, os.path.exists(out)))


def parameter_set_changes():
    a = encode("size_a", "320x240", "25", ["log-level=error:bframes=2"])[1]
    b = encode("size_b", "176x144", "25", ["log-level=error:bframes=2"])[1]
    joined = os.path.join(e2e_util.ARGS.work, "media", "size_change.265")
    with open(joined, "wb") as f:
        f.write(open(a, "rb").read() + open(b, "rb").read())
    info = "Video parameter sets change within the stream: sample entry hev1, parameter sets kept in the samples"
    repeats = encode("repeat_headers", "320x240", "25", ["log-level=error:repeat-headers=1:keyint=10"])[1]
    for what, raw, entry, says in (("size change", joined, "hev1", True), ("repeated headers", repeats, "hvc1", False)):
        out = os.path.join(e2e_util.ARGS.work, "out", "psets-%s.mp4" % entry)
        os.makedirs(os.path.dirname(out), exist_ok=True)
        res, log, _ = create([[1, raw, "H265", 320, 240, 25000, 0, 0, "", "", 0, 0, 0, out, 0]])
        infos = [l for l in log.splitlines() if l.startswith("INFO") and info in l]
        check(res == [0] and len(infos) == (1 if says else 0),
              "%s: result %s, %d INFO lines about changed parameter sets" % (what, res, len(infos)))
        tag = probe_stream(out).get("codec_tag_string")
        check(tag == entry, "%s: sample entry %r, expected %s" % (what, tag, entry))
        check(framemd5(out) == framemd5(raw, "hevc"), "%s: decode differs from the raw stream's" % what)


def main():
    refusals()
    parameter_set_changes()
    with ThreadPoolExecutor(4) as pool:
        for case, lines in zip(CASES, pool.map(judge, CASES)):
            print("case %s: %s" % (case[0], "ok" if not lines else "%d problem(s)" % len(lines)), flush=True)
            for line in lines:
                check(False, line)


if __name__ == "__main__":
    sys.exit(e2e_util.main({"hevc": main}))
