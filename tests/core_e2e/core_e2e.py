#!/usr/bin/env python3
"""End-to-end checks of the muxer core through the example host orvex_core_mux.

  core_e2e.py inputs --media DIR
      makes the raw inputs with ffmpeg and decodes each of them once; the
      decodes (frame and PCM md5s, counts, key frames) go to DIR/refs.json.
  core_e2e.py run GROUP --mux BIN --media DIR --out DIR
      muxes every case of GROUP with BIN and judges each file with independent
      readers: ffprobe (codec, size, rate, channels, sample count, key frames,
      durations, packet order), ffmpeg (decoded frames and PCM equal the
      decodes of the raw input), GStreamer's qtdemux (decodes every stream),
      and a walk of the top-level boxes (layout and sizes).

Standard library only. Exit status 0 when every case passes.
"""
import argparse
import concurrent.futures
import hashlib
import json
import os
import struct
import subprocess
import sys
from fractions import Fraction

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from mp4boxes import boxes, file_boxes, find  # noqa: E402

JOBS = 4

# --------------------------------------------------------------------------
# Inputs. Short and small: every file is 1-2 s at 160x120 or 320x240.

VIDEO_INPUTS = {
    # name: (format, ffmpeg output args, fps, width, height, seconds)
    "h264_baseline": ("h264", ["-c:v", "libx264", "-profile:v", "baseline", "-g", "10"], 25, 160, 120, 1),
    "h264_main": ("h264", ["-c:v", "libx264", "-profile:v", "main", "-g", "12"], 30, 320, 240, 1),
    "h264_high_bframes": ("h264", ["-c:v", "libx264", "-profile:v", "high", "-bf", "3", "-g", "15"], 25, 160, 120, 2),
    "h264_main_slices": ("h264", ["-c:v", "libx264", "-profile:v", "main", "-x264-params", "slices=4", "-g", "10"],
                         25, 320, 240, 1),
    "h264_high_bframes_slices": ("h264", ["-c:v", "libx264", "-profile:v", "high", "-bf", "2",
                                          "-x264-params", "slices=4", "-g", "20"], 24, 160, 120, 2),
    "mjpeg": ("mjpeg", ["-c:v", "mjpeg", "-q:v", "4", "-pix_fmt", "yuvj420p"], 10, 160, 120, 1),
    # Access unit delimiters in front of every picture.
    "h264_main_aud": ("h264", ["-c:v", "libx264", "-profile:v", "main", "-x264-params", "aud=1", "-g", "10"],
                      25, 160, 120, 1),
    # Profiles whose avcC carries the chroma and bit depth fields.
    "h264_high10": ("h264", ["-c:v", "libx264", "-profile:v", "high10", "-pix_fmt", "yuv420p10le", "-g", "10"],
                    25, 160, 120, 1),
    "h264_high422": ("h264", ["-c:v", "libx264", "-profile:v", "high422", "-pix_fmt", "yuv422p", "-g", "10"],
                     25, 160, 120, 1),
    # H.265 with B-frames in a pyramid and open GOPs (CRA pictures with
    # leading pictures).
    "h265_bframes": ("hevc", ["-c:v", "libx265", "-x265-params", "log-level=error:bframes=3:b-pyramid=1",
                              "-g", "15"], 25, 160, 120, 2),
}
# Byte-stream forms libx264 does not write, made from one of its streams:
# leading zero bytes, 4-byte start codes throughout, trailing zeros after units.
VIDEO_VARIANTS = {"h264_zero_padded": ("h264_high_bframes_slices", "zero_padded")}

AAC_RATES = [8000, 16000, 22050, 32000, 44100, 48000]
AUDIO_INPUTS = {}
for _rate in AAC_RATES:
    for _ch in (1, 2):
        AUDIO_INPUTS[f"aac_{_rate}_{'mono' if _ch == 1 else 'stereo'}"] = ("aac", _rate, _ch)
AUDIO_INPUTS["ulaw"] = ("mulaw", 8000, 1)
AUDIO_INPUTS["alaw"] = ("alaw", 8000, 1)
AUDIO_INPUTS["ulaw_stereo"] = ("mulaw", 8000, 2)
# ADTS frames with a CRC (9-byte headers), made from an ffmpeg stream.
AUDIO_VARIANTS = {"aac_crc_32000_stereo": ("aac_32000_stereo", "with_crc")}

EXT = {"h264": ".h264", "hevc": ".h265", "mjpeg": ".mjpeg", "aac": ".aac", "mulaw": ".ul", "alaw": ".al"}
MUX_OPTION = {"h264": "--h264", "hevc": "--h265", "mjpeg": "--mjpeg", "aac": "--aac", "mulaw": "--ulaw",
              "alaw": "--alaw"}
CODEC_NAME = {"h264": "h264", "hevc": "hevc", "mjpeg": "mjpeg", "aac": "aac", "mulaw": "pcm_mulaw",
              "alaw": "pcm_alaw"}
CREATE_MP4_FORMAT = {"h264": "H264", "hevc": "H265", "mjpeg": "MJPEG"}
G711_FRAME = 1024  # bytes per G.711 frame, as the example cuts them


def run(cmd, **kw):
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kw)


def ffmpeg(*args):
    r = run(["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y", *args])
    if r.returncode != 0:
        raise RuntimeError(f"ffmpeg {' '.join(args)}: {r.stderr.decode(errors='replace')}")
    return r.stdout


def ffprobe_json(*args):
    r = run(["ffprobe", "-v", "error", "-of", "json", *args])
    if r.returncode != 0:
        raise RuntimeError(f"ffprobe {' '.join(args)}: {r.stderr.decode(errors='replace')}")
    return json.loads(r.stdout)


def raw_input_args(fmt, rate=None, channels=None):
    """ffmpeg input options that read a raw elementary stream of fmt."""
    if fmt in ("mulaw", "alaw"):
        return ["-f", fmt, "-ar", str(rate), "-ac", str(channels)]
    return ["-f", {"h264": "h264", "hevc": "hevc", "mjpeg": "mjpeg", "aac": "aac"}[fmt]]


# --------------------------------------------------------------------------
# The two timings of the example host, as the frames' start times in ms
# (Fractions), one entry per frame and one for the end.

def f32(x):
    """x rounded to a float, as Create_MP4 keeps a frame duration."""
    return struct.unpack("<f", struct.pack("<f", x))[0]


def ms_starts(durations):
    """Create_MP4's milliseconds: each frame's float duration plus the
    remainder carried from the frames before it, cut to whole ms."""
    out, rem = [0], f32(0.0)
    for d in durations:
        t = f32(d + rem)
        n = int(t)
        rem = f32(t - n)
        out.append(out[-1] + n)
    return out


def exact_video_timing(rate):
    """(timescale, frame duration) of a rate in frames per 1000 s: the NTSC
    family as N000 with 1001 per frame, any other rate as itself with 1000."""
    nominal = (rate * 1001 + 500) // 1000
    if rate % 1000 and nominal % 1000 == 0 and (nominal * 1000 + 500) // 1001 == rate:
        return nominal, 1001
    return rate, 1000


def video_starts(rate, frames, opts):
    if timing_ms(opts):
        return ms_starts([f32(1000.0 / (rate / 1000.0))] * frames)
    scale, delta = exact_video_timing(rate)
    return [Fraction(i * delta * 1000, scale) for i in range(frames + 1)]


def audio_starts(rate, per, samples, packets, opts):
    counts = [min(per, samples - i * per) for i in range(packets)]
    if timing_ms(opts):
        return ms_starts([f32(1024.0 / rate * 1000.0) if n == 1024 else f32(n * 1000.0 / rate) for n in counts])
    return [Fraction(min(i * per, samples) * 1000, rate) for i in range(packets + 1)]


def timing_ms(opts):
    return "--timing" in opts and opts[opts.index("--timing") + 1] == "ms"


def framemd5_video(args):
    """md5 of every decoded frame, in output order; no frame dropped or doubled."""
    out = ffmpeg(*args, "-an", "-f", "framemd5", "-fps_mode", "passthrough", "-")
    return [ln.split(",")[-1].strip() for ln in out.decode().splitlines() if ln and not ln.startswith("#")]


def decode_pcm(args):
    """(md5, bytes) of the whole decoded PCM as interleaved s16le."""
    pcm = ffmpeg(*args, "-vn", "-f", "s16le", "-c:a", "pcm_s16le", "-")
    return hashlib.md5(pcm).hexdigest(), len(pcm)


def nal_units(data):
    """The NAL units of an Annex B stream, without start codes or trailing zeros."""
    starts = []
    i = data.find(b"\0\0\1")
    while i >= 0:
        starts.append(i + 3)
        i = data.find(b"\0\0\1", i + 3)
    return [data[a:b].rstrip(b"\0") for a, b in zip(starts, [x - 3 for x in starts[1:]] + [len(data)])]


def zero_padded(data):
    return b"\0\0\0" + b"".join(b"\0\0\0\1" + u + b"\0\0" for u in nal_units(data) if u)


def with_crc(data):
    out, i = bytearray(), 0
    while i < len(data):
        h = bytearray(data[i:i + 7])
        n = ((h[3] & 3) << 11) | (h[4] << 3) | (h[5] >> 5)
        m = n + 2
        h[1] &= 0xFE  # protection_absent 0: a CRC follows the header
        h[3] = (h[3] & 0xFC) | (m >> 11)
        h[4] = (m >> 3) & 0xFF
        h[5] = (h[5] & 0x1F) | ((m & 7) << 5)
        # Readers do not check the CRC by default; a reader that kept it in
        # the sample would decode noise.
        out += h + b"\xA5\x5A" + data[i + 7:i + n]
        i += n
    return bytes(out)


def make_video(media, name):
    if name in VIDEO_VARIANTS:
        base, post = VIDEO_VARIANTS[name]
        fmt, _, fps, w, h, _ = VIDEO_INPUTS[base]
        path = os.path.join(media, name + EXT[fmt])
        with open(os.path.join(media, base + EXT[fmt]), "rb") as f:
            data = globals()[post](f.read())
        with open(path, "wb") as f:
            f.write(data)
    else:
        fmt, enc, fps, w, h, secs = VIDEO_INPUTS[name]
        path = os.path.join(media, name + EXT[fmt])
        ffmpeg("-f", "lavfi", "-i", f"testsrc2=size={w}x{h}:rate={fps}:duration={secs}",
               *enc, "-f", fmt, path)
    raw = raw_input_args(fmt)
    md5s = framemd5_video([*raw, "-i", path])
    pk = ffprobe_json("-show_packets", "-show_entries", "packet=flags", *raw, path)["packets"]
    return {"kind": "video", "fmt": fmt, "path": path, "fps": fps, "width": w, "height": h,
            "md5s": md5s, "packets": len(pk),
            "keys": [i for i, p in enumerate(pk) if "K" in p.get("flags", "")]}


def make_audio(media, name):
    if name in AUDIO_VARIANTS:
        base, post = AUDIO_VARIANTS[name]
        fmt, rate, ch = AUDIO_INPUTS[base]
        path = os.path.join(media, name + EXT[fmt])
        with open(os.path.join(media, base + EXT[fmt]), "rb") as f:
            data = globals()[post](f.read())
        with open(path, "wb") as f:
            f.write(data)
        return reference_audio(path, fmt, rate, ch)
    fmt, rate, ch = AUDIO_INPUTS[name]
    path = os.path.join(media, name + EXT[fmt])
    # Two tones, one per channel, so a channel mix-up changes the PCM.
    expr = "sin(440*2*PI*t)*0.5" if ch == 1 else "sin(440*2*PI*t)*0.5|sin(660*2*PI*t)*0.4"
    secs = 2 if fmt != "aac" else 1
    src = ["-f", "lavfi", "-i", f"aevalsrc={expr}:s={rate}:d={secs}"]
    if fmt == "aac":
        ffmpeg(*src, "-c:a", "aac", "-b:a", "48k", "-f", "adts", path)
    else:
        ffmpeg(*src, "-ar", str(rate), "-ac", str(ch), "-f", fmt, path)
    return reference_audio(path, fmt, rate, ch)


def reference_audio(path, fmt, rate, ch):
    if fmt == "aac":
        packets = len(ffprobe_json("-show_packets", "-show_entries", "packet=size", "-f", "aac", path)["packets"])
    else:
        packets = -(-os.path.getsize(path) // G711_FRAME)
    md5, nbytes = decode_pcm([*raw_input_args(fmt, rate, ch), "-i", path])
    return {"kind": "audio", "fmt": fmt, "path": path, "rate": rate, "channels": ch,
            "pcm_md5": md5, "samples": nbytes // (2 * ch), "packets": packets}


def cmd_inputs(a):
    os.makedirs(a.media, exist_ok=True)
    refs = {}
    with concurrent.futures.ThreadPoolExecutor(JOBS) as pool:
        # Variants are made from their base files, so after them.
        for videos, audios in ((VIDEO_INPUTS, AUDIO_INPUTS), (VIDEO_VARIANTS, AUDIO_VARIANTS)):
            futs = {pool.submit(make_video, a.media, n): n for n in videos}
            futs.update({pool.submit(make_audio, a.media, n): n for n in audios})
            for f in concurrent.futures.as_completed(futs):
                refs[futs[f]] = f.result()
    for name, r in sorted(refs.items()):
        n = len(r["md5s"]) if r["kind"] == "video" else r["samples"]
        print(f"{name}: {n} {'frames' if r['kind'] == 'video' else 'samples'}, {r['packets']} packets")
        if r["kind"] == "video" and len(r["md5s"]) != r["packets"]:
            raise SystemExit(f"{name}: raw decode gave {len(r['md5s'])} frames for {r['packets']} packets")
    with open(os.path.join(a.media, "refs.json"), "w") as f:
        json.dump(refs, f, indent=1)
    return 0


# --------------------------------------------------------------------------
# Cases: (name, video input or None, audio input or None, example options).

VIDEOS = list(VIDEO_INPUTS) + list(VIDEO_VARIANTS)
AUDIOS = list(AUDIO_INPUTS) + list(AUDIO_VARIANTS)
LAYOUTS = {"mediafirst": [], "moovfirst": ["--moov-first"]}


def cases(group):
    out = []
    if group == "video":
        for v in VIDEOS:
            for lay, opt in LAYOUTS.items():
                out.append((f"{v}.{lay}", v, None, opt))
        # Rates that are no whole number of ms per frame, in both timings.
        for timing in ("exact", "ms"):
            out.append((f"h264_main.fps29.97.{timing}", "h264_main", None, ["--fps", "29.97", "--timing", timing]))
            out.append((f"h264_main.{timing}", "h264_main", None, ["--timing", timing]))
            out.append((f"h265_bframes.fps29.97.{timing}", "h265_bframes", None,
                        ["--fps", "29.97", "--timing", timing]))
            out.append((f"mjpeg.fps7.5.{timing}", "mjpeg", None, ["--fps", "7.5", "--timing", timing]))
        # No --fps: the rate the VUI timing of the SPS gives.
        for v in ("h264_main", "h264_high_bframes", "h265_bframes"):
            out.append((f"{v}.vui", v, None, []))
    elif group == "audio":
        for au in AUDIOS:
            for lay, opt in LAYOUTS.items():
                out.append((f"{au}.{lay}", None, au, opt))
        for au in ("aac_44100_stereo", "aac_22050_mono", "ulaw", "ulaw_stereo"):
            out.append((f"{au}.ms", None, au, ["--timing", "ms"]))
    elif group in ("appended", "interleaved"):
        mode = ["--interleave"] if group == "interleaved" else []
        # Every audio input once with each layout, the videos taken in turn.
        for i, au in enumerate(AUDIOS):
            for j, (lay, opt) in enumerate(LAYOUTS.items()):
                v = VIDEOS[(i + j) % len(VIDEOS)]
                out.append((f"{v}+{au}.{lay}", v, au, opt + mode))
    elif group == "systems":
        # Only streams an object descriptor can describe (the refusals group
        # has the others).
        pairs = [("h264_baseline", "aac_44100_stereo"), ("h264_main", "aac_16000_mono"),
                 ("h264_high_bframes", "aac_48000_stereo"), ("h264_main_slices", "aac_8000_mono")]
        for lay, opt in LAYOUTS.items():
            for v, au in pairs:
                out.append((f"{v}+{au}.{lay}.appended", v, au, opt + ["--systems"]))
                out.append((f"{v}+{au}.{lay}.interleaved", v, au, opt + ["--systems", "--interleave"]))
            out.append((f"h264_main.{lay}.video_only", "h264_main", None, opt + ["--systems"]))
            out.append((f"aac_48000_stereo.{lay}.audio_only", None, "aac_48000_stereo", opt + ["--systems"]))
    elif group == "hinted":
        # Hint samples lie behind every media sample; the media must not change.
        pairs = [("h264_baseline", "aac_44100_stereo"), ("h264_high_bframes_slices", "aac_16000_mono"),
                 ("h264_main_slices", "aac_48000_stereo"), ("h265_bframes", "aac_22050_stereo")]
        for lay, opt in LAYOUTS.items():
            for v, au in pairs:
                out.append((f"{v}+{au}.{lay}.appended", v, au, opt + ["--hint"]))
                out.append((f"{v}+{au}.{lay}.interleaved", v, au, opt + ["--hint", "--interleave"]))
            out.append((f"h264_main.{lay}", "h264_main", None, opt + ["--hint"]))
            # User data everywhere, typed without terminators.
            out.append((f"h264_baseline+aac_44100_stereo.{lay}.user_data", "h264_baseline", "aac_44100_stereo",
                        opt + ["--hint", "--udta-movie", "(c) movie", "--udta-track", "track note",
                               "--udta-hint", "hint note"]))
            out.append((f"aac_8000_stereo.{lay}", None, "aac_8000_stereo", opt + ["--hint"]))
        # Millisecond timing, hinted.
        out.append(("h264_main+aac_44100_stereo.ms.interleaved", "h264_main", "aac_44100_stereo",
                    ["--hint", "--interleave", "--timing", "ms"]))
    elif group == "same_as_create_mp4":
        # Both timings give the same decode and presentation times as
        # Create_MP4 (ms) and orvex-mp4 (exact), at 25, 30 and 29.97 fps, with
        # B-frames.
        for timing in ("exact", "ms"):
            for v, fps in (("h264_high_bframes", None), ("h264_main", None), ("h264_main", "29.97"),
                           ("h265_bframes", None), ("h265_bframes", "29.97")):
                opts = ["--timing", timing] + (["--fps", fps] if fps else [])
                out.append((f"{v}{'.fps' + fps if fps else ''}.{timing}", v, None, opts))
    elif group == "refusals":
        # Settings the core refuses: the example must stop with the status.
        out += [
            # No hint generator for Motion JPEG or G.711.
            ("mjpeg.hint", "mjpeg", None, ["--hint"], "registering the video stream failed: MUX_ERR_PARAM"),
            ("ulaw.hint", None, "ulaw", ["--hint"], "registering the audio stream failed: MUX_ERR_PARAM"),
            # No ES descriptor for JPEG or G.711 in an object descriptor.
            ("mjpeg.systems", "mjpeg", None, ["--systems"], "registering the video stream failed: MUX_ERR_PARAM"),
            ("h264_baseline+alaw.systems", "h264_baseline", "alaw", ["--systems"],
             "registering the audio stream failed: MUX_ERR_PARAM"),
            ("h264_baseline+aac.systems.hint", "h264_baseline", "aac_16000_mono", ["--systems", "--hint"],
             "registering the video stream failed: MUX_ERR_PARAM"),
        ]
    else:
        raise SystemExit(f"unknown group {group}")
    return out


# --------------------------------------------------------------------------
# Judges.

def top_level_boxes(path):
    """[(type, offset, size)] of the top-level boxes; raises on a size that
    does not fit the file."""
    with open(path, "rb") as f:
        return [(typ, at, end - at) for typ, at, _, end in file_boxes(f)]


def track_headers(path, moov_off, moov_size):
    """{handler type: [(tkhd width, tkhd height)]} from the moov box."""
    with open(path, "rb") as f:
        f.seek(moov_off)
        data = f.read(moov_size)
    found = {}
    for typ, s, e in boxes(data, 8, len(data)):
        if typ != "trak":
            continue
        dims, handler = None, None
        for ct, cs, ce in boxes(data, s, e):
            if ct == "tkhd":
                # width and height are its last 8 bytes, 16.16 fixed point
                w, h = struct.unpack(">II", data[ce - 8:ce])
                dims = (w / 65536, h / 65536)
            elif ct == "mdia":
                for mt, ms, me in boxes(data, cs, ce):
                    if mt == "hdlr":
                        handler = data[ms + 8:ms + 12].decode("latin-1")
        found.setdefault(handler, []).append(dims)
    return found


def check_layout(path, moov_first):
    """Top-level order and sizes: ftyp free mdat moov (media-first; no free in
    front of a large-size mdat) or ftyp moov free [free] mdat (moov-first)."""
    top = top_level_boxes(path)
    types = [b[0] for b in top]
    mdat = [b for b in top if b[0] == "mdat"]
    moov = [b for b in top if b[0] == "moov"]
    if moov_first:
        ok = types in (["ftyp", "moov", "free", "free", "mdat"], ["ftyp", "moov", "free", "mdat"])
    else:
        ok = types in (["ftyp", "free", "mdat", "moov"], ["ftyp", "mdat", "moov"])
    if not ok:
        raise AssertionError(f"top-level boxes {types}")
    return top, mdat[0], moov[0]


def check_timing(stream, packets, starts_ms, soft, notes):
    """Sample times as the timing asked for (video_starts, audio_starts):
    every packet starts at its frame's start, its decode time; the presentation
    times are the same times in display order (B-frames), shifted by the edit
    list so that the first picture is shown at 0. A reader takes the last
    packet's duration from the media header, so the total is only noted."""
    tb = Fraction(stream["time_base"])
    ms = [int(p["pts"]) * 1000 * tb for p in packets]
    shown = sorted(ms)
    shown = [m - shown[0] + starts_ms[0] for m in shown] if shown else shown
    soft(shown == starts_ms[:-1], f"{stream['codec_type']} presentation times differ from the frame times: "
         f"{next(((i, m, w) for i, (m, w) in enumerate(zip(shown, starts_ms)) if m != w), len(ms))}")
    if "dts" in (packets[0] if packets else {}):
        dts = [int(p["dts"]) * 1000 * tb for p in packets]
        soft(all(b - a == w - v for a, b, v, w in zip(dts, dts[1:], starts_ms, starts_ms[1:])),
             f"{stream['codec_type']} decode times do not step as the frame times")
    ms = shown
    end = ms[-1] + int(packets[-1]["duration"]) * 1000 * Fraction(stream["time_base"]) if ms else 0
    if end != starts_ms[-1]:
        notes.append(f"{stream['codec_type']} track ends at {float(end):g} ms, its samples at {starts_ms[-1]} ms")


def descriptor(data, at):
    """(tag, content start, content end) of an MPEG-4 descriptor with its
    expandable size (ISO/IEC 14496-1)."""
    tag, size, at = data[at], 0, at + 1
    for _ in range(4):
        b = data[at]
        at += 1
        size = size << 7 | (b & 0x7F)
        if not b & 0x80:
            break
    return tag, at, at + size


def moov_tracks(data, moov_start, moov_end):
    """next_track_ID and, per trak, what a strict reader takes from it."""
    next_id, tracks = None, []
    for typ, s, e in boxes(data, moov_start, moov_end):
        if typ == "mvhd":
            next_id = struct.unpack_from(">I", data, s + (108 if data[s] == 1 else 96))[0]
        if typ != "trak":
            continue
        t = {"refs": {}, "entry": None, "entry_kids": set(), "tims": None, "stts": 0}
        stack = [(typ, s, e)]
        while stack:
            bt, bs, be = stack.pop()
            for ct, cs, ce in boxes(data, bs, be):
                if ct in ("mdia", "minf", "stbl", "tref"):
                    stack.append((ct, cs, ce))
                if bt == "tref":
                    t["refs"][ct] = list(struct.unpack_from(">%dI" % ((ce - cs) // 4), data, cs))
                elif ct == "tkhd":
                    t["id"] = struct.unpack_from(">I", data, cs + (20 if data[cs] == 1 else 12))[0]
                elif ct == "mdhd":
                    if data[cs] == 1:
                        t["timescale"], t["duration"] = struct.unpack_from(">IQ", data, cs + 20)
                    else:
                        t["timescale"], t["duration"] = struct.unpack_from(">II", data, cs + 12)
                elif ct == "hdlr":
                    t["handler"] = data[cs + 8:cs + 12].decode("latin-1")
                elif ct == "stsd":
                    for et, es, ee in boxes(data, cs + 8, ce):
                        t["entry"] = et
                        # Sample entry fields ahead of the child boxes.
                        skip = {"rtp ": 16, "mp4s": 8, "mp4a": 28, "ulaw": 28, "alaw": 28}.get(et, 78)
                        for kt, ks, ke in boxes(data, es + skip, ee):
                            t["entry_kids"].add(kt)
                            if kt == "tims":
                                t["tims"] = struct.unpack_from(">I", data, ks)[0]
                elif ct == "stts":
                    n = struct.unpack_from(">I", data, cs + 4)[0]
                    t["stts"] = sum(c * d for c, d in struct.iter_unpack(">II", data[cs + 8:cs + 8 + 8 * n]))
                elif ct == "stsz":
                    size, count = struct.unpack_from(">II", data, cs + 4)
                    t["sizes"] = [size] * count if size else list(struct.unpack_from(">%dI" % count, data, cs + 12))
                elif ct in ("stco", "co64"):
                    n = struct.unpack_from(">I", data, cs + 4)[0]
                    t["chunks"] = list(struct.unpack_from(">%d%s" % (n, "I" if ct == "stco" else "Q"), data, cs + 8))
        tracks.append(t)
    return next_id, tracks


def cprt_notices(data, start, end, where="moov"):
    """(where, notice bytes) of every cprt below the box [start, end)."""
    out = []
    for typ, s, e in boxes(data, start, end):
        if typ == "cprt":
            out.append((where, data[s + 6:e]))  # version, flags, language
        elif typ in ("trak", "udta"):
            out += cprt_notices(data, s, e, where if typ == "udta" else "trak")
    return out


def reader_agreement(path):
    """What MP4Box-style strict readers check and ffprobe does not: every
    track's media header agrees with its time-to-sample table; a hint track's
    timescale is its tims clock (a server stamps packets from hint sample
    times); next_track_ID lies above every track ID; every ES_ID_Ref of the
    object descriptors resolves, through the mpod reference, to a track whose
    entry carries a decoder configuration for an ES descriptor (an esds, or
    the avcC or hvcC of avc1 and hvc1); every cprt notice is a null-terminated
    string."""
    with open(path, "rb") as f:
        data = f.read()
    moov = [(s, e) for t, s, e in boxes(data, 0, len(data)) if t == "moov"]
    if len(moov) != 1:
        return [f"{len(moov)} moov boxes"]
    next_id, tracks = moov_tracks(data, *moov[0])
    problems = []
    for where, notice in cprt_notices(data, *moov[0]):
        if not notice.endswith(b"\0"):
            problems.append(f"cprt of the {where} not null-terminated: {notice!r}")
    by_id = {t.get("id"): t for t in tracks}
    for t in tracks:
        if t.get("duration") != t["stts"]:
            problems.append(f"track {t.get('id')}: mdhd duration {t.get('duration')}, stts sums to {t['stts']}")
        if t.get("handler") == "hint" and t.get("timescale") != t["tims"]:
            problems.append(f"hint track {t.get('id')}: timescale {t.get('timescale')}, tims {t['tims']}")
    if next_id is None or any(t.get("id", 0) >= next_id for t in tracks):
        problems.append(f"next_track_ID {next_id} with track IDs {sorted(by_id, key=str)}")
    for od in (t for t in tracks if t.get("handler") == "odsm"):
        mpod = od["refs"].get("mpod", [])
        at, end = od["chunks"][0], od["chunks"][0] + od["sizes"][0]
        tag, cs, ce = descriptor(data, at)
        if tag != 0x01 or ce > end:
            problems.append(f"OD sample: tag {tag:#x}, not an object descriptor update")
            continue
        while cs < ce:
            _, ds, de = descriptor(data, cs)
            sub = ds + 2  # ObjectDescriptorID, URL_Flag, reserved
            while sub < de:
                st, ss, se = descriptor(data, sub)
                if st == 0x0F:
                    index = struct.unpack_from(">H", data, ss)[0]
                    target = by_id.get(mpod[index - 1]) if 0 < index <= len(mpod) else None
                    if target is None:
                        problems.append(f"ES_ID_Ref {index} resolves to no track (mpod {mpod})")
                    elif not target["entry_kids"] & {"esds", "avcC", "hvcC"}:
                        problems.append(f"ES_ID_Ref {index}: track {target['id']} ({target['entry']}) "
                                        "has no esds")
                sub = se
            cs = de
    return problems


class Failure(Exception):
    pass


def expect(cond, what):
    if not cond:
        raise Failure(what)


def judge(path, video, audio, opts, work):
    """Raises Failure with every finding of one file; returns notes."""
    errors = []
    notes = []

    def soft(cond, what):
        if not cond:
            errors.append(what)

    moov_first = "--moov-first" in opts
    try:
        top, mdat, moov = check_layout(path, moov_first)
    except (AssertionError, ValueError) as e:
        raise Failure(f"layout: {e}")
    if not moov_first:
        soft(mdat[1] + mdat[2] == moov[1], "mdat does not end where moov begins")
    tracks = track_headers(path, moov[1], moov[2])

    info = ffprobe_json("-show_streams", "-show_format", "-show_packets", path)
    streams = info["streams"]
    packets = info["packets"]
    vs = [s for s in streams if s["codec_type"] == "video"]
    aus = [s for s in streams if s["codec_type"] == "audio"]
    soft(len(vs) == (1 if video else 0) and len(aus) == (1 if audio else 0),
         f"streams: {[(s['codec_type'], s.get('codec_name')) for s in streams]}")
    if "--hint" in opts:
        soft(len(tracks.get("hint", [])) == (video is not None) + (audio is not None),
             f"hint tracks: handlers {sorted(tracks, key=str)}")
    if "--systems" in opts:
        soft(set(tracks) >= {"sdsm", "odsm"}, f"systems tracks missing: handlers {sorted(tracks, key=str)}")

    def stream_packets(s):
        return [p for p in packets if p["stream_index"] == s["index"]]

    if video and vs:
        s = vs[0]
        pk = stream_packets(s)
        soft(s["codec_name"] == CODEC_NAME[video["fmt"]], f"video codec {s['codec_name']}")
        soft((s["width"], s["height"]) == (video["width"], video["height"]),
             f"video size {s['width']}x{s['height']}")
        soft(tracks.get("vide") == [(video["width"], video["height"])], f"tkhd size {tracks.get('vide')}")
        soft(int(s.get("nb_frames", -1)) == video["packets"], f"video nb_frames {s.get('nb_frames')}")
        soft(len(pk) == video["packets"], f"video packets {len(pk)} of {video['packets']}")
        num, den = (int(x) for x in s["avg_frame_rate"].split("/"))
        fps = float(opts[opts.index("--fps") + 1]) if "--fps" in opts else video["fps"]
        soft(den and abs(num / den - fps) < 0.01 * fps, f"video rate {s['avg_frame_rate']}, want {fps:g}")
        rate = round(fps * 1000)  # frames per 1000 s
        check_timing(s, pk, video_starts(rate, video["packets"], opts), soft, notes)
        keys = [i for i, p in enumerate(pk) if "K" in p.get("flags", "")]
        if video["fmt"] in ("h264", "hevc"):
            soft(keys == video["keys"], f"key frames {keys}, raw stream has {video['keys']}")
        else:
            soft(len(keys) == len(pk), "a Motion JPEG frame is not a sync sample")
        got = framemd5_video(["-i", path, "-map", "0:v:0"])
        soft(got == video["md5s"], f"decoded video differs from the raw decode "
             f"({len(got)} frames, {len(video['md5s'])} expected, first difference at "
             f"{next((i for i, (x, y) in enumerate(zip(got, video['md5s'])) if x != y), min(len(got), len(video['md5s'])))})")
    if audio and aus:
        s = aus[0]
        pk = stream_packets(s)
        soft(s["codec_name"] == CODEC_NAME[audio["fmt"]], f"audio codec {s['codec_name']}")
        soft(int(s["sample_rate"]) == audio["rate"], f"audio rate {s['sample_rate']}")
        soft(int(s["channels"]) == audio["channels"], f"audio channels {s['channels']}")
        soft(int(s.get("nb_frames", -1)) == audio["packets"], f"audio nb_frames {s.get('nb_frames')}")
        soft(len(pk) == audio["packets"], f"audio packets {len(pk)} of {audio['packets']}")
        per = 1024 if audio["fmt"] == "aac" else G711_FRAME // audio["channels"]
        check_timing(s, pk, audio_starts(audio["rate"], per, audio["samples"], audio["packets"], opts), soft, notes)
        md5, nbytes = decode_pcm(["-i", path, "-map", "0:a:0"])
        soft((md5, nbytes // (2 * audio["channels"])) == (audio["pcm_md5"], audio["samples"]),
             f"decoded PCM differs from the raw decode ({nbytes // (2 * audio['channels'])} samples, "
             f"{audio['samples']} expected)")
    if video and audio and vs and aus:
        vpos = [int(p["pos"]) for p in stream_packets(vs[0])]
        apos = [int(p["pos"]) for p in stream_packets(aus[0])]
        if "--interleave" in opts:
            soft(min(apos) < max(vpos) and min(vpos) < max(apos), "streams are not interleaved in mdat")
        else:
            soft(max(vpos) < min(apos), "audio does not follow the whole video")

    errors += reader_agreement(path)
    if "--udta-movie" in opts:
        with open(path, "rb") as f:
            data = f.read()
        moov = next((s, e) for t, s, e in boxes(data, 0, len(data)) if t == "moov")
        got = sorted(cprt_notices(data, *moov))
        want = sorted([("moov", b"(c) movie\0")] + [("trak", b"track note\0")] * 2 + [("trak", b"hint note\0")] * 2)
        soft(got == want, f"cprt notices {got}")
    errors += gstreamer(path, video, audio, work, notes)
    if errors:
        raise Failure("; ".join(errors))
    return notes


def gstreamer(path, video, audio, work, notes):
    """Decodes every stream through qtdemux and decodebin into raw files and
    counts what came out."""
    base = os.path.join(work, os.path.basename(path))
    cmd = ["gst-launch-1.0", "-q", "filesrc", f"location={path}", "!", "qtdemux", "name=d"]
    if video:
        cmd += ["d.video_0", "!", "queue", "!", "decodebin", "!", "videoconvert", "!",
                "video/x-raw,format=I420", "!", "filesink", f"location={base}.yuv"]
    if audio:
        cmd += ["d.audio_0", "!", "queue", "!", "decodebin", "!", "audioconvert", "!",
                "audio/x-raw,format=S16LE", "!", "filesink", f"location={base}.pcm"]
    r = run(cmd, timeout=120)
    errs = []
    if r.returncode != 0:
        return [f"gst-launch failed: {(r.stdout + r.stderr).decode(errors='replace').strip()[-400:]}"]
    if video:
        frame = video["width"] * video["height"] * 3 // 2
        n = os.path.getsize(base + ".yuv")
        if n != frame * len(video["md5s"]):
            errs.append(f"GStreamer decoded {n / frame:g} video frames of {len(video['md5s'])}")
        os.remove(base + ".yuv")
    if audio:
        n = os.path.getsize(base + ".pcm") // (2 * audio["channels"])
        # qtdemux clips the end to the edit list, whose duration counts in
        # 1/600 s: allow what two of those ticks hold.
        slack = -(-audio["rate"] * 2 // 600)
        if not audio["samples"] - slack <= n <= audio["samples"]:
            errs.append(f"GStreamer decoded {n} audio samples of {audio['samples']}")
        elif n != audio["samples"]:
            notes.append(f"GStreamer clipped {audio['samples'] - n} audio samples at the end")
        os.remove(base + ".pcm")
    return errs


def video_times(path):
    """[(dts, pts)] of the video packets in ms, and whether the track has ctts."""
    info = ffprobe_json("-select_streams", "v:0", "-show_streams", "-show_packets", path)
    tb = Fraction(info["streams"][0]["time_base"])
    times = [(int(p["dts"]) * 1000 * tb, int(p["pts"]) * 1000 * tb) for p in info["packets"]]
    with open(path, "rb") as f:
        data = f.read()
    moov = next((s, e) for k, s, e in boxes(data) if k == "moov")
    ctts = False
    for k, s, e in boxes(data, *moov):
        if k == "trak":
            ctts = ctts or bool(find(data, s, e, "mdia", "minf", "stbl", "ctts"))
    return times, ctts


def same_as_create_mp4(case, mux, refs, out, driver, lib, cli):
    """Muxes the video with orvex_core_mux and with Create_MP4 (--timing ms)
    or orvex-mp4 (exact timing): the same decode and presentation times;
    B-frame streams carry ctts in both and present in display order."""
    opts = case[3]
    notes = mux_and_judge(case, mux, refs, out)
    video = refs[case[1]]
    fps = opts[opts.index("--fps") + 1] if "--fps" in opts else str(video["fps"])
    ours = os.path.join(out, case[0] + ".mp4")
    theirs = os.path.join(out, case[0] + ".create_mp4.mp4")
    if timing_ms(opts):
        r = run([driver, lib, "1", video["path"], CREATE_MP4_FORMAT[video["fmt"]], str(video["width"]),
                 str(video["height"]), str(round(float(fps) * 1000)), "0", "0", "@null", "AAC_LC", "0", "0", "0",
                 theirs, "0"], timeout=60)
        expect(b"RESULT 0" in r.stdout, f"Create_MP4 failed: {r.stdout.decode(errors='replace')[-2000:]}")
    else:
        r = run([cli, "--video", video["path"], "--fps", fps, "-o", theirs, "-y", "-q"], timeout=60)
        expect(r.returncode == 0, f"orvex-mp4 failed: {r.stderr.decode(errors='replace')[-2000:]}")
    a, actts = video_times(ours)
    b, bctts = video_times(theirs)
    if "bframes" in case[1]:
        expect(actts and bctts, f"ctts: orvex_core_mux {actts}, Create_MP4 {bctts}")
        expect(any(d != p for d, p in a), "no frame is presented out of decode order")
    expect(a == b, f"times differ from Create_MP4's at frame "
           f"{next((i for i, (x, y) in enumerate(zip(a, b)) if x != y), min(len(a), len(b)))}")
    return notes


def mux_and_judge(case, mux, refs, out):
    name, v, au, opts = case[:4]
    refusal = case[4] if len(case) > 4 else None
    path = os.path.join(out, name + ".mp4")
    video = refs[v] if v else None
    audio = refs[au] if au else None
    cmd = [mux, "-o", path, *opts]
    if video:
        cmd += [MUX_OPTION[video["fmt"]], video["path"]]
        if "--fps" not in opts and not name.endswith(".vui"):
            cmd += ["--fps", str(video["fps"])]
    if audio:
        cmd += [MUX_OPTION[audio["fmt"]], audio["path"]]
        if audio["fmt"] != "aac":  # headerless: the host knows the layout
            cmd += ["--sample-rate", str(audio["rate"]), "--channels", str(audio["channels"])]
    r = run(cmd, timeout=60)
    if refusal:
        err = r.stderr.decode(errors="replace").strip()
        expect(r.returncode != 0 and refusal in err, f"want a refusal with '{refusal}', got exit "
               f"{r.returncode}: {err}")
        return []
    if r.returncode != 0:
        raise Failure(f"orvex_core_mux failed: {r.stderr.decode(errors='replace').strip()}")
    return judge(path, video, audio, opts, out)


def cmd_run(a):
    with open(os.path.join(a.media, "refs.json")) as f:
        refs = json.load(f)
    out = os.path.join(a.out, a.group)
    os.makedirs(out, exist_ok=True)
    todo = cases(a.group)
    if a.only:
        todo = [c for c in todo if a.only in c[0]]
    failed = []
    if a.group == "same_as_create_mp4" and not (a.driver and a.lib and a.cli):
        raise SystemExit("same_as_create_mp4 needs --driver, --lib and --cli")

    def one(c):
        if a.group == "same_as_create_mp4":
            return same_as_create_mp4(c, a.mux, refs, out, a.driver, a.lib, a.cli)
        return mux_and_judge(c, a.mux, refs, out)

    with concurrent.futures.ThreadPoolExecutor(JOBS) as pool:
        futs = {pool.submit(one, c): c[0] for c in todo}
        for f in concurrent.futures.as_completed(futs):
            name = futs[f]
            try:
                notes = f.result()
                print(f"ok    {name}" + ("".join(f"\n      note: {n}" for n in notes)))
            except Exception as e:  # a judge's finding or a reader that failed
                failed.append(name)
                print(f"FAIL  {name}: {e}")
    print(f"{len(todo) - len(failed)} of {len(todo)} files pass")
    return 1 if failed else 0


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = p.add_subparsers(dest="cmd", required=True)
    pi = sub.add_parser("inputs")
    pi.add_argument("--media", required=True)
    pr = sub.add_parser("run")
    pr.add_argument("group")
    pr.add_argument("--mux", required=True)
    pr.add_argument("--media", required=True)
    pr.add_argument("--out", required=True)
    pr.add_argument("--only", help="only cases whose name contains this")
    pr.add_argument("--driver", help="create_mp4_driver, for the same_as_create_mp4 group")
    pr.add_argument("--lib", help="libOrvex_App.so, for the same_as_create_mp4 group")
    pr.add_argument("--cli", help="orvex-mp4, for the same_as_create_mp4 group")
    a = p.parse_args()
    sys.stdout.reconfigure(line_buffering=True)
    return cmd_inputs(a) if a.cmd == "inputs" else cmd_run(a)


if __name__ == "__main__":
    sys.exit(main())
