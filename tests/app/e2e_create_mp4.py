#!/usr/bin/env python3
"""End-to-end tests of Create_MP4 (libOrvex_App.so) on streams made by ffmpeg.

Each group makes its inputs with ffmpeg, calls the library through a small
host program that dlopens it, and judges the result with independent readers:
ffmpeg decodes the MP4 to exactly the frames and samples that decoding the raw
input gives, the sample tables say one sample per picture with sync samples on
the IDR pictures, and GStreamer's qtdemux decodes the file too.
"""
import hashlib
import os
import re
import shutil
import stat
import struct
import subprocess
import sys
import tempfile

import e2e_util
from e2e_util import check, create, fail, media, needed_libraries, run, sanitized

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from mp4boxes import boxes  # noqa: E402
from mp4boxes import find as path_box  # noqa: E402

# ---------------------------------------------------------------- media ---

def h264(name, seconds=2, rate="30", size="320x240", params=None, profile="high", bframes=None):
    args = ["-f", "lavfi", "-i", "testsrc2=size=%s:rate=%s" % (size, rate), "-t", str(seconds),
            "-c:v", "libx264", "-pix_fmt", "yuv420p", "-profile:v", profile, "-g", "12",
            "-preset", "veryfast"]
    if bframes is not None:
        args += ["-bf", str(bframes)]
    if params:
        args += ["-x264-params", params]
    return media(name, args + ["-f", "h264"])


def mjpeg(name, seconds=2):
    return media(name, ["-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30", "-t", str(seconds),
                        "-c:v", "mjpeg", "-pix_fmt", "yuvj420p", "-q:v", "5", "-f", "mjpeg"])


def aac(name, rate, channels, seconds=2):
    layout = "mono" if channels == 1 else "stereo"
    return media(name, ["-f", "lavfi", "-i",
                        "sine=frequency=330:sample_rate=%d,aformat=channel_layouts=%s" % (rate, layout),
                        "-t", str(seconds), "-c:a", "aac", "-b:a", "48k", "-f", "adts"])


def g711(name, law, seconds=2):
    fmt = "mulaw" if law == "ULAW" else "alaw"
    return media(name, ["-f", "lavfi", "-i", "sine=frequency=330:sample_rate=8000", "-t", str(seconds),
                        "-c:a", "pcm_" + fmt, "-f", fmt])


START_CODE = re.compile(b"\x00?\x00\x00\x01")


def rewrite_start_codes(src, name, code):
    """A copy of an Annex B stream with every start code in one form."""
    path = os.path.join(e2e_util.ARGS.work, "media", name)
    if not os.path.exists(path):
        data = open(src, "rb").read()
        open(path, "wb").write(START_CODE.sub(code, data))
    return path


def adts_frames(data):
    frames, pos = [], 0
    while pos + 7 <= len(data):
        n = ((data[pos + 3] & 3) << 11) | (data[pos + 4] << 3) | (data[pos + 5] >> 5)
        frames.append(data[pos:pos + n])
        pos += n
    return frames


def with_crc(src, name):
    """ADTS frames with protection_absent 0 and a two-byte CRC field."""
    path = os.path.join(e2e_util.ARGS.work, "media", name)
    if not os.path.exists(path):
        out = bytearray()
        for fr in adts_frames(open(src, "rb").read()):
            n = len(fr) + 2
            hdr = bytearray(fr[:7])
            hdr[1] &= 0xFE
            hdr[3] = (hdr[3] & 0xFC) | (n >> 11)
            hdr[4] = (n >> 3) & 0xFF
            hdr[5] = ((n & 7) << 5) | (hdr[5] & 0x1F)
            out += hdr + crc16_adts(hdr, fr[7:]) + fr[7:]
        open(path, "wb").write(out)
    return path


def crc16_adts(header, payload):
    # CRC-16 (x^16 + x^15 + x^2 + 1) over the header and, for one raw data
    # block, the whole payload; readers that skip the check accept any value.
    crc = 0xFFFF
    for b in bytes(header) + bytes(payload):
        crc ^= b << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x8005) & 0xFFFF if crc & 0x8000 else (crc << 1) & 0xFFFF
    return struct.pack(">H", crc)


def pictures(path):
    """IDR flags of the pictures of an Annex B stream, in decoding order."""
    data = open(path, "rb").read()
    flags = []
    for m in re.finditer(b"\x00\x00\x01", data):
        i = m.end()
        if i + 1 >= len(data):
            break
        t = data[i] & 0x1F
        if t in (1, 5) and data[i + 1] & 0x80:
            flags.append(t == 5)
    return flags


# ------------------------------------------------------------ MP4 reader ---

class Track:
    pass


def read_mp4(path):
    data = open(path, "rb").read()
    top = [k for k, _, _ in boxes(data, 0, len(data))]
    moov = path_box(data, 0, len(data), "moov")
    tracks = []
    for k, s, e in boxes(data, *moov):
        if k != "trak":
            continue
        t = Track()
        hdlr = path_box(data, s, e, "mdia", "hdlr")
        t.handler = data[hdlr[0] + 8:hdlr[0] + 12].decode("latin-1")
        mdhd = path_box(data, s, e, "mdia", "mdhd")
        ver = data[mdhd[0]]
        if ver == 1:
            t.timescale, t.duration = struct.unpack(">IQ", data[mdhd[0] + 20:mdhd[0] + 32])
        else:
            t.timescale, t.duration = struct.unpack(">II", data[mdhd[0] + 12:mdhd[0] + 20])
        stbl = path_box(data, s, e, "mdia", "minf", "stbl")
        stsd = path_box(data, *stbl, "stsd")
        entry = next(boxes(data, stsd[0] + 8, stsd[1]))
        t.entry = entry[0]
        t.channels = t.sample_size = None
        if t.handler == "soun":
            t.channels, t.sample_size = struct.unpack(">HH", data[entry[1] + 16:entry[1] + 20])
        stts = path_box(data, *stbl, "stts")
        n = struct.unpack(">I", data[stts[0] + 4:stts[0] + 8])[0]
        t.deltas = []
        for i in range(n):
            c, d = struct.unpack(">II", data[stts[0] + 8 + 8 * i:stts[0] + 16 + 8 * i])
            t.deltas += [d] * c
        stsz = path_box(data, *stbl, "stsz")
        size, count = struct.unpack(">II", data[stsz[0] + 4:stsz[0] + 12])
        t.sizes = [size] * count if size else list(
            struct.unpack(">%dI" % count, data[stsz[0] + 12:stsz[0] + 12 + 4 * count]))
        stss = path_box(data, *stbl, "stss")
        t.sync = None
        if stss:
            n = struct.unpack(">I", data[stss[0] + 4:stss[0] + 8])[0]
            t.sync = list(struct.unpack(">%dI" % n, data[stss[0] + 8:stss[0] + 8 + 4 * n]))
        tracks.append(t)
    return top, tracks


# -------------------------------------------------------------- judges ---

def video_md5s(path, fmt=None):
    cmd = ["ffmpeg", "-nostdin", "-v", "error"]
    if fmt:
        cmd += ["-f", fmt]
    cmd += ["-i", path, "-map", "0:v:0", "-fps_mode", "passthrough", "-f", "framemd5", "-"]
    r = run(cmd)
    if r.returncode != 0:
        return None
    return [l.split(",")[-1].strip() for l in r.stdout.decode().splitlines() if l and not l.startswith("#")]


def audio_md5(path, fmt=None, rate=None):
    cmd = ["ffmpeg", "-nostdin", "-v", "error"]
    if fmt:
        cmd += ["-f", fmt]
    if rate:
        cmd += ["-ar", str(rate), "-ac", "1"]
    cmd += ["-i", path, "-map", "0:a:0", "-f", "s16le", "-acodec", "pcm_s16le", "-"]
    r = run(cmd)
    if r.returncode != 0:
        return None, 0
    return hashlib.md5(r.stdout).hexdigest(), len(r.stdout)


def gst_decodes(path, has_video, has_audio):
    cmd = ["gst-launch-1.0", "-q", "filesrc", "location=" + path, "!", "qtdemux", "name=d"]
    if has_video:
        cmd += ["d.video_0", "!", "queue", "!", "decodebin", "!", "fakesink"]
    if has_audio:
        cmd += ["d.audio_0", "!", "queue", "!", "decodebin", "!", "fakesink"]
    r = run(cmd, timeout=120)
    return r.returncode == 0, r.stdout.decode(errors="replace") + r.stderr.decode(errors="replace")


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def expected_durations(frame_ms, count):
    out, rem = [], 0.0
    for _ in range(count):
        t = f32(frame_ms + rem)
        n = int(t)
        rem = f32(t - n)
        out.append(n)
    return out


# --------------------------------------------------------------- calls ---

def call_args(video=None, vfmt="H264", width=320, height=240, fps=30000, audio=None, afmt="AAC_LC",
              rate=44100, out="out.mp4", vflag=None, aflag=None, vcount=0, acount=1000, factor=0):
    return [1 if video and vflag is None else (vflag or 0), video or "", vfmt, width, height, fps, vcount,
            1 if audio and aflag is None else (aflag or 0), audio or "", afmt, rate, acount, 0, out, factor]


def framed(level, source, text):
    return re.compile(r"^%s : \[%s --> \d+\] : \"%s\"$" % (level, source, re.escape(text)), re.M)


def has_line(out, level, source, text):
    return framed(level, source, text).search(out) is not None


def outdir(name):
    d = os.path.join(e2e_util.ARGS.work, "out", e2e_util.ARGS.group)
    os.makedirs(d, exist_ok=True)
    return os.path.join(d, name)


def mux_and_judge(name, video=None, vfmt="H264", fps=30000, audio=None, afmt="AAC_LC", rate=44100,
                  channels=1, width=320, height=240):
    """Muxes one case and checks it against the raw inputs."""
    print("case " + name, flush=True)
    out = outdir(name + ".mp4")
    results, log, err = create([call_args(video, vfmt, width, height, fps, audio, afmt, rate, out)])
    if not check(results == [0], "%s: Create_MP4 returned %s\n%s\n%s" % (name, results, log[-3000:], err)):
        return
    check("Exit Done" in log, name + ": no Exit Done line")
    check("Invalid Frame type" not in log and "Orvex_Write() failed" not in log,
          name + ": a frame was refused or misread:\n" + log[-2000:])
    try:
        top, tracks = read_mp4(out)
    except Exception as e:  # noqa: BLE001 - any parse error is a failure of the file
        fail("%s: MP4 does not parse: %s" % (name, e))
        return
    check(top == ["ftyp", "free", "mdat", "moov"], "%s: top-level boxes %s" % (name, top))
    vt = [t for t in tracks if t.handler == "vide"]
    at = [t for t in tracks if t.handler == "soun"]
    check(len(vt) == (1 if video else 0) and len(at) == (1 if audio else 0),
          "%s: tracks %s" % (name, [t.handler for t in tracks]))
    if video and vt:
        t = vt[0]
        raw_fmt = "h264" if vfmt == "H264" else "mjpeg"
        ref = video_md5s(video, raw_fmt)
        got = video_md5s(out)
        check(ref and got == ref, "%s: decoded video differs (%s frames from the MP4, %s from the raw stream)"
              % (name, len(got or []), len(ref or [])))
        check(len(t.sizes) == len(ref or []), "%s: %d video samples for %d pictures"
              % (name, len(t.sizes), len(ref or [])))
        if vfmt == "H264":
            idr = [i + 1 for i, is_idr in enumerate(pictures(video)) if is_idr]
            check(t.sync == idr, "%s: sync samples %s, IDR pictures %s" % (name, t.sync, idr))
        want = expected_durations(f32(1000.0 / (fps / 1000.0)), len(t.sizes))
        check(t.timescale == 1000 and t.deltas == want,
              "%s: video durations %s... want %s..." % (name, t.deltas[:8], want[:8]))
        true_ms = len(t.sizes) * 1000.0 / (fps / 1000.0)
        check(abs(sum(t.deltas) - true_ms) < 1000.0 / (fps / 1000.0),
              "%s: video lasts %d ms for %.1f ms of pictures" % (name, sum(t.deltas), true_ms))
        media_ms = t.duration * 1000.0 / t.timescale
        check(abs(media_ms - true_ms) < 1000.0 / (fps / 1000.0),
              "%s: the media header says %.1f ms for %.1f ms of pictures" % (name, media_ms, true_ms))
    if audio and at:
        t = at[0]
        if afmt == "AAC_LC":
            ref = audio_md5(audio, "aac")
            nframes = len(adts_frames(open(audio, "rb").read()))
            check(t.entry == "mp4a", name + ": audio entry " + t.entry)
        else:
            ref = audio_md5(audio, "mulaw" if afmt == "ULAW" else "alaw", rate)
            nframes = (os.path.getsize(audio) + 1023) // 1024
            check(t.entry == ("ulaw" if afmt == "ULAW" else "alaw"), name + ": audio entry " + t.entry)
        got = audio_md5(out)
        check(ref[0] and got == ref, "%s: decoded audio differs (%d bytes from the MP4, %d raw)"
              % (name, got[1], ref[1]))
        check(len(t.sizes) == nframes, "%s: %d audio samples for %d frames" % (name, len(t.sizes), nframes))
        check(t.channels == channels and t.sample_size == 16,
              "%s: audio entry says %s channels, %s bits" % (name, t.channels, t.sample_size))
    ok, glog = gst_decodes(out, bool(video), bool(audio))
    check(ok, "%s: GStreamer does not decode the file:\n%s" % (name, glog[-2000:]))


# -------------------------------------------------------------- groups ---

def group_h264():
    base = h264("base.h264", profile="baseline")
    main = h264("main.h264", profile="main", bframes=0)
    high = h264("high_b.h264", profile="high", bframes=3)
    slices = h264("slices.h264", profile="main", params="slices=4")
    aud = h264("aud.h264", profile="high", params="aud=1")
    ntsc = h264("ntsc.h264", rate="30000/1001", profile="high", bframes=2)
    mux_and_judge("baseline", video=base)
    mux_and_judge("main", video=main)
    mux_and_judge("high_bframes_aac", video=high, audio=aac("s44100.aac", 44100, 2), rate=44100, channels=2)
    mux_and_judge("slices_4byte", video=rewrite_start_codes(slices, "slices4.h264", b"\x00\x00\x00\x01"))
    mux_and_judge("slices_3byte_aac", video=rewrite_start_codes(slices, "slices3.h264", b"\x00\x00\x01"),
                  audio=aac("m48000.aac", 48000, 1), rate=48000)
    mux_and_judge("aud_ulaw", video=aud, audio=g711("a.ulaw", "ULAW"), afmt="ULAW", rate=8000)
    mux_and_judge("ntsc_alaw", video=ntsc, fps=29970, audio=g711("a.alaw", "ALAW"), afmt="ALAW", rate=8000)
    # A declared picture far smaller than the real one: the output buffer grows.
    mux_and_judge("small_declared_size", video=base, width=16, height=16)


def group_mjpeg():
    mj = mjpeg("v.mjpeg")
    mux_and_judge("mjpeg", video=mj, vfmt="MJPEG")
    mux_and_judge("mjpeg_alaw", video=mj, vfmt="MJPEG", audio=g711("a.alaw", "ALAW"), afmt="ALAW", rate=8000)
    mux_and_judge("mjpeg_aac", video=mj, vfmt="MJPEG", audio=aac("s16000.aac", 16000, 2), rate=16000,
                  channels=2)


def group_audio():
    for rate, ch in ((8000, 1), (11025, 2), (16000, 2), (22050, 1), (32000, 2), (44100, 1), (48000, 2)):
        name = "%s%d.aac" % ("m" if ch == 1 else "s", rate)
        mux_and_judge("aac_%d_%d" % (rate, ch), audio=aac(name, rate, ch), rate=rate, channels=ch)
    crc = with_crc(aac("s22050.aac", 22050, 2), "s22050_crc.aac")
    mux_and_judge("aac_crc", audio=crc, rate=22050, channels=2)
    mux_and_judge("ulaw", audio=g711("a.ulaw", "ULAW"), afmt="ULAW", rate=8000)
    mux_and_judge("alaw", audio=g711("a.alaw", "ALAW"), afmt="ALAW", rate=8000)


def group_edge():
    base = h264("base.h264", profile="baseline")
    tmp = tempfile.mkdtemp(dir=os.path.join(e2e_util.ARGS.work))
    try:
        # Read-only inputs are read.
        ro_v, ro_a = os.path.join(tmp, "ro.h264"), os.path.join(tmp, "ro.aac")
        shutil.copy(base, ro_v)
        shutil.copy(aac("m44100.aac", 44100, 1), ro_a)
        for p in (ro_v, ro_a):
            os.chmod(p, stat.S_IRUSR | stat.S_IRGRP | stat.S_IROTH)
        out = os.path.join(tmp, "ro.mp4")
        res, log, _ = create([call_args(ro_v, audio=ro_a, out=out)])
        check(res == [0] and read_mp4(out)[0][-1] == "moov", "read-only inputs: %s\n%s" % (res, log[-2000:]))

        # An output in a missing directory.
        out = os.path.join(tmp, "missing", "x.mp4")
        res, log, _ = create([call_args(base, out=out)])
        check(res == [-1] and not os.path.exists(out), "missing directory: %s" % res)
        check(has_line(log, "ERROR", "Orvex", "MP4 output file open failure.\\n")
              and has_line(log, "ERROR", "Orvex", "Failed to Generate MP4File")
              and has_line(log, "ERROR", "OrvexApp", "Error Comes in start"), "missing directory lines:\n" + log)

        # Both flags 0: the file is created, the stop fails.
        out = os.path.join(tmp, "none.mp4")
        res, log, _ = create([call_args(out=out)])
        check(res == [-1] and os.path.exists(out), "both flags 0: %s" % res)
        check(has_line(log, "ERROR", "Orvex", " Orvex_LibClose() failed nReturnVal : 83886082 \\n")
              and has_line(log, "ERROR", "Orvex", "Library Failed - MP4_MuxDeInit() Failed!!")
              and has_line(log, "ERROR", "OrvexApp", "Error Comes in stop"), "both flags 0 lines:\n" + log)

        # A truncated last AAC frame is dropped, the run succeeds.
        src = open(aac("m44100.aac", 44100, 1), "rb").read()
        frames = adts_frames(src)
        cut = os.path.join(tmp, "cut.aac")
        open(cut, "wb").write(src[:len(src) - len(frames[-1]) // 2])
        out = os.path.join(tmp, "cut.mp4")
        res, log, _ = create([call_args(audio=cut, out=out)])
        tracks = read_mp4(out)[1] if res == [0] else []
        check(res == [0] and len(tracks) == 1 and len(tracks[0].sizes) == len(frames) - 1,
              "truncated AAC: %s, %s samples for %d whole frames" %
              (res, [len(t.sizes) for t in tracks], len(frames) - 1))
        check("All data is feed to library." not in log, "truncated AAC ends the loop without the end line")

        # A 2500-byte G.711 file: frames of 1024, 1024 and 452 samples.
        g = os.path.join(tmp, "short.ulaw")
        open(g, "wb").write(open(g711("a.ulaw", "ULAW"), "rb").read()[:2500])
        out = os.path.join(tmp, "short.mp4")
        res, log, _ = create([call_args(base, audio=g, afmt="ULAW", rate=8000, out=out)])
        tracks = read_mp4(out)[1] if res == [0] else []
        at = [t for t in tracks if t.handler == "soun"]
        check(res == [0] and at and at[0].sizes == [1024, 1024, 452] and at[0].deltas == [128, 128, 56],
              "2500-byte G.711: %s %s" % (res, [(t.sizes, t.deltas) for t in at]))
        # The end of the file is the normal end of the stream: no ERROR line.
        check("ERROR" not in log and "All data is feed to library.\n" in log,
              "2500-byte G.711 lines:\n" + log[-1500:])

        # A video file without start codes is refused before any output exists.
        nosc = os.path.join(tmp, "nosc.h264")
        open(nosc, "wb").write(bytes(range(3, 250)) * 40)
        out = os.path.join(tmp, "nosc.mp4")
        res, log, _ = create([call_args(nosc, out=out)])
        check(res == [-1] and not os.path.exists(out)
              and has_line(log, "ERROR", "OrvexApp", "Video Frame count is wrong!")
              and ("INFO: Frame count in %s is: 0 \n" % nosc) in log, "no start codes: %s\n%s" % (res, log))

        # Two calls in a row in one process give two complete, independent files.
        o1, o2 = os.path.join(tmp, "one.mp4"), os.path.join(tmp, "two.mp4")
        mj = mjpeg("v.mjpeg")
        res, log, _ = create([call_args(base, audio=g711("a.alaw", "ALAW"), afmt="ALAW", rate=8000, out=o1),
                              call_args(mj, vfmt="MJPEG", out=o2)])
        check(res == [0, 0], "two calls: %s" % res)
        if res == [0, 0]:
            check(video_md5s(o1) == video_md5s(base, "h264") and video_md5s(o2) == video_md5s(mj, "mjpeg"),
                  "two calls: decoded video differs")
            check([t.handler for t in read_mp4(o2)[1]] == ["vide"], "two calls: second file has other tracks")

        # An exhausted work area ends that stream's feeding; the file is still finished.
        long_aac = aac("m48000_long.aac", 48000, 1, seconds=40)
        out = os.path.join(tmp, "workarea.mp4")
        res, log, _ = create([call_args(base, audio=long_aac, rate=48000, acount=1, factor=1, out=out)])
        check(res == [-1] and has_line(log, "ERROR", "Orvex", "UnSufficient Memory"),
              "exhausted work area: %s\n%s" % (res, log[-1500:]))
        try:
            top, tracks = read_mp4(out)
            vt = [t for t in tracks if t.handler == "vide"]
            at = [t for t in tracks if t.handler == "soun"]
            check(top[-1] == "moov" and vt and len(vt[0].sizes) == len(pictures(base))
                  and at and 0 < len(at[0].sizes) < len(adts_frames(open(long_aac, "rb").read())),
                  "exhausted work area: tracks %s" % [(t.handler, len(t.sizes)) for t in tracks])
            check(video_md5s(out) == video_md5s(base, "h264"), "exhausted work area: video differs")
        except Exception as e:  # noqa: BLE001
            fail("exhausted work area: file does not parse: %s" % e)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def group_library():
    r = run(["nm", "-D", "--defined-only", e2e_util.ARGS.lib])
    names = sorted(l.split()[-1] for l in r.stdout.decode().splitlines() if l.strip())
    check(names == ["Create_MP4"], "exported symbols: %s" % names)
    needed = needed_libraries()
    allowed = re.compile(r"^(libc|libm|libstdc\+\+|libgcc_s|libasan|libubsan)\.so")
    check(all(allowed.match(n) for n in needed), "libraries needed: %s" % needed)


def group_valgrind():
    if sanitized():
        print("skipped: the library is built with sanitizers")
        sys.exit(77)
    base = h264("tiny.h264", seconds=0.4, size="64x48", profile="main")
    audio = aac("tiny.aac", 8000, 1, seconds=0.5)
    tmp = tempfile.mkdtemp(dir=e2e_util.ARGS.work)
    try:
        out = os.path.join(tmp, "vg.mp4")
        bad = os.path.join(tmp, "missing", "vg.mp4")
        cmd = ["valgrind", "-q", "--error-exitcode=99", "--leak-check=full", "--errors-for-leak-kinds=all",
               e2e_util.ARGS.driver, e2e_util.ARGS.lib]
        for a in (call_args(base, width=64, height=48, audio=audio, rate=8000, out=out),
                  call_args(base, width=64, height=48, out=bad),
                  call_args(out=os.path.join(tmp, "none.mp4")),
                  call_args(os.path.join(tmp, "missing.h264"), vflag=2, vcount=10, out=out),
                  call_args(base, width=64, height=48, audio=os.path.join(tmp, "missing.aac"), aflag=2,
                            rate=8000, out=out)):
            cmd += [str(x) for x in a]
        r = run(cmd, timeout=300)
        res = [int(x) for x in re.findall(r"^RESULT (-?\d+)$", r.stdout.decode(), re.M)]
        check(r.returncode == 0 and res == [0, -1, -1, -1, -1],
              "valgrind: exit %d, results %s\n%s" % (r.returncode, res, r.stderr.decode()[-3000:]))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


GROUPS = {"h264": group_h264, "mjpeg": group_mjpeg, "audio": group_audio, "edge": group_edge,
          "library": group_library, "valgrind": group_valgrind}


if __name__ == "__main__":
    sys.exit(e2e_util.main(GROUPS))
