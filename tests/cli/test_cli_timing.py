#!/usr/bin/env python3
"""orvex-mp4's exact timing, judged by independent readers: mediainfo calls
every constant-rate stream constant-rate, ffprobe's durations are the frames
divided by the rate, AAC tracks count 1024 samples a frame at the sample rate
(faad reads that rate back), G.711 tracks a sample per byte; the files decode
as the raw streams do. --timing ms gives Create_MP4's file, byte for byte.

usage: test_cli_timing.py ORVEX_MP4 CREATE_MP4_DRIVER LIBORVEX_APP WORKDIR
"""
import hashlib
import os
import shutil
import struct
import subprocess
import sys
from fractions import Fraction

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from mp4boxes import find, find_all  # noqa: E402

TOOL, DRIVER, LIB, WORK = sys.argv[1:5]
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


def mux(out, *args):
    r = run([TOOL, "-y", "-q", *args, "-o", out])
    check(r.returncode == 0, "orvex-mp4 %s: exit %d %s" % (" ".join(args), r.returncode, r.stderr.decode()[-500:]))
    return open(out, "rb").read() if r.returncode == 0 else b""


def tracks(data):
    """(handler, mdhd timescale, mdhd duration, stts entries) of every track."""
    out = []
    for s, e in find_all(data, 0, len(data), "moov", "trak"):
        hs, _ = find(data, s, e, "mdia", "hdlr")
        ms, _ = find(data, s, e, "mdia", "mdhd")
        v = data[ms]
        scale, dur = struct.unpack_from(">IQ" if v else ">II", data, ms + (20 if v else 12))
        ts, _ = find(data, s, e, "mdia", "minf", "stbl", "stts")
        n = struct.unpack_from(">I", data, ts + 4)[0]
        stts = [struct.unpack_from(">II", data, ts + 8 + 8 * i) for i in range(n)]
        out.append((data[hs + 8:hs + 12].decode(), scale, dur, stts))
    return out


def track(data, handler):
    found = [t for t in tracks(data) if t[0] == handler]
    return found[0] if found else None


def masked(data):
    """The file with the creation and modification times of mvhd, tkhd and mdhd zeroed."""
    b = bytearray(data)
    for path in (("moov", "mvhd"), ("moov", "trak", "tkhd"), ("moov", "trak", "mdia", "mdhd")):
        for s, _ in find_all(data, 0, len(data), *path):
            n = 16 if data[s] == 1 else 8
            b[s + 4:s + 4 + n] = bytes(n)
    return bytes(b)


def mediainfo(path, what):
    return run(["mediainfo", "--Output=" + what, path]).stdout.decode().strip()


def ffprobe_duration(path, stream):
    r = run(["ffprobe", "-v", "error", "-select_streams", stream, "-show_entries", "stream=duration", "-of",
             "csv=p=0", path])
    return r.stdout.decode().strip()


def decoded(path, *sel):
    r = run(["ffmpeg", "-v", "error", "-i", path, *sel, "-f", "framemd5", "-fps_mode", "passthrough", "-"])
    return [ln.split(",")[-1].strip() for ln in r.stdout.decode().splitlines() if ln[:1].isdigit()]


def video_cases(media):
    frames = 48
    rates = [("24000/1001", "23.976"), ("25", "25"), ("30000/1001", "29.97"), ("30", "30"),
             ("60000/1001", "59.94"), ("120", "120")]
    for rate, label in rates:
        for bf in (0, 2):
            name = "v_%s_bf%d" % (label.replace(".", "_"), bf)
            raw = os.path.join(media, name + ".h264")
            ffmpeg("-f", "lavfi", "-i", "testsrc2=size=160x120:rate=" + rate, "-frames:v", str(frames),
                   "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-profile:v", "main",
                   "-bf", str(bf), "-f", "h264", raw)
            out = os.path.join(WORK, name + ".mp4")
            data = mux(out, "--video", raw, "--fps", rate)
            if not data:
                continue
            fps = Fraction(rate)
            what = "%s fps, %d B-frames" % (label, bf)
            check(mediainfo(out, "Video;%FrameRate_Mode%") == "CFR",
                  "%s: mediainfo says frame rate mode %r" % (what, mediainfo(out, "Video;%FrameRate_Mode%")))
            want = frames / fps
            got = ffprobe_duration(out, "v:0")
            check(got and Fraction(got) == Fraction(round(want * 10**6), 10**6),
                  "%s: ffprobe duration %s, want %d frames / %s = %.6f" % (what, got, frames, rate, float(want)))
            _, scale, dur, stts = track(data, "vide")
            check(len(stts) == 1 and Fraction(stts[0][1], scale) == 1 / fps and dur == frames * stts[0][1],
                  "%s: timescale %d, stts %s, mdhd duration %d" % (what, scale, stts, dur))
            check(decoded(out) == decoded(raw), "%s: decoded pictures differ from the raw stream's" % what)


def audio_cases(media):
    for rate, channels in ((44100, 2), (48000, 1), (22050, 1)):
        name = "a_%d_%d" % (rate, channels)
        raw = os.path.join(media, name + ".aac")
        ffmpeg("-f", "lavfi", "-i", "sine=frequency=440:sample_rate=%d" % rate, "-t", "1.5", "-ac", str(channels),
               "-c:a", "aac", "-f", "adts", raw)
        out = os.path.join(WORK, name + ".mp4")
        data = mux(out, "--audio", raw)
        if not data:
            continue
        frames = sum(n for n, _ in track(data, "soun")[3])
        _, scale, dur, stts = track(data, "soun")
        check(scale == rate and stts == [(frames, 1024)] and dur == 1024 * frames,
              "AAC %d Hz: timescale %d, stts %s, duration %d" % (rate, scale, stts, dur))
        got = ffprobe_duration(out, "a:0")
        check(got and abs(Fraction(got) - Fraction(1024 * frames, rate)) < Fraction(1, 10**6),
              "AAC %d Hz: ffprobe duration %s, want %d frames x 1024 / %d" % (rate, got, frames, rate))
        # faad plays AAC-LC at 24 kHz and below as implicit SBR at twice the
        # rate, in ffmpeg's MP4s as much as in ours: only the higher rates say theirs.
        r = run(["faad", "-i", out])
        info = r.stdout.decode() + r.stderr.decode()
        check(rate <= 24000 or "%d Hz" % rate in info and ("%.3f secs" % (1024 * frames / rate)) in info,
              "AAC %d Hz: faad reads %r" % (rate, [ln for ln in info.splitlines() if "Hz" in ln]))
        check(decoded(out) == decoded(raw), "AAC %d Hz: decoded audio differs from the raw stream's" % rate)

    for law, fmt in (("ULAW", "mulaw"), ("ALAW", "alaw")):
        raw = os.path.join(media, "g711." + fmt)
        ffmpeg("-f", "lavfi", "-i", "sine=frequency=440:sample_rate=8000", "-t", "1.3", "-c:a", "pcm_" + fmt,
               "-f", fmt, raw)
        size = os.path.getsize(raw)  # 10400 bytes: ten frames of 1024 and one of 160
        out = os.path.join(WORK, "g711_%s.mp4" % fmt)
        data = mux(out, "--audio", raw, "--audio-format", law, "--sample-rate", "8000")
        if not data:
            continue
        _, scale, dur, stts = track(data, "soun")
        want = [(size // 1024, 1024)] + ([(1, size % 1024)] if size % 1024 else [])
        check(scale == 8000 and stts == want and dur == size,
              "%s: timescale %d, stts %s, duration %d; want 8000, %s, %d" % (law, scale, stts, dur, want, size))
        pcm = [run(["ffmpeg", "-v", "error", *src, "-f", "s16le", "-"]).stdout
               for src in (["-i", out], ["-f", fmt, "-ar", "8000", "-i", raw])]
        check(pcm[0] == pcm[1] and pcm[0], "%s: decoded samples differ from the raw stream's" % law)


def millisecond_cases(media):
    """--timing ms: Create_MP4's timescales and its very file."""
    video = os.path.join(media, "v_29_97_bf2.h264")
    audio = os.path.join(media, "a_44100_2.aac")
    out = os.path.join(WORK, "ms.mp4")
    data = mux(out, "--timing", "ms", "--video", video, "--fps", "30000/1001", "--audio", audio)
    ref = os.path.join(WORK, "create_mp4.mp4")
    r = run([DRIVER, LIB, "1", video, "H264", "160", "120", "29970", "0", "1", audio, "AAC_LC", "44100", "1000", "0",
             ref, "0"])
    check(b"RESULT 0" in r.stdout, "Create_MP4 failed: %s" % r.stdout.decode()[-500:])
    ref_data = open(ref, "rb").read() if os.path.exists(ref) else b""
    check(data and [t[1] for t in tracks(data)] == [1000, 1000], "--timing ms: timescales %s" % [t[1] for t in tracks(data)])
    check(data and masked(data) == masked(ref_data),
          "--timing ms: %d bytes, Create_MP4's file %d bytes, %s" % (len(data), len(ref_data),
                                                                    "same length, other bytes" if len(data) == len(ref_data) else "other length"))
    # The exact file of the same streams differs only in its timing.
    exact = mux(os.path.join(WORK, "exact.mp4"), "--video", video, "--fps", "30000/1001", "--audio", audio)
    check([t[1] for t in tracks(exact)] == [30000, 44100], "exact: timescales %s" % [t[1] for t in tracks(exact)])
    mdat = lambda d: d[find(d, 0, len(d), "mdat")[0]:find(d, 0, len(d), "mdat")[1]]
    check(mdat(exact) == mdat(data), "exact and ms files hold other media data")


def main():
    if os.path.isdir(WORK):
        shutil.rmtree(WORK)
    media = os.path.join(WORK, "media")
    os.makedirs(media)
    video_cases(media)
    audio_cases(media)
    millisecond_cases(media)
    print("%d failure(s)" % len(failures) if failures else "ok")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
