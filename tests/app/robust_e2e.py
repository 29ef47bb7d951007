#!/usr/bin/env python3
"""Create_MP4 (libOrvex_App.so) on broken and very large inputs.

Group "malformed": a table of damaged inputs made from real ffmpeg streams;
each row states the exact result: the return value, the log lines that
matter, whether the output exists, and what ffprobe reads from it.
Group "large": an input past 4 GiB and ten hours of G.711, read back by
ffprobe (both skip when the disk lacks room).
"""
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

import e2e_util
from e2e_util import FAILURES, check, create, fail, media, run, sanitized

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from mp4boxes import BoxError, file_boxes, find  # noqa: E402

def video_call(path, fmt, out, width=160, height=120):
    return [1, path, fmt, width, height, 30000, 0, 0, "", "AAC_LC", 0, 0, 0, out, 0]


def audio_call(path, fmt, rate, out):
    return [0, "", "H264", 0, 0, 0, 0, 1, path, fmt, rate, 0, 0, out, 0]


def framed_count(out, level, source, text):
    # Not anchored at the start: a plain line without a newline may come first.
    return len(re.findall(r"%s : \[%s --> \d+\] : \"%s\"$" % (level, source, re.escape(text)), out, re.M))


def sync_samples(path):
    """Sync samples of the first track from its stss; None without one (all are sync)."""
    with open(path, "rb") as f:  # only the moov is read: the media may be gigabytes
        try:
            moov = next(((s, e) for k, _, s, e in file_boxes(f) if k == "moov"), None)
        except BoxError:
            return None
        if moov is None:
            return None
        f.seek(moov[0])
        data = f.read(moov[1] - moov[0])
    try:
        span = find(data, 0, len(data), "trak", "mdia", "minf", "stbl", "stss")
    except BoxError:
        return None
    if span is None:
        return None
    n = struct.unpack(">I", data[span[0] + 4:span[0] + 8])[0]
    return list(struct.unpack(">%dI" % n, data[span[0] + 8:span[0] + 8 + 4 * n]))


def probe(path):
    """ffprobe's packet count of the first stream and the file's sync sample count, or None."""
    r = run(["ffprobe", "-v", "error", "-select_streams", "0", "-count_packets", "-show_entries",
             "stream=nb_read_packets", "-of", "csv=p=0", path])
    if r.returncode != 0 or not r.stdout.strip():
        return None
    packets = int(r.stdout.decode().split()[0])
    sync = sync_samples(path)
    return packets, packets if sync is None else len(sync)


def framemd5(path, fmt=None):
    cmd = ["ffmpeg", "-nostdin", "-v", "error"] + (["-f", fmt] if fmt else []) + [
        "-i", path, "-map", "0:0", "-fps_mode", "passthrough", "-f", "framemd5", "-"]
    r = run(cmd)
    return [l.split(",")[-1].strip() for l in r.stdout.decode().splitlines() if l and not l.startswith("#")]


# ------------------------------------------------------------- malformed ---

def adts_offsets(d):
    out, p = [], 0
    while p + 7 <= len(d):
        out.append(p)
        p += ((d[p + 3] & 3) << 11) | (d[p + 4] << 3) | (d[p + 5] >> 5)
    return out


def with_length(data, at, n):
    h = bytearray(data)
    h[at + 3] = (h[at + 3] & 0xFC) | (n >> 11)
    h[at + 4] = (n >> 3) & 0xFF
    h[at + 5] = ((n & 7) << 5) | (h[at + 5] & 0x1F)
    return bytes(h)


def E(text, n=1):
    return ("ERROR", "OrvexApp", text, n)


def S(text, n=1):
    return ("ERROR", "Orvex", text, n)


def P(text, n=1):
    return ("plain", None, text, n)


NO_SLICE = "Video file holds no H.264 picture (no slice behind a sequence and picture parameter set)!"
NO_SOF = "First JPEG picture has no frame header (SOF)!"
BAD_JPEG = "Motion JPEG frame at offset %d is no JPEG picture with a frame header!"
ADTS_CHANGE = "ADTS configuration (profile, sampling rate or channels) changes at offset %d!"


def group_malformed():
    v = open(media("v.h264", ["-f", "lavfi", "-i", "testsrc2=size=160x120:rate=30", "-t", "1", "-c:v", "libx264",
                              "-profile:v", "main", "-bf", "0", "-g", "10", "-f", "h264"]), "rb").read()
    mj = open(media("v.mjpeg", ["-f", "lavfi", "-i", "testsrc2=size=160x120:rate=30", "-t", "1", "-c:v", "mjpeg",
                                "-pix_fmt", "yuvj420p", "-f", "mjpeg"]), "rb").read()
    a = open(media("a.aac", ["-f", "lavfi", "-i", "sine=frequency=330:sample_rate=44100", "-t", "1", "-c:a", "aac",
                             "-b:a", "48k", "-f", "adts"]), "rb").read()
    sc = [m.start() for m in re.finditer(b"\x00\x00\x01", v)]
    unit = [i - 1 if i and v[i - 1] == 0 else i for i in sc]  # where each start code begins
    # libx264: SPS, PPS, SEI, IDR, then one P slice per picture, an IDR every 10.
    assert [v[i + 3] & 0x1F for i in sc[:5]] == [7, 8, 6, 5, 1], "unexpected stream layout"
    soi = [m.start() for m in re.finditer(b"\xff\xd8", mj)]
    af = adts_offsets(a)
    a16 = open(media("a16.aac", ["-f", "lavfi", "-i", "sine=frequency=330:sample_rate=16000", "-t", "1", "-ac", "2",
                                 "-c:a", "aac", "-b:a", "48k", "-f", "adts"]), "rb").read()
    garbage = bytes(range(1, 200)) * 5  # no zero, no FF D8, no FF F
    nal = lambda b: b"\x00\x00\x00\x01" + bytes(b)  # noqa: E731
    tmp = tempfile.mkdtemp(dir=e2e_util.ARGS.work)
    os.mkdir(os.path.join(tmp, "dir"))

    # name, kind, input bytes (None: a directory), result, lines, file exists,
    # (packets by ffprobe, sync samples) or None, judge the decoded frames against the raw input
    full_stop = [S("Library Failed - MP4_MuxDeInit() Failed!!", 0), P("Stop Done"), P("Exit Done")]
    rows = [
        ("h264 cut inside a start code", "H264", v[:sc[8] + 2], 0, full_stop, True, (5, 1), False),
        ("h264 cut behind a start code", "H264", v[:sc[8] + 3], 0, full_stop, True, (5, 1), False),
        ("h264 cut inside a slice", "H264", v[:sc[8] + 100], 0, full_stop, True, (6, 1), False),
        ("h264 garbage in front", "H264", garbage + v, 0,
         [E("%d bytes in front of the first start code skipped" % len(garbage)), S("Orvex_Write() failed", 0)],
         True, (30, 3), True),
        ("h264 begins with a non-IDR slice", "H264", v[:unit[3]] + v[unit[4]:], 0, full_stop, True, (29, 2),
         False),
        ("h264 NAL with the forbidden bit", "H264", v[:unit[6]] + nal([0xE1, 0x11, 0x22]) + v[unit[6]:], 0,
         full_stop, True, (30, 3), True),
        # A damaged unit that would begin a picture becomes a sample of its own,
        # but not a sync sample.
        ("h264 IDR slice with the forbidden bit", "H264",
         v[:unit[6]] + nal([0xE5, 0x88, 0x84, 0x21]) + v[unit[6]:], 0,
         [S("Invalid Frame type\\n"), P("ERROR :Invalid Frame type\n", 0), P("Stop Done")], True, (31, 3), True),
        ("h264 reserved and unspecified NAL types", "H264",
         nal([0x16, 0x11]) + nal([0x1E, 0x22]) + nal([0x00, 0x33]) + v, 0,
         [P("ERROR :Invalid Frame type\n", 3), S("Invalid Frame type\\n", 3), P("Stop Done")], True, (30, 3), True),
        # Video that holds no picture is refused before the output exists.
        ("h264 start codes and no NAL unit", "H264", b"\x00\x00\x00\x01" * 4 + b"\x00" * 8, -1,
         [E(NO_SLICE), P("Start Done", 0)], False, None, False),
        ("h264 parameter sets and SEI only", "H264", v[:unit[3]], -1, [E(NO_SLICE)], False, None, False),
        ("h264 access unit delimiters only", "H264", nal([0x09, 0xF0]) * 6, -1, [E(NO_SLICE)], False, None, False),
        ("h264 that is an AAC stream", "H264", a, -1, [E("Video Frame count is wrong!")], False, None, False),
        ("h264 slices without parameter sets", "H264", v[unit[3]:unit[13]], -1, [E(NO_SLICE)], False, None, False),
        ("h264 that is a Motion JPEG stream", "H264", mj, -1, [E(NO_SLICE)], False, None, False),
        ("h264 zero bytes", "H264", b"", -1, [E("Video Frame count is wrong!")], False, None, False),
        ("h264 directory", "H264", None, -1, [E("Video file is not a regular file!"), P("Frame count", 0)], False,
         None, False),
        ("mjpeg cut inside a JPEG", "MJPEG", mj[:soi[5] + 500], 0, full_stop, True, (6, 6), False),
        ("mjpeg cut inside a marker", "MJPEG", mj[:soi[5] + 1], 0, full_stop, True, (5, 5), True),
        ("mjpeg garbage in front", "MJPEG", garbage + mj, 0,
         full_stop + [E("%d bytes in front of the first JPEG picture skipped" % len(garbage))], True, (30, 30), True),
        ("mjpeg start-of-image markers only", "MJPEG", b"\xff\xd8" * 8, -1, [E(NO_SOF)], False, None, False),
        ("mjpeg that is an H.264 stream", "MJPEG", v, -1, [E(NO_SOF)], False, None, False),
        # A picture without its frame header mid-way ends the run there; the
        # pictures before it are written.
        ("mjpeg picture without a frame header", "MJPEG", mj[:soi[5]] + b"\xff\xd8\xff\xda\x00\x02" + mj[soi[6]:],
         -1, [E(BAD_JPEG % soi[5]), P("Putting data in Buffer Failed\n"), P("Stop Done")], True, (5, 5), False),
        ("mjpeg zero bytes", "MJPEG", b"", -1, [E("Video Frame count is wrong!")], False, None, False),
        ("aac cut inside a header", "AAC_LC", a[:af[10] + 3], 0, [P("All data is feed to library.\n"), P("Stop Done")],
         True, (10, 10), False),
        ("aac frame_length 0", "AAC_LC", with_length(a, af[10], 0), -1,
         [E("Invalid ADTS frame at offset %d!" % af[10]), P("Putting data in Buffer Failed\n"),
          P("All data is feed to library.\n", 0), P("Stop Done")], True, (10, 10), False),
        ("aac frame_length below its header", "AAC_LC", with_length(a, af[10], 5), -1,
         [E("Invalid ADTS frame at offset %d!" % af[10]), P("Putting data in Buffer Failed\n"), P("Stop Done")],
         True, (10, 10), False),
        ("aac frame_length past the end", "AAC_LC", with_length(a, af[-3], 8000), 0,
         [P("All data is feed to library.\n", 0), P("Stop Done")], True, (len(af) - 3, len(af) - 3), False),
        ("aac garbage in front", "AAC_LC", garbage + a, -1,
         [E("Invalid ADTS frame at offset 0!"), S(" Orvex_LibClose() failed nReturnVal : 83886082 \\n"),
          E("Error Comes in stop")], True, None, False),
        ("aac no ADTS frame at all", "AAC_LC", bytes.fromhex("00000000004c"), -1,
         [E("Invalid ADTS frame at offset 0!"), E("Error Comes in stop")], True, None, False),
        ("aac zero bytes", "AAC_LC", b"", -1, [E("Audio file length is wrong!")], False, None, False),
        ("aac directory", "AAC_LC", None, -1, [E("Audio file is not a regular file!")], False, None, False),
        ("aac of 5 bytes", "AAC_LC", a[:5], -1, [E("Audio file is too short to hold a frame!")], False, None, False),
        ("aac reserved sampling frequency index", "AAC_LC", bytes([a[0], a[1], (a[2] & 0xC3) | (13 << 2)]) + a[3:],
         -1, [E("ADTS header has a reserved sampling frequency index (13)!")], False, None, False),
        # One sample entry describes the track: a change of configuration ends
        # the run at the frame that changes, the frames before it are written.
        ("aac configuration changes mid-way", "AAC_LC", a[:af[12]] + a16, -1,
         [E(ADTS_CHANGE % af[12]), P("Putting data in Buffer Failed\n"), P("Stop Done")], True, (12, 12), False),
        ("ulaw of 5 bytes", "ULAW", b"\x55" * 5, -1, [E("Audio file is too short to hold a frame!")], False, None,
         False),
        ("ulaw zero bytes", "ULAW", b"", -1, [E("Audio file length is wrong!")], False, None, False),
        ("output is a directory", "H264", v, -1,
         [S("MP4 output file open failure.\\n"), E("Error Comes in start")], True, None, False),
    ]
    try:
        for i, (name, fmt, data, want, lines, exists, packets, judge) in enumerate(rows):
            ext = {"H264": "h264", "MJPEG": "mjpeg", "AAC_LC": "aac", "ULAW": "ulaw"}[fmt]
            src = os.path.join(tmp, "dir") if data is None else os.path.join(tmp, "in%d.%s" % (i, ext))
            if data is not None:
                open(src, "wb").write(data)
            out = os.path.join(tmp, "out%d.mp4" % i)
            if name == "output is a directory":
                os.mkdir(out)
            if fmt in ("H264", "MJPEG"):
                call = video_call(src, fmt, out)
            else:
                call = audio_call(src, fmt, 44100 if fmt == "AAC_LC" else 8000, out)
            res, log, _ = create([call])
            shown = "\n".join(l for l in log.splitlines() if not l.startswith("INFO : ["))
            check(res == [want], "%s: result %s, want %s\n%s" % (name, res, want, shown))
            for level, source, text, n in lines:
                got = log.count(text) if level == "plain" else framed_count(log, level, source, text)
                check(got == n, "%s: %r printed %d times, want %d\n%s" % (name, text, got, n, shown))
            check(os.path.exists(out) == exists, "%s: output %s" % (name, "exists" if os.path.exists(out) else "missing"))
            if exists and os.path.isfile(out):
                got = probe(out)
                check(got == packets, "%s: ffprobe reads %s (packets, sync samples), want %s" % (name, got, packets))
                if judge:
                    ref = framemd5(src, {"H264": "h264", "MJPEG": "mjpeg"}[fmt])
                    check(ref and framemd5(out) == ref, "%s: decoded frames differ from the raw input's" % name)
            print("ok   " + name, flush=True)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


# ----------------------------------------------------------------- large ---

def free_bytes(path):
    st = os.statvfs(path)
    return st.f_bavail * st.f_frsize


def group_large():
    os.makedirs(e2e_util.ARGS.work, exist_ok=True)
    if sanitized():
        # Gigabytes through a sanitized debug build prove nothing more about
        # memory than the small runs, at many times the time.
        print("skipped: the library is built with sanitizers")
        sys.exit(77)
    # Ten hours of G.711 at 8000 Hz: 288 MB in, 288 MB out.
    need = 2 * 288_000_000 + (64 << 20)
    if free_bytes(e2e_util.ARGS.work) < need:
        print("skipped ten hours of G.711: %d bytes free, %d needed" % (free_bytes(e2e_util.ARGS.work), need))
    else:
        large_g711()
    # Past 4 GiB: a high-rate H.264 clip repeated to 4.3 GB, in and out.
    need = 2 * (4_400_000_000) + (256 << 20)
    if free_bytes(e2e_util.ARGS.work) < need:
        print("skipped the input past 4 GiB: %d bytes free, %d needed" % (free_bytes(e2e_util.ARGS.work), need))
        if not FAILURES:
            sys.exit(77)
        return
    large_h264()


def large_g711():
    second = open(media("1s.ulaw", ["-f", "lavfi", "-i", "sine=frequency=330:sample_rate=8000", "-t", "1",
                                    "-c:a", "pcm_mulaw", "-f", "mulaw"]), "rb").read()
    assert len(second) == 8000
    tmp = tempfile.mkdtemp(dir=e2e_util.ARGS.work)
    try:
        src, out = os.path.join(tmp, "ten_hours.ulaw"), os.path.join(tmp, "ten_hours.mp4")
        block = second * 600  # ten minutes
        with open(src, "wb") as f:
            for _ in range(60):
                f.write(block)
        # The frame count of an audio-only call is the file length: 288 million.
        res, log, _ = create([audio_call(src, "ULAW", 8000, out)])
        check(res == [0] and "Exit Done" in log, "ten hours of G.711: %s\n%s" % (res, log[-2000:]))
        r = run(["ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                 "stream=duration,duration_ts,nb_frames,time_base", "-of", "default=nw=1", out])
        info = dict(l.split("=", 1) for l in r.stdout.decode().split())
        check(info.get("duration") == "36000.000000" and info.get("nb_frames") == str(288_000_000 // 1024),
              "ten hours of G.711: ffprobe says %s" % info)
        # Every sample decodes: 288 million 16-bit samples.
        p = subprocess.Popen(["ffmpeg", "-nostdin", "-v", "error", "-i", out, "-f", "s16le", "-"],
                             stdout=subprocess.PIPE)
        total = 0
        while True:
            chunk = p.stdout.read(1 << 20)
            if not chunk:
                break
            total += len(chunk)
        p.wait()
        check(total == 2 * 288_000_000, "ten hours of G.711: %d samples decoded" % (total // 2))
        print("ok   ten hours of G.711", flush=True)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def large_h264():
    # Intra-only, near-lossless 1080p: about 1 MB a picture, so 4 GiB are a few
    # thousand samples rather than millions.
    clip = media("hi.h264", ["-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30", "-t", "2",
                             "-c:v", "libx264", "-preset", "ultrafast", "-qp", "4", "-g", "1", "-f", "h264"])
    data = open(clip, "rb").read()
    clip_frames = len(framemd5(clip, "h264"))
    repeats = (4_400_000_000 // len(data)) + 1
    tmp = tempfile.mkdtemp(dir=e2e_util.ARGS.work)
    try:
        src, out = os.path.join(tmp, "big.h264"), os.path.join(tmp, "big.mp4")
        with open(src, "wb") as f:
            for _ in range(repeats):
                f.write(data)
        size = os.path.getsize(src)
        check(size > 1 << 32, "the input is only %d bytes" % size)
        res, log, _ = create([video_call(src, "H264", out, 1920, 1080)])
        check(res == [0] and "Exit Done" in log, "past 4 GiB: %s\n%s" % (res, log[-2000:]))
        check(os.path.getsize(out) > 1 << 32, "past 4 GiB: output of %d bytes" % os.path.getsize(out))
        got = probe(out)
        check(got == (clip_frames * repeats, clip_frames * repeats),
              "past 4 GiB: ffprobe reads %s, want %d pictures" % (got, clip_frames * repeats))
        # The last pictures, far past 4 GiB, decode to the clip's last pictures.
        r = run(["ffmpeg", "-nostdin", "-v", "error", "-sseof", "-1", "-i", out, "-map", "0:0",
                 "-fps_mode", "passthrough", "-f", "framemd5", "-"])
        tail = [l.split(",")[-1].strip() for l in r.stdout.decode().splitlines() if l and not l.startswith("#")]
        ref = framemd5(clip, "h264")
        check(tail and tail == ref[-len(tail):], "past 4 GiB: the last %d pictures differ" % len(tail))
        print("ok   past 4 GiB (%d bytes, %d pictures)" % (size, clip_frames * repeats), flush=True)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


GROUPS = {"malformed": group_malformed, "large": group_large}


if __name__ == "__main__":
    sys.exit(e2e_util.main(GROUPS))
