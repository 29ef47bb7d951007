#!/usr/bin/env python3
"""End-to-end tests of how Create_MP4 describes its streams, judged by
independent readers: the pixel aspect ratio of non-square pixels (pasp and the
tkhd display width, read by ffprobe and GStreamer's qtdemux), the AAC object
type of Main and LTP streams (ffprobe's profile), and an H.264 stream whose
picture size changes on the way (one sample description per size, decoded
picture for picture by ffmpeg, GStreamer and VLC)."""
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time

import e2e_util
from e2e_util import check, create, media, run

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from mp4boxes import boxes  # noqa: E402
from mp4boxes import find as find_box  # noqa: E402


def outpath(name):
    d = os.path.join(e2e_util.ARGS.work, "out", e2e_util.ARGS.group)
    os.makedirs(d, exist_ok=True)
    return os.path.join(d, name)


def mux(name, video=None, width=320, height=240, fps=25000, audio=None, rate=44100, fmt="H264"):
    out = outpath(name)
    args = [1 if video else 0, video or "", fmt, width, height, fps, 0,
            1 if audio else 0, audio or "", "AAC_LC", rate, 1000, 0, out, 0]
    results, stdout, _ = create([args])
    check(results == [0], "%s: Create_MP4 gave %s\n%s" % (name, results, stdout[-2000:]))
    return out


def ffprobe(path, entries, stream="v:0"):
    r = run(["ffprobe", "-v", "error", "-select_streams", stream, "-show_entries", "stream=" + entries,
             "-of", "default=noprint_wrappers=1", path])
    return dict(ln.split("=", 1) for ln in r.stdout.decode().splitlines() if "=" in ln)


def video_track(data):
    moov = find_box(data, 0, len(data), "moov")
    for kind, s, e in boxes(data, moov[0], moov[1]):
        if kind == "trak" and find_box(data, s, e, "mdia", "minf", "vmhd"):
            return s, e
    raise ValueError("no video track")


def sample_entries(data, trak):
    """(type, start, end) of every entry of the video track's stsd."""
    s, e = find_box(data, trak[0], trak[1], "mdia", "minf", "stbl", "stsd")
    count = struct.unpack(">I", data[s + 4:s + 8])[0]
    entries = list(boxes(data, s + 8, e))
    check(len(entries) == count, "stsd says %d entries and holds %d" % (count, len(entries)))
    return entries


def stsc(data, trak):
    s, _ = find_box(data, trak[0], trak[1], "mdia", "minf", "stbl", "stsc")
    n = struct.unpack(">I", data[s + 4:s + 8])[0]
    return [struct.unpack(">III", data[s + 8 + 12 * i:s + 20 + 12 * i]) for i in range(n)]


def tkhd_size(data, trak):
    s, e = find_box(data, trak[0], trak[1], "tkhd")
    return struct.unpack(">II", data[e - 8:e])  # 16.16 width, height


def gst_caps(path):
    r = run(["gst-launch-1.0", "-v", "filesrc", "location=" + path, "!", "qtdemux", "!", "fakesink"], timeout=60)
    return r.stdout.decode(errors="replace")


# ------------------------------------------------------------- aspect ---

def group_aspect():
    cases = [  # format, size, SAR given to the encoder, pasp expected, display width ffmpeg gives
        ("H264", "720x576", "16/11", (16, 11), "20:11"),  # PAL 4:3 widescreen, aspect_ratio_idc 4
        ("H264", "720x480", "40/33", (40, 33), "20:11"),  # aspect_ratio_idc 5
        ("H264", "640x360", "3/4", (3, 4), "4:3"),        # Extended_SAR, narrower than square
        ("H264", "640x360", "1/1", None, "16:9"),         # square pixels: no pasp, as ever
        ("H265", "720x576", "16/11", (16, 11), "20:11"),
        ("H265", "640x360", "3/4", (3, 4), "4:3"),
        ("H265", "640x360", "1/1", None, "16:9"),
    ]
    encoders = {"H264": ["-c:v", "libx264", "-preset", "veryfast", "-f", "h264"],
                "H265": ["-c:v", "libx265", "-x265-params", "log-level=error", "-f", "hevc"]}
    for fmt, size, sar, pasp, dar in cases:
        w, h = (int(v) for v in size.split("x"))
        name = "sar_%s_%s_%s" % (fmt, size, sar.replace("/", "_"))
        raw = media(name + ".raw", ["-f", "lavfi", "-i", "testsrc2=size=%s:rate=25" % size, "-frames:v", "20",
                                    "-vf", "setsar=" + sar, "-pix_fmt", "yuv420p"] + encoders[fmt])
        out = mux(name + ".mp4", raw, w, h, fmt=fmt)
        data = open(out, "rb").read()
        trak = video_track(data)
        entries = sample_entries(data, trak)
        kind, s, e = entries[0]
        found = find_box(data, s + 78, e, "pasp")  # the children follow the 78 bytes of the entry
        tw, th = tkhd_size(data, trak)
        if pasp is None:
            check(found is None, "%s: square pixels got a pasp box" % name)
            check((tw, th) == (w << 16, h << 16), "%s: tkhd %x x %x, want the picture size" % (name, tw, th))
        else:
            check(found is not None and data[found[0]:found[1]] == struct.pack(">II", *pasp),
                  "%s: pasp %s, want %s" % (name, found and data[found[0]:found[1]].hex(), pasp))
            want = (w << 16) * pasp[0] // pasp[1]
            check((tw, th) == (want, h << 16), "%s: tkhd width %x, want %x (display aspect)" % (name, tw, want))
        p = ffprobe(out, "sample_aspect_ratio,display_aspect_ratio")
        want_sar = "%d:%d" % pasp if pasp else "1:1"
        check(p.get("sample_aspect_ratio") == want_sar and p.get("display_aspect_ratio") == dar,
              "%s: ffprobe reads %s, want SAR %s DAR %s" % (name, p, want_sar, dar))
        caps = gst_caps(out)
        want_par = "pixel-aspect-ratio=(fraction)%d/%d" % (pasp if pasp else (1, 1))
        check(want_par in caps, "%s: qtdemux caps lack %s" % (name, want_par))


# --------------------------------------------------------- aac profile ---

def group_aac_profile():
    for profile, want in (("aac_main", "Main"), ("aac_ltp", "LTP"), ("aac_low", "LC")):
        raw = media(profile + ".aac", ["-f", "lavfi", "-i", "sine=frequency=330:sample_rate=44100", "-t", "1",
                                       "-c:a", "aac", "-strict", "-2", "-profile:a", profile, "-b:a", "64k", "-f", "adts"])
        out = mux(profile + ".mp4", audio=raw)
        p = ffprobe(out, "profile,sample_rate", "a:0")
        check(p.get("profile") == want, "%s: ffprobe profile %s, want %s" % (profile, p.get("profile"), want))
        # Decoded as the raw stream decodes: the object type is the stream's.
        md5 = [run(["ffmpeg", "-v", "error", "-i", f, "-f", "md5", "-"]).stdout for f in (out, raw)]
        check(md5[0] == md5[1] and md5[0], "%s: decoded audio differs from the raw stream's" % profile)


# ------------------------------------------------- resolution change ---

FRAME_BITS = 8


def strip(offset):
    """Black strip over the top eighth of each picture with its index (from offset) in white blocks."""
    return ",".join(["drawbox=x=0:y=0:w=iw:h=ih/8:color=black:t=fill"] +
                    ["drawbox=x=%d*iw/%d:y=0:w=iw/%d:h=ih/8:color=white:t=fill:enable='bitand(n+%d,%d)'"
                     % (k, FRAME_BITS, FRAME_BITS, offset, 1 << k) for k in range(FRAME_BITS)])


def part(name, size, offset, frames):
    return media(name, ["-f", "lavfi", "-i", "testsrc2=size=%s:rate=25" % size, "-frames:v", str(frames),
                        "-vf", strip(offset), "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p",
                        "-bf", "2", "-f", "h264"])


def numbers_of(png_dir):
    r = run(["ffmpeg", "-nostdin", "-v", "error", "-i", os.path.join(png_dir, "q%05d.png"), "-vf",
             "crop=iw:ih/8:0:0,scale=%d:1:flags=area,format=gray" % FRAME_BITS, "-f", "rawvideo", "-"])
    d = r.stdout
    return [sum((d[i + k] > 128) << k for k in range(FRAME_BITS)) for i in range(0, len(d) - FRAME_BITS + 1, FRAME_BITS)]


def vlc_shown(path):
    """The indexes of the pictures VLC shows, in showing order. Its snapshot
    filter starts counting again when the picture size changes, so every
    snapshot is moved away as soon as it is complete."""
    tmp = tempfile.mkdtemp(prefix="orvex-vlc-")
    try:
        os.chmod(tmp, 0o755)
        scenes, kept, home = (os.path.join(tmp, d) for d in ("s", "k", "h"))
        for d in (scenes, kept, home):
            os.makedirs(d)
            os.chmod(d, 0o777)
        copy = os.path.join(tmp, os.path.basename(path))
        shutil.copyfile(path, copy)
        os.chmod(copy, 0o644)
        cmd = ["cvlc", "-I", "dummy", "--vout", "dummy", "--aout", "dummy", "--play-and-exit", "--no-interact",
               "--no-drop-late-frames", "--no-skip-frames", "--no-avcodec-hurry-up", "--video-filter=scene",
               "--scene-format=png", "--scene-ratio=1", "--scene-prefix=p", "--scene-path=" + scenes,
               "--scene-width=64", "--scene-height=64", copy]
        if os.geteuid() == 0:  # VLC refuses to run as root
            cmd = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "env", "HOME=" + home] + cmd
        moved, done = [0], threading.Event()

        def mover():
            while True:
                names = sorted(n for n in os.listdir(scenes) if n.endswith(".png"))  # .swp while written
                for n in names:
                    os.rename(os.path.join(scenes, n), os.path.join(kept, "q%05d.png" % moved[0]))
                    moved[0] += 1
                if done.is_set() and not names:
                    return
                time.sleep(0.002)

        t = threading.Thread(target=mover)
        t.start()
        try:
            subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
        finally:
            done.set()
            t.join()
        return numbers_of(kept) if moved[0] else []
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def framemd5(path):
    # -autoscale 0: each picture at its own size, not scaled to the first.
    r = run(["ffmpeg", "-v", "error", "-i", path, "-autoscale", "0", "-f", "framemd5", "-fps_mode", "passthrough", "-"])
    return [ln.split(",")[4:] for ln in r.stdout.decode().splitlines() if ln.startswith("0,")]


def gst_sums(path, demux):
    r = run(["gst-launch-1.0", "-q", "filesrc", "location=" + path] + demux +
            ["h264parse", "!", "avdec_h264", "!", "videoconvert", "!", "video/x-raw,format=I420", "!",
             "checksumsink", "sync=false"], timeout=120)
    return [ln.split()[1] for ln in r.stdout.decode().splitlines() if len(ln.split()) == 2]


def group_resolution():
    n1, n2 = 40, 40
    first = part("rc_720p.h264", "1280x720", 0, n1)
    second = part("rc_1080p.h264", "1920x1080", n1, n2)
    raw = os.path.join(e2e_util.ARGS.work, "media", "rc_720p_1080p.h264")
    with open(raw, "wb") as f:
        for p in (first, second):
            f.write(open(p, "rb").read())
    out = mux("rc.mp4", raw, 1280, 720)
    data = open(out, "rb").read()
    trak = video_track(data)
    entries = sample_entries(data, trak)
    sizes = [struct.unpack(">HH", data[s + 24:s + 28]) for _, s, _ in entries]
    check([k for k, _, _ in entries] == ["avc1", "avc1"] and sizes == [(1280, 720), (1920, 1080)],
          "sample entries %s of sizes %s, want avc1 1280x720 and avc1 1920x1080" % ([k for k, _, _ in entries], sizes))
    table = stsc(data, trak)
    check(table == [(1, n1, 1), (2, n2, 2)], "stsc %s, want the first %d samples on entry 1, the rest on 2" % (table, n1))

    got, want = framemd5(out), framemd5(raw)
    check(len(want) == n1 + n2 and got == want, "ffmpeg: %d pictures, raw stream %d, %s" % (
        len(got), len(want), "equal" if got == want else "not the same pictures"))
    check([g[0].strip() for g in got[n1 - 1:n1 + 1]] == ["1382400", "3110400"],
          "ffmpeg: the pictures do not change size at picture %d" % n1)
    sums, ref = gst_sums(out, ["!", "qtdemux", "!"]), gst_sums(raw, ["!"])
    check(len(ref) == n1 + n2 and sums == ref, "GStreamer: %d pictures, raw stream %d%s" % (
        len(sums), len(ref), "" if sums == ref else ", not the same pictures"))

    # VLC: every picture shown once, in order. At the change it may let the
    # last picture of the first size go unshown, as it may at the end of any
    # input; pictures lost beyond that are the fault (one entry for both
    # sizes loses some thirty). A busy machine may also let the first picture
    # go by, so it plays again, at the same rate: played slower than real
    # time, VLC (3.0) restarts its decoder at the second description without
    # the first picture there and shows the rest of that size gray, where
    # ffmpeg and GStreamer (above) decode every picture.
    want = list(range(n1 + n2))
    tries = []
    for _ in range(3):
        shown = vlc_shown(out)
        held = [n for i, n in enumerate(shown) if i == 0 or n != shown[i - 1]]
        tries.append(held)
        if held in (want, [n for n in want if n != n1 - 1]):
            break
    check(tries[-1] in (want, [n for n in want if n != n1 - 1]), "VLC: pictures shown %s" % [
        (len(h), sorted(set(want) - set(h))[:12]) for h in tries])

    # A stream without a change keeps one description and one stsc entry.
    out1 = mux("rc_single.mp4", first, 1280, 720)
    d1 = open(out1, "rb").read()
    t1 = video_track(d1)
    check(len(sample_entries(d1, t1)) == 1 and stsc(d1, t1) == [(1, n1, 1)],
          "the stream without a change got %d entries, stsc %s" % (len(sample_entries(d1, t1)), stsc(d1, t1)))


GROUPS = {"aspect": group_aspect, "aac_profile": group_aac_profile, "resolution": group_resolution}

if __name__ == "__main__":
    sys.exit(e2e_util.main(GROUPS))
