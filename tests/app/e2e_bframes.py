#!/usr/bin/env python3
"""Create_MP4 on H.264 streams whose pictures are reordered (B-frames).

Each case encodes a stream with libx264 straight into an MP4 (ffmpeg's own
file, with its composition offsets and edit list: the control), takes the
Annex B stream out of it unchanged, muxes that stream with Create_MP4 and
judges our file with ffmpeg:
- decode: the frames equal the raw stream's, frame for frame;
- packets (ffprobe, decode order): decode times strictly increasing; the
  presentation times, sorted, are the decode times shifted by one constant
  c >= 0 (every picture lands on a decode slot; c is the reorder delay, 0
  exactly when the stream does not reorder); the first picture shows at 0;
- frames (ffprobe -show_frames, which come out of the decoder in display
  order): their times are exactly the sorted presentation times, so they rise
  strictly and no picture is shown at another picture's slot;
- boxes: whole-millisecond decode durations that never drift more than a
  millisecond from the frame clock; without reordering no ctts and an edit list from
  media time 0; with reordering a version 0 ctts, run-length coded, over every
  sample, offsets >= 0 with the smallest 0, and an edit list from the
  earliest composition time.
ffmpeg's control file must pass the time judges too: that guards the judges.
"""
import hashlib
import os
import struct
import sys
from concurrent.futures import ThreadPoolExecutor

import e2e_util
from e2e_util import check, create, media, run

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from mp4boxes import boxes, find  # noqa: E402

B3_PYRAMID = ["-bf", "3", "-x264-params", "b-adapt=0:b-pyramid=normal"]
CASES = [
    # name, frame rate, rate for Create_MP4 (fps x 1000), encoder arguments, reorders
    ("bf3_pyramid_25", "25", 25000, B3_PYRAMID, True),
    # With an AAC track the pictures that wait for their presentation times
    # are interleaved with audio samples.
    ("bf3_pyramid_25_aac", "25", 25000, B3_PYRAMID, True),
    ("bf3_pyramid_2997", "30000/1001", 29970, B3_PYRAMID, True),
    ("bf2_flat_25", "25", 25000, ["-bf", "2", "-x264-params", "b-adapt=0:b-pyramid=none"], True),
    ("bf3_adaptive_opengop_30", "30", 30000, ["-bf", "3", "-x264-params", "open-gop=1"], True),
    ("bf2_mbaff_25", "25", 25000, ["-bf", "2", "-x264-params", "interlaced=1:b-adapt=0"], True),
    # x264 gives a stream without B-frames picture order count type 2 ...
    ("nob_high_25", "25", 25000, ["-bf", "0"], False),
    # ... and an interlaced one type 0: order counts, but no reordering.
    ("nob_mbaff_2997", "30000/1001", 29970, ["-bf", "0", "-x264-params", "interlaced=1"], False),
]


def encode(name, rate, args):
    """ffmpeg's own MP4 of a libx264 stream, and that stream as Annex B."""
    ref = media(name + ".ref.mp4", ["-f", "lavfi", "-i", "testsrc2=size=320x240:rate=" + rate, "-t", "2",
                                    "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-g", "12"]
                + args + ["-f", "mp4"])
    raw = media(name + ".h264", ["-i", ref, "-map", "0:v", "-c", "copy", "-bsf:v", "h264_mp4toannexb", "-f", "h264"])
    return ref, raw


def aac():
    return media("s44100.aac", ["-f", "lavfi", "-i", "sine=frequency=330:sample_rate=44100", "-t", "2", "-ac", "2",
                                "-c:a", "aac", "-b:a", "64k", "-f", "adts"])


def pcm_md5(path, fmt=None):
    r = run(["ffmpeg", "-nostdin", "-v", "error"] + (["-f", fmt] if fmt else []) +
            ["-i", path, "-map", "0:a:0", "-f", "s16le", "-"])
    return hashlib.md5(r.stdout).hexdigest() if r.returncode == 0 and r.stdout else None


def mux(raw, fps1000, out, audio=None):
    res, log, err = create([[1, raw, "H264", 320, 240, fps1000, 0, 1 if audio else 0, audio or "", "AAC_LC",
                             44100, 1000, 0, out, 0]])
    return res == [0], log[-2000:] + err[-1000:]


# ------------------------------------------------------------- ffmpeg ---

def framemd5(path, fmt=None):
    r = run(["ffmpeg", "-nostdin", "-v", "error"] + (["-f", fmt] if fmt else []) +
            ["-i", path, "-map", "0:v:0", "-fps_mode", "passthrough", "-f", "framemd5", "-"])
    if r.returncode != 0:
        return None
    return [l.split(",")[-1].strip() for l in r.stdout.decode().splitlines() if l and not l.startswith("#")]


def probe_csv(path, what):
    r = run(["ffprobe", "-v", "error", "-select_streams", "v:0"] + what + ["-of", "csv=p=0", path])
    return [l.split(",") for l in r.stdout.decode().splitlines() if l.strip()]


def time_problems(path, count, reorders):
    """What is wrong with the presentation times of path's video (empty: nothing)."""
    packets = probe_csv(path, ["-show_entries", "packet=pts,dts"])
    try:
        pts = [int(p) for p, _ in packets]
        dts = [int(d) for _, d in packets]
    except ValueError:
        return ["packets without time stamps: %s" % packets[:4]]
    if len(pts) != count:
        return ["%d packets for %d pictures" % (len(pts), count)]
    problems = []
    if any(b <= a for a, b in zip(dts, dts[1:])):
        problems.append("decode times not strictly increasing: %s" % dts[:12])
    slots = sorted(pts)
    shift = slots[0] - dts[0]
    if len(set(pts)) != count:
        problems.append("two pictures share a presentation time: %s" % pts[:12])
    elif any(s - d != shift for s, d in zip(slots, dts)):
        problems.append("sorted presentation times are not the decode times shifted by one constant: "
                        "pts %s, dts %s" % (slots[:12], dts[:12]))
    if slots[0] != 0:
        problems.append("first picture shows at %d, not 0" % slots[0])
    if reorders and shift <= 0:
        problems.append("the stream reorders but presentation times equal decode times (shift %d)" % shift)
    if not reorders and pts != dts:
        problems.append("no reordering, yet presentation times differ from decode times: %s" % pts[:12])
    frames = [f[0] for f in probe_csv(path, ["-show_entries", "frame=pts"])]
    if frames != [str(s) for s in slots]:
        problems.append("decoded pictures in display order carry the times %s, expected %s"
                        % (frames[:12], slots[:12]))
    return problems


# -------------------------------------------------------------- boxes ---


def video_tables(path):
    """The video track's timing boxes: movie timescale, media timescale, stts, ctts, elst."""
    data = open(path, "rb").read()
    moov = find(data, 0, len(data), "moov")
    mvhd = find(data, *moov, "mvhd")
    t = {"movie_scale": struct.unpack(">I", data[mvhd[0] + (20 if data[mvhd[0]] else 12):][:4])[0]}
    for kind, s, e in boxes(data, *moov):
        hdlr = find(data, s, e, "mdia", "hdlr") if kind == "trak" else None
        if hdlr and data[hdlr[0] + 8:hdlr[0] + 12] == b"vide":
            break
    else:
        raise ValueError("no video track")
    mdhd = find(data, s, e, "mdia", "mdhd")
    t["scale"] = struct.unpack(">I", data[mdhd[0] + (20 if data[mdhd[0]] else 12):][:4])[0]
    stbl = find(data, s, e, "mdia", "minf", "stbl")
    st = find(data, *stbl, "stts")
    n = struct.unpack(">I", data[st[0] + 4:st[0] + 8])[0]
    t["stts"] = [struct.unpack(">II", data[st[0] + 8 + 8 * i:st[0] + 16 + 8 * i]) for i in range(n)]
    ct = find(data, *stbl, "ctts")
    t["ctts"] = None
    if ct:
        ver_flags, n = struct.unpack(">II", data[ct[0]:ct[0] + 8])
        t["ctts_version"] = ver_flags
        t["ctts"] = [struct.unpack(">II", data[ct[0] + 8 + 8 * i:ct[0] + 16 + 8 * i]) for i in range(n)]
    el = find(data, s, e, "edts", "elst")
    t["elst"] = None
    if el:
        ver, n = data[el[0]], struct.unpack(">I", data[el[0] + 4:el[0] + 8])[0]
        fmt, size = (">QqHH", 20) if ver else (">IiHH", 12)
        t["elst"] = [struct.unpack(fmt, data[el[0] + 8 + size * i:el[0] + 8 + size * (i + 1)]) for i in range(n)]
    return t


def box_problems(path, count, fps, reorders):
    try:
        t = video_tables(path)
    except (ValueError, TypeError, struct.error) as e:
        return ["the file does not parse: %s" % e]
    problems = []
    deltas = [d for c, d in t["stts"] for _ in range(c)]
    if t["scale"] != 1000 or len(deltas) != count:
        return ["media timescale %d with %d decode durations, expected 1000 and %d" % (t["scale"], len(deltas), count)]
    decode, clock = [], 0
    for i, d in enumerate(deltas):
        decode.append(clock)
        clock += d
        if abs(clock - (i + 1) * 1000.0 / fps) > 1 + 1e-6:
            problems.append("decode durations drift from the frame clock at frame %d: %s" % (i, deltas[:12]))
            break
    elst = t["elst"] or []
    if len(elst) != 1:
        return problems + ["edit list %s, expected one entry" % elst]
    seg, media_time, rate, _ = elst[0]
    if rate != 1 or abs(seg / t["movie_scale"] - count / fps) > 1 / fps:
        problems.append("edit %s lasts %.3f s for %d pictures" % (elst[0], seg / t["movie_scale"], count))
    if not reorders:
        if t["ctts"] is not None:
            problems.append("a ctts box for a stream without reordering")
        if media_time != 0:
            problems.append("edit list starts at media time %d, expected 0" % media_time)
        return problems
    runs = t["ctts"]
    if runs is None:
        return problems + ["no ctts box for a stream with reordering"]
    offsets = [o for c, o in runs for _ in range(c)]
    if t["ctts_version"] != 0:
        problems.append("ctts version/flags %08x, expected 0" % t["ctts_version"])
    if any(c == 0 for c, _ in runs) or any(a[1] == b[1] for a, b in zip(runs, runs[1:])):
        problems.append("ctts is not run-length coded: %s" % runs[:8])
    if len(offsets) != count:
        return problems + ["ctts covers %d samples of %d" % (len(offsets), count)]
    if min(offsets) != 0 or max(offsets) >= 1 << 31:
        problems.append("composition offsets range %d..%d, expected from 0" % (min(offsets), max(offsets)))
    earliest = min(d + o for d, o in zip(decode, offsets))
    if media_time != earliest:
        problems.append("edit list starts at media time %d, earliest composition time %d" % (media_time, earliest))
    return problems


# -------------------------------------------------------------- cases ---

def judge(case):
    name, rate, fps1000, args, reorders = case
    lines = []

    def expect(cond, msg):
        if not cond:
            lines.append("%s: %s" % (name, msg))

    ref, raw = encode(name, rate, args)
    want = framemd5(raw, "h264")
    if not want:
        return ["%s: ffmpeg does not decode the raw stream" % name]
    for p in time_problems(ref, len(want), reorders):
        lines.append("%s: ffmpeg's own MP4 fails the judge, so the judge is wrong: %s" % (name, p))
    out = os.path.join(e2e_util.ARGS.work, "out", name + ".mp4")
    os.makedirs(os.path.dirname(out), exist_ok=True)
    audio = aac() if name.endswith("_aac") else None
    ok, log = mux(raw, fps1000, out, audio)
    if not ok:
        return lines + ["%s: Create_MP4 failed:\n%s" % (name, log)]
    if audio:
        expect(pcm_md5(out) == pcm_md5(audio, "aac"), "decoded audio differs from the raw stream's")
    got = framemd5(out)
    expect(got == want, "decoded video differs from the raw stream's (%s frames, raw %d)"
           % (len(got) if got is not None else "no", len(want)))
    fps = fps1000 / 1000.0
    for p in time_problems(out, len(want), reorders) + box_problems(out, len(want), fps, reorders):
        expect(False, p)
    return lines


def main():
    with ThreadPoolExecutor(4) as pool:
        for case, lines in zip(CASES, pool.map(judge, CASES)):
            print("case %s: %s" % (case[0], "ok" if not lines else "%d problem(s)" % len(lines)), flush=True)
            for line in lines:
                check(False, line)


if __name__ == "__main__":
    sys.exit(e2e_util.main({"bframes": main}))
