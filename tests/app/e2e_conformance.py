#!/usr/bin/env python3
"""Create_MP4 on H.264 pictures that are not one frame per access unit with
its slices in order: the public conformance bitstreams (field pictures, PAFF,
PAFF + MBAFF, MMCO operations; ../shared/conformance/h264, skipped when
absent), and two fixtures cut from libx264 multi-slice streams: pictures that
lost their first slice (a camera stream after packet loss), and pictures
whose slices come in another order than their macroblocks (arbitrary slice
order, Baseline).

Each muxed file is judged against the decode of the raw stream (for the
reordered slices: of the stream before its slices were moved, since ffmpeg's
raw parser cuts a picture at every slice that starts further up):
- ffmpeg: the decoded frames equal the raw stream's, frame for frame; one
  sample per frame; the samples sorted by presentation time are the display
  order (ffprobe's coded_picture_number of the raw decode); decode durations,
  edit list and composition offsets as e2e_bframes judges them; the sync
  samples are the IDR frames;
- GStreamer: its decode of the file equals its decode of the raw stream.
"""
import hashlib
import os
import struct
import sys
from concurrent.futures import ThreadPoolExecutor

import e2e_util
from e2e_util import check, create, media, run
from e2e_bframes import box_problems, framemd5, probe_csv, time_problems, video_tables
from mp4boxes import find  # noqa: E402  (e2e_bframes puts tests/lib on the path)

CONFORMANCE = os.environ.get("ORVEX_CONFORMANCE_DIR") or os.path.normpath(
    os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "shared", "conformance", "h264"))
FPS = 25


# ------------------------------------------------------------ fixtures ---

def nal_units(data):
    """(start, end) of every NAL unit (from its header byte) of an Annex B stream."""
    starts, i = [], data.find(b"\x00\x00\x01")
    while i >= 0:
        starts.append(i + 3)
        i = data.find(b"\x00\x00\x01", i + 3)
    units = []
    for k, s in enumerate(starts):
        e = starts[k + 1] - 3 if k + 1 < len(starts) else len(data)
        while k + 1 < len(starts) and e > s and data[e - 1] == 0:
            e -= 1  # the zero of a four-byte start code
        units.append((s, e))
    return units


def first_mb(unit):
    """first_mb_in_slice: the first ue(v) after the NAL header."""
    bits = "".join(format(b, "08b") for b in unit[1:9])
    zeros = bits.index("1")
    return int(bits[zeros:2 * zeros + 1], 2) - 1


def pictures(data):
    """The stream as [leading non-slice units, [slices of picture 0]], ... with
    a new picture at each slice that starts at macroblock 0 (libx264 streams)."""
    pics, lead = [], []
    for s, e in nal_units(data):
        u = data[s:e]
        if u[0] & 0x1F in (1, 5):
            if first_mb(u) == 0:
                pics.append((lead, []))
                lead = []
            pics[-1][1].append(u)
        else:
            lead.append(u)
    return pics


def annexb(units):
    return b"".join(b"\x00\x00\x00\x01" + u for u in units)


def x264(name, extra):
    return media(name + ".h264", ["-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-frames:v", "50",
                                  "-c:v", "libx264", "-profile:v", "baseline", "-g", "25", "-x264-params",
                                  "slices=4:" + extra, "-f", "h264"])


def lost_first_slices():
    """Pictures 7, 18, 29 and 40 without their first slice."""
    path = os.path.join(e2e_util.ARGS.work, "media", "lost_first_slices.h264")
    if not os.path.exists(path):
        src = open(x264("slices4", "keyint=25"), "rb").read()
        out = []
        for k, (lead, slices) in enumerate(pictures(src)):
            out += lead + (slices[1:] if k in (7, 18, 29, 40) else slices)
        open(path, "wb").write(annexb(out))
    return path


def slices_out_of_order(name, order):
    """Every picture's slices sent in the given order; the stream in order; the
    bytes of each picture with its leading units. Deblocking across slice
    edges is off, so the order slices are decoded in cannot change a picture."""
    ordered = x264("slices4_nodeblock", "keyint=25:no-deblock=1")
    path = os.path.join(e2e_util.ARGS.work, "media", name + ".h264")
    out, sizes = [], []
    for lead, slices in pictures(open(ordered, "rb").read()):
        assert len(slices) == 4
        units = lead + [slices[i] for i in order]
        out += units
        sizes.append(sum(4 + len(u) for u in units))
    if not os.path.exists(path):
        open(path, "wb").write(annexb(out))
    return path, ordered, sizes


# -------------------------------------------------------------- judges ---

def gst_sha1s(source):
    """SHA-1 of every picture GStreamer decodes (I420); None when it fails."""
    r = run(["gst-launch-1.0", "-q"] + source + ["!", "h264parse", "!", "avdec_h264", "!", "videoconvert", "!",
                                                  "video/x-raw,format=I420", "!", "checksumsink", "sync=false"],
            timeout=300)
    if r.returncode != 0:
        return None
    return [ln.split()[-1] for ln in r.stdout.decode(errors="replace").splitlines() if ln.strip()]


def ffmpeg_sha1s(path, width, height):
    """SHA-1 of every picture ffmpeg decodes from a raw stream, as GStreamer's I420."""
    r = run(["ffmpeg", "-nostdin", "-v", "error", "-f", "h264", "-i", path, "-map", "0:v:0", "-fps_mode",
             "passthrough", "-pix_fmt", "yuv420p", "-f", "rawvideo", "-"])
    n = width * height * 3 // 2
    return [hashlib.sha1(r.stdout[i:i + n]).hexdigest() for i in range(0, len(r.stdout), n)]


def raw_frames(path):
    """(coded_picture_number, key_frame) of the raw stream's decoded frames, in display order."""
    rows = probe_csv(path, ["-f", "h264", "-show_entries", "frame=coded_picture_number,key_frame"])
    return [(int(r[1]), r[0] == "1") for r in rows]


def judge(case):
    name, raw, ref, sizes = case
    lines = []

    def expect(cond, msg):
        if not cond:
            lines.append("%s: %s" % (name, msg))

    want = framemd5(ref, "h264")
    shown = raw_frames(ref)
    if not want or len(shown) != len(want):
        return ["%s: ffmpeg does not decode the reference stream" % name]
    out = os.path.join(e2e_util.ARGS.work, "out", name + ".mp4")
    os.makedirs(os.path.dirname(out), exist_ok=True)
    size = probe_csv(raw, ["-f", "h264", "-show_entries", "stream=width,height"])
    width, height = (int(v) for v in size[0][:2])
    res, log, err = create([[1, raw, "H264", width, height, FPS * 1000, 0, 0, "", "AAC_LC", 0, 0, 0, out, 0]])
    if res != [0]:
        return ["%s: Create_MP4 failed:\n%s" % (name, (log + err)[-2000:])]
    if sizes is not None:
        # No decoder here takes a picture whose slice at macroblock 0 comes
        # later ("Broken frame packetizing"): the samples are judged by their bytes.
        t = video_tables(out)
        data = open(out, "rb").read()
        stsz = find(data, *find(data, 0, len(data), "moov"), "trak", "mdia", "minf", "stbl", "stsz")
        n = struct.unpack(">I", data[stsz[0] + 8:stsz[0] + 12])[0]
        got_sizes = list(struct.unpack(">%dI" % n, data[stsz[0] + 12:stsz[0] + 12 + 4 * n]))
        expect(got_sizes == sizes, "sample sizes %s..., pictures %s..." % (got_sizes[:8], sizes[:8]))
        return lines
    got = framemd5(out)
    expect(got == want, "ffmpeg's decode differs from the raw stream's (%s frames, raw %d)"
           % (len(got) if got is not None else "no", len(want)))
    order = [c for c, _ in shown]
    reorders = order != sorted(order)
    for p in time_problems(out, len(want), reorders) + box_problems(out, len(want), FPS, reorders):
        expect(False, p)
    t = video_tables(out)
    deltas = [d for c, d in t["stts"] for _ in range(c)]
    offsets = [o for c, o in t["ctts"] for _ in range(c)] if t["ctts"] else [0] * len(deltas)
    if len(offsets) == len(deltas) == len(want):
        dts = [sum(deltas[:i]) for i in range(len(deltas))]
        presented = sorted(range(len(dts)), key=lambda i: dts[i] + offsets[i])
        expect(presented == order, "presentation order %s..., display order %s..." % (presented[:12], order[:12]))
    data = open(out, "rb").read()
    moov = find(data, 0, len(data), "moov")
    stss = find(data, *moov, "trak", "mdia", "minf", "stbl", "stss")
    sync = list(range(1, len(want) + 1))
    if stss:
        n = struct.unpack(">I", data[stss[0] + 4:stss[0] + 8])[0]
        sync = list(struct.unpack(">%dI" % n, data[stss[0] + 8:stss[0] + 8 + 4 * n]))
    idr = sorted(c + 1 for c, key in shown if key)
    expect(sync == idr, "sync samples %s, IDR frames %s" % (sync[:12], idr[:12]))
    gst_got = gst_sha1s(["filesrc", "location=" + out, "!", "qtdemux"])
    gst_ref = gst_sha1s(["filesrc", "location=" + ref])
    what = "its decode of the raw stream"
    if gst_ref is None or len(gst_ref) != len(want):
        # h264parse refuses the raw stream, or glues a picture that lost its
        # first slice to the one before: ffmpeg's decode of the raw stream
        what = "ffmpeg's decode of the raw stream (GStreamer's own has %s pictures)" % (
            len(gst_ref) if gst_ref is not None else "no")
        gst_ref = ffmpeg_sha1s(ref, width, height)
    print("%s: GStreamer compared with %s" % (name, what), flush=True)
    expect(gst_got == gst_ref, "GStreamer's decode differs from %s (%s pictures, %d there)"
           % (what, len(gst_got) if gst_got is not None else "no", len(gst_ref)))
    return lines


def main():
    cases = [("lost_first_slices", lost_first_slices(), None, None)]
    # Macroblock 0 first, the others out of order: decoders take these.
    aso, ordered, _ = slices_out_of_order("slices_0312", (0, 3, 1, 2))
    cases.append(("slices_0312", aso, ordered, None))
    # A slice further down before the slice at macroblock 0.
    aso, ordered, sizes = slices_out_of_order("slices_2031", (2, 0, 3, 1))
    cases.append(("slices_2031", aso, ordered, sizes))
    if os.path.isdir(CONFORMANCE):
        for f in sorted(os.listdir(CONFORMANCE)):
            if f.endswith((".264", ".avc")):
                cases.append((f, os.path.join(CONFORMANCE, f), None, None))
    else:
        print("no conformance streams at %s: only the fixtures" % CONFORMANCE)
    cases = [(n, raw, ref or raw, sizes) for n, raw, ref, sizes in cases]
    with ThreadPoolExecutor(4) as pool:
        for case, lines in zip(cases, pool.map(judge, cases)):
            print("case %s: %s" % (case[0], "ok" if not lines else "%d problem(s)" % len(lines)), flush=True)
            for line in lines:
                check(False, line)


if __name__ == "__main__":
    sys.exit(e2e_util.main({"pictures": main}))
