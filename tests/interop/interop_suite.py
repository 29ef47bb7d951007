#!/usr/bin/env python3
"""Interoperability of orvex-mp4's files with independent readers.

Makes H.264 / H.265 / Motion JPEG / AAC / G.711 streams with ffmpeg, muxes them alone
and in pairs with orvex-mp4 (Create_MP4), and reads every file with ffmpeg,
GStreamer, VLC, faad, mediainfo, AtomicParsley and headless Chromium. Writes
the compatibility table (compat-table.md) and every reader's findings
(results.json) into WORKDIR; exits 1 when a file fails in a reader that
supports its codecs.

Every video picture carries its display index in a strip of eight black or
white blocks along its top edge, so the readers that show pictures (VLC,
Chromium) are judged on which pictures they show, in which order; the readers
that hand out time stamps (ffmpeg, GStreamer) on the presentation time of
every picture.

usage: interop_suite.py ORVEX_MP4 WORKDIR SOURCE_DIR --node-dir DIR [--jobs N]
"""
import argparse
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import range_server  # noqa: E402

READERS = ["ffmpeg", "GStreamer", "VLC", "faad", "mediainfo", "AtomicParsley", "Chromium"]
NOT_SUPPORTED = "not supported by that reader"

ap = argparse.ArgumentParser()
ap.add_argument("tool")
ap.add_argument("work")
ap.add_argument("source")
ap.add_argument("--node-dir", required=True, help="where npm installed playwright-core")
ap.add_argument("--jobs", type=int, default=max(2, min(4, os.cpu_count() or 2)))
opt = ap.parse_args()
TOOL, WORK, SRC = os.path.abspath(opt.tool), os.path.abspath(opt.work), os.path.abspath(opt.source)
INPUTS, MEDIA = os.path.join(WORK, "inputs"), os.path.join(WORK, "web", "media")


def run(cmd, timeout=120, text=True, **kw):
    try:
        return subprocess.run(cmd, capture_output=True, text=text, errors="replace" if text else None,
                              timeout=timeout, **kw)
    except subprocess.TimeoutExpired as e:
        return subprocess.CompletedProcess(cmd, -9, e.stdout or "", f"timed out after {timeout} s")


def ffmpeg(*args):
    r = run(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", *args])
    if r.returncode != 0:
        raise RuntimeError(f"ffmpeg {' '.join(args)}: {r.stderr.strip()}")


# ---- inputs ----------------------------------------------------------------

class Video:
    def __init__(self, name, label, codec, size, rate, seconds, args=(), bframes=False, profile=None):
        self.name, self.label, self.codec, self.rate, self.seconds = name, label, codec, rate, seconds
        self.width, self.height = (int(v) for v in size.split("x"))
        self.args, self.bframes, self.profile = list(args), bframes, profile
        num, _, den = rate.partition("/")
        self.fps = float(num) / float(den or 1)
        self.path = os.path.join(INPUTS, name + {"H264": ".h264", "H265": ".h265", "MJPEG": ".mjpeg"}[codec])
        self.ffmpeg_mp4 = os.path.join(MEDIA, "ffmpeg-" + name + ".mp4")

    def make(self):
        src = ["-f", "lavfi", "-i", f"testsrc2=size={self.width}x{self.height}:rate={self.rate}",
               "-t", str(self.seconds), "-vf", FRAME_NUMBER_STRIP]
        if self.codec == "H265":
            # Always through ffmpeg's own MP4 (the control: Chromium is judged
            # against it), the stream taken out of it unchanged.
            ffmpeg(*src, "-c:v", "libx265", "-preset", "veryfast", *self.args, "-f", "mp4", self.ffmpeg_mp4)
            ffmpeg("-i", self.ffmpeg_mp4, "-c", "copy", "-bsf:v", "hevc_mp4toannexb", "-f", "hevc", self.path)
        elif self.codec == "H264" and self.bframes:
            # ffmpeg's own MP4 of the stream (its composition offsets and edit
            # list: the judges' control), and the stream taken out of it.
            ffmpeg(*src, "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", *self.args,
                   "-f", "mp4", self.ffmpeg_mp4)
            ffmpeg("-i", self.ffmpeg_mp4, "-c", "copy", "-bsf:v", "h264_mp4toannexb", "-f", "h264", self.path)
        elif self.codec == "H264":
            ffmpeg(*src, "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", *self.args,
                   "-f", "h264", self.path)
        else:
            ffmpeg(*src, "-c:v", "mjpeg", "-pix_fmt", "yuvj420p", "-q:v", "4", "-f", "mjpeg", self.path)

    def orvex_args(self):
        return ["--video", self.path, "--video-format", self.codec, "--fps", self.rate]


class Audio:
    def __init__(self, name, label, codec, rate, channels=1, seconds=2):
        self.name, self.label, self.codec, self.rate, self.channels = name, label, codec, rate, channels
        self.seconds = seconds
        self.path = os.path.join(INPUTS, name + {"AAC_LC": ".aac", "ULAW": ".ulaw", "ALAW": ".alaw"}[codec])

    def make(self):
        src = ["-f", "lavfi", "-i", f"sine=frequency=440:sample_rate={self.rate}:duration={self.seconds}",
               "-ac", str(self.channels)]
        if self.codec == "AAC_LC":
            ffmpeg(*src, "-c:a", "aac", "-b:a", f"{24 * self.channels}k" if self.rate < 16000 else "64k",
                   "-f", "adts", self.path)
        else:
            fmt = "mulaw" if self.codec == "ULAW" else "alaw"
            ffmpeg(*src, "-c:a", "pcm_" + fmt, "-f", fmt, self.path)

    def orvex_args(self):
        a = ["--audio", self.path, "--audio-format", self.codec]
        return a if self.codec == "AAC_LC" else a + ["--sample-rate", str(self.rate)]


FRAME_BITS = 8
# Black strip over the top eighth of the picture; block k white when bit k of
# the frame's display index is set.
FRAME_NUMBER_STRIP = ",".join(
    ["drawbox=x=0:y=0:w=iw:h=ih/8:color=black:t=fill"] +
    [f"drawbox=x={k}*iw/{FRAME_BITS}:y=0:w=iw/{FRAME_BITS}:h=ih/8:color=white:t=fill:enable='bitand(n,{1 << k})'"
     for k in range(FRAME_BITS)])


def frame_numbers(args):
    """The display indexes read back from the strips of the pictures ffmpeg reads with args."""
    r = run(["ffmpeg", "-nostdin", "-v", "error", *args, "-vf",
             f"crop=iw:ih/8:0:0,scale={FRAME_BITS}:1:flags=area,format=gray", "-f", "rawvideo", "-"], text=False)
    if r.returncode != 0:
        raise RuntimeError((r.stderr or b"").decode(errors="replace").strip() or "ffmpeg failed")
    d = r.stdout
    return [sum((d[i + k] > 128) << k for k in range(FRAME_BITS))
            for i in range(0, len(d) - FRAME_BITS + 1, FRAME_BITS)]


def x264(profile, bf=0, slices=1, aud=False):
    args = ["-profile:v", profile]
    if profile != "baseline":
        args += ["-bf", str(bf)]
    if slices > 1:
        args += ["-slices", str(slices)]
    if aud:
        args += ["-x264-params", "aud=1"]
    return args


def h264(name, label, profile, size, rate, seconds=2, bf=0, slices=1, aud=False):
    tags = [f"{bf} B-frames"] if bf else []
    tags += [f"{slices} slices"] if slices > 1 else []
    tags += ["AUD"] if aud else []
    text = f"H.264 {label} {size} {rate_label(rate)}" + (f" ({', '.join(tags)})" if tags else "")
    return Video(name, text, "H264", size, rate, seconds, x264(profile, bf, slices, aud), bool(bf),
                 {"baseline": "Baseline", "main": "Main", "high": "High"}[profile])


def h265(name, size, rate, seconds=2, bf=0, slices=1, aud=False, ten_bit=False):
    tags = [f"{bf} B-frames"] if bf else []
    tags += [f"{slices} slices"] if slices > 1 else []
    tags += ["AUD, repeated headers"] if aud else []
    profile = "Main 10" if ten_bit else "Main"
    text = f"H.265 {profile} {size} {rate_label(rate)}" + (f" ({', '.join(tags)})" if tags else "")
    params = f"log-level=error:bframes={bf}:b-pyramid={1 if bf >= 3 else 0}:keyint=25"
    params += f":slices={slices}" if slices > 1 else ""
    params += ":aud=1:repeat-headers=1" if aud else ""
    args = (["-pix_fmt", "yuv420p10le"] if ten_bit else ["-pix_fmt", "yuv420p"]) + ["-x265-params", params]
    return Video(name, text, "H265", size, rate, seconds, args, bool(bf), profile)


# ffmpeg's name of each video format, for its demuxer and decoder
RAW_FORMAT = {"H264": "h264", "H265": "hevc", "MJPEG": "mjpeg"}


def rate_label(rate):
    return {"30000/1001": "29.97 fps"}.get(rate, f"{rate} fps")


VIDEOS = [
    h264("base_320x240_25", "Baseline", "baseline", "320x240", "25"),
    h264("base_slices_640x360_2997", "Baseline", "baseline", "640x360", "30000/1001", slices=4),
    h264("main_320x240_30", "Main", "main", "320x240", "30"),
    h264("main_bf_320x240_2997", "Main", "main", "320x240", "30000/1001", bf=2),
    h264("high_640x360_60", "High", "high", "640x360", "60"),
    h264("high_bf_640x360_25", "High", "high", "640x360", "25", bf=3),
    h264("high_slices_aud_320x240_30", "High", "high", "320x240", "30", slices=4, aud=True),
    h264("high_aud_640x360_25", "High", "high", "640x360", "25", aud=True),
    h264("high_1920x1080_30", "High", "high", "1920x1080", "30", seconds=1),
    h264("main_slices_aud_1920x1080_25", "Main", "main", "1920x1080", "25", seconds=1, slices=4, aud=True),
    h264("high_bf_1920x1080_2997", "High", "high", "1920x1080", "30000/1001", seconds=1, bf=2),
    h264("base_1920x1080_60", "Baseline", "baseline", "1920x1080", "60", seconds=1),
    h265("h265_bf_320x240_25", "320x240", "25", bf=3),
    h265("h265_320x240_30", "320x240", "30"),
    h265("h265_10bit_bf_640x360_25", "640x360", "25", bf=2, ten_bit=True),
    h265("h265_slices_aud_640x360_2997", "640x360", "30000/1001", bf=3, slices=3, aud=True),
    h265("h265_bf_1920x1080_2997", "1920x1080", "30000/1001", seconds=1, bf=3),
    Video("mjpeg_320x240_25", "Motion JPEG 320x240 25 fps", "MJPEG", "320x240", "25", 2),
    Video("mjpeg_1920x1080_30", "Motion JPEG 1920x1080 30 fps", "MJPEG", "1920x1080", "30", 1),
]
AUDIOS = [Audio(f"aac_{r}_{'mono' if c == 1 else 'stereo'}",
                f"AAC-LC {'mono' if c == 1 else 'stereo'} {r / 1000:g} kHz", "AAC_LC", r, c)
          for r in (8000, 16000, 22050, 32000, 44100, 48000) for c in (1, 2)]
AUDIOS += [Audio("ulaw_8000", "G.711 µ-law 8 kHz", "ULAW", 8000), Audio("alaw_8000", "G.711 A-law 8 kHz", "ALAW", 8000)]
BY_NAME = {s.name: s for s in VIDEOS + AUDIOS}


class MuxedFile:
    def __init__(self, video, audio):
        self.video, self.audio = video, audio
        self.name = "+".join(s.name for s in (video, audio) if s) + ".mp4"
        self.path = os.path.join(MEDIA, self.name)
        self.label = " + ".join(s.label for s in (video, audio) if s)
        self.bframes = bool(video and video.bframes)
        self.mux_error = None


def pairings():
    files = [MuxedFile(v, None) for v in VIDEOS] + [MuxedFile(None, a) for a in AUDIOS]
    aacs = [a for a in AUDIOS if a.codec == "AAC_LC"]
    h264s = [v for v in VIDEOS if v.codec == "H264"]
    # Every H.264 and H.265 stream with one AAC stream, walking the rates and layouts.
    files += [MuxedFile(v, aacs[(i * 5) % len(aacs)]) for i, v in enumerate(h264s)]
    files += [MuxedFile(v, aacs[(i * 7 + 3) % len(aacs)]) for i, v in enumerate(x for x in VIDEOS if x.codec == "H265")]
    files += [MuxedFile(BY_NAME["mjpeg_320x240_25"], BY_NAME["ulaw_8000"]),
              MuxedFile(BY_NAME["mjpeg_1920x1080_30"], BY_NAME["aac_48000_stereo"]),
              MuxedFile(BY_NAME["base_320x240_25"], BY_NAME["alaw_8000"]),
              MuxedFile(BY_NAME["main_320x240_30"], BY_NAME["ulaw_8000"]),
              MuxedFile(BY_NAME["mjpeg_320x240_25"], BY_NAME["alaw_8000"])]
    return files


def ffmpeg_controls():
    """ffmpeg's own MP4s of the B-frame and H.265 streams: every presentation judge must pass them
    (but Chromium, which may not decode H.265: see hevc_chromium)."""
    out = []
    for v in VIDEOS:
        if v.bframes or v.codec == "H265":
            f = MuxedFile(v, None)
            f.name, f.path, f.label = os.path.basename(v.ffmpeg_mp4), v.ffmpeg_mp4, "ffmpeg's MP4 of " + v.label
            out.append(f)
    return out


CONTROL_READERS = ["ffmpeg", "GStreamer", "VLC", "Chromium"]


def damaged_copy(f):
    """The judges' control: f cut short in its media data, so the moov box is lost."""
    bad = MuxedFile(f.video, f.audio)
    bad.name = "truncated-" + f.name
    bad.path = os.path.join(MEDIA, bad.name)
    with open(f.path, "rb") as src, open(bad.path, "wb") as dst:
        dst.write(src.read(os.path.getsize(f.path) * 6 // 10))
    return bad


def mux(f):
    args = [TOOL, "-o", f.path]
    for s in (f.video, f.audio):
        if s:
            args += s.orvex_args()
    r = run(args)
    if r.returncode != 0 or not os.path.isfile(f.path):
        f.mux_error = (r.stderr.strip().splitlines() or ["no output"])[0]


# ---- what the raw inputs hold (the references) -------------------------------

REF = {}


def framemd5(path, spec, fmt=None):
    """Hashes of the decoded frames, in output order, without time stamps."""
    r = run(["ffmpeg", "-nostdin", "-v", "error", *(["-f", fmt] if fmt else []), "-i", path, "-map", "0:" + spec,
             "-fps_mode", "passthrough", "-f", "framemd5", "-"])
    if r.returncode != 0:
        raise RuntimeError(r.stderr.strip() or "ffmpeg failed")
    return [ln.split(",")[-1].strip() for ln in r.stdout.splitlines() if ln and not ln.startswith("#")]


def pcm_md5(path, fmt=None, rate=None):
    """One hash over the whole decoded audio: packet sizes differ between a raw stream and an MP4."""
    pre = (["-f", fmt] if fmt else []) + (["-ar", str(rate)] if rate and fmt in ("mulaw", "alaw") else [])
    r = run(["ffmpeg", "-nostdin", "-v", "error", *pre, "-i", path, "-map", "0:a", "-f", "s16le", "-"],
            text=False)
    if r.returncode != 0:
        raise RuntimeError((r.stderr or b"").decode(errors="replace").strip() or "ffmpeg failed")
    return hashlib.md5(r.stdout).hexdigest(), len(r.stdout)


def reference(s):
    ref = {}
    if isinstance(s, Video):
        fmt = RAW_FORMAT[s.codec]
        ref["frames"] = framemd5(s.path, "v", fmt)
        ref["duration"] = len(ref["frames"]) / s.fps
        numbers = frame_numbers(["-f", fmt, "-i", s.path])
        if numbers != list(range(len(ref["frames"]))):
            raise RuntimeError(f"{s.name}: the frame number strips read {numbers[:10]}...")
        ref["rank"] = display_ranks(s.path, fmt)
    else:
        fmt = {"AAC_LC": "aac", "ULAW": "mulaw", "ALAW": "alaw"}[s.codec]
        ref["pcm"], nbytes = pcm_md5(s.path, fmt, s.rate)
        ref["duration"] = nbytes / 2 / s.channels / s.rate
        if s.codec == "AAC_LC":
            packets = run(["ffprobe", "-v", "error", "-count_packets", "-select_streams", "a:0", "-show_entries",
                           "stream=nb_read_packets", "-of", "csv=p=0", s.path]).stdout.strip()
            ref["packets"] = int(packets)
            ref["duration"] = int(packets) * 1024 / s.rate
            tmp = s.path + ".faad.wav"
            r = run(["faad", "-q", "-o", tmp, s.path]) if shutil.which("faad") else None
            if r is not None and r.returncode == 0:
                ref["faad_pcm"] = wav_data_md5(tmp)
            # faad guesses implicit SBR and PS (doubling low rates, mono as
            # stereo): what it says of ffmpeg's own MP4 of the stream is the yardstick.
            remux = s.path + ".ffmpeg.mp4"
            ffmpeg("-i", s.path, "-c", "copy", remux)
            ref["faad_info"] = faad_info(remux)
    ref["gst"] = gst_reference(s)
    REF[s.name] = ref


def display_ranks(path, fmt):
    """Display index of each picture of a raw stream, in decode order (ffmpeg's decoder says)."""
    def positions(entry):
        r = run(["ffprobe", "-v", "error", "-f", fmt, "-select_streams", "v:0", "-show_entries", entry,
                 "-of", "csv=p=0", path])
        return [int(ln.split(",")[0]) for ln in r.stdout.splitlines() if ln.strip()]
    shown, stored = positions("frame=pkt_pos"), positions("packet=pos")
    by_pos = {pos: rank for rank, pos in enumerate(shown)}
    if sorted(shown) != stored or len(by_pos) != len(shown):
        raise RuntimeError(f"{path}: pictures and packets do not pair up")
    return [by_pos[pos] for pos in stored]


def probe_csv(path, entries):
    r = run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", entries, "-of", "csv=p=0", path])
    return [ln.split(",") for ln in r.stdout.splitlines() if ln.strip()]


def ffmpeg_time_problems(f, count):
    """Presentation times as ffprobe hands them out, in decode order (packets) and display order (frames)."""
    try:
        pts, dts = zip(*[(int(p), int(d)) for p, d in probe_csv(f.path, "packet=pts,dts")])
    except ValueError:
        return ["packets without time stamps"]
    if len(pts) != count:
        return [f"{len(pts)} packets with time stamps, expected {count}"]
    problems = []
    slots = sorted(pts)
    # Each picture shows at a decode slot: sorted presentation times are the
    # decode times shifted by one constant (the reorder delay).
    if len(set(pts)) != count or any(b - a != slots[0] - dts[0] for a, b in zip(dts, slots)):
        problems.append("presentation times are not the decode times shifted by one constant")
    if slots[0] != 0:
        problems.append(f"first picture at {slots[0]} time units, not 0")
    rank = REF[f.video.name]["rank"]
    by_rank = [p for _, p in sorted(zip(rank, pts))]
    if by_rank != slots:
        late = sum(a >= b for a, b in zip(by_rank, by_rank[1:]))
        problems.append(f"presentation times out of display order ({late} of {count - 1} steps fall back)")
    shown = [x[0] for x in probe_csv(f.path, "frame=pts")]
    if shown != [str(p) for p in slots]:
        problems.append("decoded pictures are not stamped with rising presentation times")
    return problems


FAAD_INFO = re.compile(r"LC AAC\s+([\d.]+) secs, (\d+) ch, (\d+) Hz")


def faad_info(path):
    """(seconds, channels, rate) from faad's file info, or None."""
    if not shutil.which("faad"):
        return None
    r = run(["faad", "-i", path])
    m = FAAD_INFO.search(r.stdout + r.stderr)
    return (float(m[1]), int(m[2]), int(m[3])) if m else None


def wav_data_md5(path):
    with open(path, "rb") as fh:
        data = fh.read()
    i = data.find(b"data")
    return hashlib.md5(data[i + 8:] if i >= 0 else data).hexdigest()


def expected_duration(f):
    return max(REF[s.name]["duration"] for s in (f.video, f.audio) if s)


# ---- readers -----------------------------------------------------------------
# Each returns (status, message, notes): status "plays", "fails" or "n/a".

def close(a, b, tol):
    return a is not None and abs(a - b) <= tol


def read_ffmpeg(f):
    r = run(["ffprobe", "-v", "error", "-count_packets", "-show_streams", "-show_format", "-of", "json", f.path])
    if r.returncode != 0:
        return "fails", r.stderr.strip() or "ffprobe failed", []
    info = json.loads(r.stdout)
    problems, notes = [], []
    if r.stderr.strip():
        problems.append("ffprobe: " + r.stderr.strip().splitlines()[0])
    kinds = sorted(s["codec_type"] for s in info["streams"])
    want = sorted(k for k, s in (("video", f.video), ("audio", f.audio)) if s)
    if kinds != want:
        return "fails", f"streams {kinds}, expected {want}", []
    for st in info["streams"]:
        if st["codec_type"] == "video":
            v, ref = f.video, REF[f.video.name]
            codec = RAW_FORMAT[v.codec]
            if st.get("codec_name") != codec:
                problems.append(f"video codec {st.get('codec_name')}, expected {codec}")
            if (st.get("width"), st.get("height")) != (v.width, v.height):
                problems.append(f"video {st.get('width')}x{st.get('height')}, expected {v.width}x{v.height}")
            if v.profile and v.profile not in st.get("profile", ""):
                problems.append(f"profile {st.get('profile')}, expected {v.profile}")
            if int(st.get("nb_read_packets", -1)) != len(ref["frames"]):
                problems.append(f"{st.get('nb_read_packets')} video packets, expected {len(ref['frames'])}")
            dur = float(st.get("duration", "nan"))
            if not close(dur, ref["duration"], 1.5 / v.fps):
                problems.append(f"video duration {dur:.3f} s, expected {ref['duration']:.3f} s")
            try:
                got = framemd5(f.path, "v")
            except RuntimeError as e:
                problems.append("video decode: " + str(e).splitlines()[0])
                continue
            if got != ref["frames"]:
                same_set = sorted(got) == sorted(ref["frames"])
                msg = (f"decoded {len(got)} frames, raw stream {len(ref['frames'])}" if not same_set else
                       f"same {len(got)} pictures, {sum(a != b for a, b in zip(got, ref['frames']))} in another order")
                problems.append("video decode differs from the raw stream's: " + msg)
            problems += ffmpeg_time_problems(f, len(ref["frames"]))
        else:
            a, ref = f.audio, REF[f.audio.name]
            codec = {"AAC_LC": "aac", "ULAW": "pcm_mulaw", "ALAW": "pcm_alaw"}[a.codec]
            if st.get("codec_name") != codec:
                problems.append(f"audio codec {st.get('codec_name')}, expected {codec}")
            if int(st.get("sample_rate", 0)) != a.rate or int(st.get("channels", 0)) != a.channels:
                problems.append(f"audio {st.get('sample_rate')} Hz {st.get('channels')} ch, "
                                f"expected {a.rate} Hz {a.channels} ch")
            if a.codec == "AAC_LC" and st.get("profile") != "LC":
                problems.append(f"AAC profile {st.get('profile')}, expected LC")
            dur = float(st.get("duration", "nan"))
            if not close(dur, ref["duration"], 0.05):
                problems.append(f"audio duration {dur:.3f} s, expected {ref['duration']:.3f} s")
            try:
                got, _ = pcm_md5(f.path)
            except RuntimeError as e:
                problems.append("audio decode: " + str(e).splitlines()[0])
                continue
            if got != ref["pcm"]:
                problems.append("audio decode differs from the raw stream's")
    return ("fails", "; ".join(problems), notes) if problems else ("plays", "", notes)


GST_DECODERS = {"H264": "h264parse ! avdec_h264", "H265": "h265parse ! avdec_h265", "MJPEG": "jpegparse ! jpegdec", "AAC_LC": "aacparse ! avdec_aac",
                "ULAW": "mulawdec", "ALAW": "alawdec"}
GST_SUM = re.compile(r"^(\d+):(\d+):([\d.]+) ([0-9a-f]{40})$", re.M)


GST_CHAIN = re.compile(r"identity0: last-message = chain .*? pts: (\d+):(\d+):([\d.]+)")
GST_SEGMENT = re.compile(r"identity0: last-message = event .*?type: segment .*? start=\(guint64\)(\d+)")


def gst_seconds(h, m, s):
    return int(h) * 3600 + int(m) * 60 + float(s)


def gst_checksums(source, codec, demuxed=None):
    """(pts, sha1) of every decoded buffer; checksumsink prints them as they come.
    With a list as demuxed, it receives the segment start and then the pts of
    every buffer the demuxer hands out (decode order), seen by an identity."""
    spy = ["!", "identity", "silent=false"] if demuxed is not None else []
    r = run(["gst-launch-1.0", "-v" if spy else "-q", *source, *spy, "!", "queue", "!",
             *GST_DECODERS[codec].split(), "!", "checksumsink", "sync=false"], timeout=120)
    out = r.stdout + r.stderr
    errors = [ln for ln in out.splitlines() if ln.startswith(("ERROR", "WARNING"))]
    if r.returncode != 0 or errors:
        raise RuntimeError((errors or [f"exit {r.returncode}"])[0])
    if spy:
        seg = GST_SEGMENT.search(out)
        demuxed.append(int(seg[1]) / 1e9 if seg else None)
        # 99:99:99.999999999 is GStreamer's "no time stamp".
        demuxed += [None if m[1] == "99" else gst_seconds(*m.groups()) for m in GST_CHAIN.finditer(out)]
    return [(gst_seconds(m[1], m[2], m[3]), m[4]) for m in GST_SUM.finditer(r.stdout)]


def gst_reference(s):
    """GStreamer's own decode of a raw stream, for the AAC and video streams."""
    if isinstance(s, Video):
        return gst_checksums(["filesrc", f"location={s.path}"], s.codec)
    if s.codec == "AAC_LC":
        return gst_checksums(["filesrc", f"location={s.path}"], s.codec)
    return None


def read_gstreamer(f):
    problems, notes = [], []
    for kind, s in (("video", f.video), ("audio", f.audio)):
        if not s:
            continue
        # One branch per run: checksumsink's lines do not say which sink wrote them.
        demuxed = [] if kind == "video" else None
        try:
            got = gst_checksums(["filesrc", f"location={f.path}", "!", "qtdemux", "name=d", f"d.{kind}_0"], s.codec,
                                demuxed)
        except RuntimeError as e:
            return "fails", f"{kind}: {e}", []
        ref = REF[s.name].get("gst")
        pts = [t for t, _ in got]
        if kind == "video":
            want = len(REF[s.name]["frames"])
            if len(got) != want:
                problems.append(f"{len(got)} decoded pictures, expected {want}")
            if any(b <= a for a, b in zip(pts, pts[1:])):
                problems.append("decoded picture time stamps not strictly rising")
            if ref is not None and [h for _, h in got] != [h for _, h in ref]:
                same = sorted(h for _, h in got) == sorted(h for _, h in ref)
                problems.append("pictures differ from its decode of the raw stream" +
                                (" (same pictures, another order)" if same else ""))
            problems += gst_time_problems(REF[s.name]["rank"], demuxed[0], demuxed[1:])
        else:
            want = REF[s.name]["duration"]
            last = pts[-1] + (1024 if s.codec == "AAC_LC" else 0) / s.rate if pts else 0.0
            if s.codec == "AAC_LC" and ref is not None and [h for _, h in got] != [h for _, h in ref]:
                problems.append(f"decoded audio differs from its decode of the raw stream "
                                f"({len(got)} buffers, raw {len(ref)})")
            if s.codec == "AAC_LC" and not close(last, want, 0.05):
                problems.append(f"decoded audio ends at {last:.3f} s, expected {want:.3f} s")
            if not got:
                problems.append("no audio decoded")
    return ("fails", "; ".join(problems), notes) if problems else ("plays", "", notes)


def gst_time_problems(rank, start, pts):
    """qtdemux's presentation times (decode order) against the pictures' display order."""
    if len(pts) != len(rank) or None in pts or start is None:
        return [f"qtdemux hands out {len(pts)} pictures, {sum(p is None for p in pts)} without a time stamp"]
    problems = []
    by_rank = [p for _, p in sorted(zip(rank, pts))]
    if any(b <= a for a, b in zip(by_rank, by_rank[1:])):
        late = sum(b <= a for a, b in zip(by_rank, by_rank[1:]))
        problems.append(f"qtdemux's presentation times out of display order ({late} of {len(pts) - 1} steps "
                        f"fall back)")
    # The first picture is at the start of the segment: it shows at time 0.
    if abs(min(pts) - start) > 0.0005:
        problems.append(f"first picture at {min(pts) - start:+.3f} s from the segment start")
    return problems


VLC_ERROR = re.compile(r"^\[[0-9a-f]+\] (.+?) (error|warning): (.*)$")


VLC_DIR = []


def vlc_command(path, scenes, rate=1):
    """The cvlc command line for path, played at rate; every picture VLC shows
    is saved as a small PNG into the directory scenes (made here)."""
    cmd = ["cvlc", "-I", "dummy", "--vout", "dummy", "--aout", "dummy", "--play-and-exit", "--no-interact", "-v",
           f"--rate={rate}"]
    # Late pictures are shown all the same: which pictures VLC shows must not
    # depend on the machine's load.
    cmd += ["--no-drop-late-frames", "--no-skip-frames", "--no-avcodec-hurry-up", "--video-filter=scene",
            "--scene-format=png",
            "--scene-ratio=1", "--scene-prefix=p", f"--scene-path={scenes}", "--scene-width=64", "--scene-height=64"]
    os.makedirs(scenes)
    if os.geteuid() != 0:
        return cmd + [path]
    # VLC refuses to run as root: it runs as nobody, on a copy in a directory
    # that nobody can read whatever the build tree's permissions are.
    os.chmod(scenes, 0o777)
    copy = os.path.join(VLC_DIR[0], os.path.basename(path))
    shutil.copyfile(path, copy)
    os.chmod(copy, 0o644)
    return ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "env",
            "HOME=" + os.path.join(VLC_DIR[0], "home")] + cmd + [copy]


def vlc_dir():
    if not VLC_DIR:
        VLC_DIR.append(tempfile.mkdtemp(prefix="orvex-vlc-"))
        os.chmod(VLC_DIR[0], 0o755)
        os.makedirs(os.path.join(VLC_DIR[0], "home"))
        os.chmod(os.path.join(VLC_DIR[0], "home"), 0o777)
    return VLC_DIR[0]


def read_vlc(f):
    # On a busy machine VLC may let a picture go by unfiltered: a file whose
    # pictures fall short plays again, up to twice and slower, so that a
    # machine with few cores keeps up; the last run counts. Pictures out of
    # order or missing by the file's fault show at any rate.
    for attempt, rate in ((1, 1), (2, 0.5), (3, 0.25)):
        scenes = os.path.join(vlc_dir(), f"shown{attempt}-{f.name}")
        try:
            result = judge_vlc(f, scenes, rate)
        finally:
            shutil.rmtree(scenes, ignore_errors=True)
        if result[0] != "fails" or not result[1].startswith("pictures shown:"):
            break
    return result


def judge_vlc(f, scenes, rate=1):
    r = run(vlc_command(f.path, scenes, rate), timeout=60)
    errors, late, notes = [], 0, []
    for ln in (r.stdout + r.stderr).splitlines():
        m = VLC_ERROR.match(ln.strip())
        if not m:
            continue
        module, level, text = m.groups()
        if "interface" in module or "interface" in text:
            continue  # no D-Bus / hot keys on a headless machine
        if re.search(r"filter|converter|recursion", module + " " + text):
            # Converter chains tried and given up while the snapshot filter is
            # set up; a filter that fails shows no pictures, judged below.
            continue
        if level == "error":
            errors.append(f"{module}: {text}")
        elif "too late" in text:
            late += 1
    if r.returncode != 0 or errors:
        return "fails", (errors or [f"exit {r.returncode}"])[0], []
    if f.video:
        want = len(REF[f.video.name]["frames"])
        shown = sorted(os.listdir(scenes))
        numbers = frame_numbers(["-i", os.path.join(scenes, "p%05d.png")]) if shown else []
        # A picture held on screen while the next one is late (or the audio
        # goes on) passes the filter again: repeats in a row are one showing.
        held = [n for i, n in enumerate(numbers) if i == 0 or n != numbers[i - 1]]
        if held == list(range(want - 1)):
            # VLC ends with the input, and the last picture, still waiting for
            # its time, may go unshown: so it does with ffmpeg's own remux of
            # the file (always at 29.97 fps with AAC, where the audio track
            # ends the input; now and then on a busy machine without audio).
            # A sample missing from the file shows in the other readers.
            notes.append("the last picture not shown: VLC stops with the " +
                         ("audio track" if f.audio else "input"))
        elif held != list(range(want)):
            with open(os.path.join(WORK, os.path.basename(scenes) + ".log"), "w") as fh:  # what VLC said
                fh.write(f"pictures {numbers}\n" + r.stdout + r.stderr)
            return "fails", "pictures shown: " + shown_problem(held, want), []
    # Lateness depends on the machine's load as much as on the file: only
    # reported, and only where the presentation order is in question.
    if f.bframes and late:
        notes.append(f"{late} picture{'' if late == 1 else 's'} shown late")
    return "plays", "", notes


def shown_problem(numbers, want):
    """What is wrong with the display indexes of the pictures a player showed, in showing order."""
    if not numbers:
        return "no picture shown"
    missing = sorted(set(range(want)) - set(numbers))
    twice = len(numbers) - len(set(numbers))
    back = sum(b < a for a, b in zip(numbers, numbers[1:]))
    parts = [f"{len(numbers)} of {want} pictures shown"]
    parts += [f"missing {missing[:6]}{'...' if len(missing) > 6 else ''}"] if missing else []
    parts += [f"{twice} shown twice"] if twice else []
    parts += [f"{back} shown before an earlier one"] if back else []
    parts += [f"others than 0..{want - 1}: {sorted(set(numbers) - set(range(want)))[:6]}"] \
        if set(numbers) - set(range(want)) else []
    return ", ".join(parts)


def read_faad(f):
    if not (f.audio and f.audio.codec == "AAC_LC"):
        return "n/a", NOT_SUPPORTED, []
    ref = REF[f.audio.name]
    with tempfile.TemporaryDirectory() as tmp:
        wav = os.path.join(tmp, "out.wav")
        r = run(["faad", "-o", wav, f.path])
        out = r.stdout + r.stderr
        errors = [ln.strip() for ln in re.split(r"[\r\n]", out) if re.search(r"\berror\b", ln, re.I)
                  and "atom 'udta' not found" not in ln and "can't read atom name" not in ln]
        if r.returncode != 0 or errors or not os.path.isfile(wav):
            return "fails", (errors or [f"exit {r.returncode}"])[0], []
        got = wav_data_md5(wav)
    notes = []
    if "faad_pcm" in ref and got != ref["faad_pcm"]:
        return "fails", "decoded audio differs from faad's decode of the raw stream", []
    got_info, want_info = faad_info(f.path), ref.get("faad_info")
    if not got_info:
        return "fails", "no \"LC AAC\" stream in its file info", []
    if want_info and got_info[1:] != want_info[1:]:
        return "fails", (f"file info says {got_info[1]} ch {got_info[2]} Hz, for ffmpeg's MP4 of the stream "
                         f"{want_info[1]} ch {want_info[2]} Hz"), []
    if want_info and not close(got_info[0], want_info[0], 0.05):
        notes.append(f"header says {got_info[0]:g} s, {want_info[0]:g} s for ffmpeg's MP4 of the stream: "
                     f"faad counts the mdhd duration in samples")
    excess = out.count("excess frame")
    if excess:
        notes.append(f"{excess} \"excess frame\" warnings")
    return "plays", "", notes


def read_mediainfo(f):
    r = run(["mediainfo", "--Output=JSON", f.path])
    if r.returncode != 0:
        return "fails", r.stderr.strip() or f"exit {r.returncode}", []
    tracks = (json.loads(r.stdout).get("media") or {}).get("track", [])
    by = {t["@type"]: t for t in tracks}
    problems = []
    if by.get("General", {}).get("Format") != "MPEG-4":
        problems.append(f"container {by.get('General', {}).get('Format')}, expected MPEG-4")
    if f.video:
        v, t = f.video, by.get("Video", {})
        fmt = {"H264": "AVC", "H265": "HEVC", "MJPEG": "JPEG"}[v.codec]
        if t.get("Format") != fmt:
            problems.append(f"video format {t.get('Format')}, expected {fmt}")
        cid = {"H264": "avc1", "H265": "hvc1", "MJPEG": "jpeg"}[v.codec]
        if t.get("CodecID") != cid:
            problems.append(f"video codec ID {t.get('CodecID')}, expected {cid}")
        if v.profile and v.profile not in (t.get("Format_Profile") or ""):
            problems.append(f"profile {t.get('Format_Profile')}, expected {v.profile}")
        if (t.get("Width"), t.get("Height")) != (str(v.width), str(v.height)):
            problems.append(f"video {t.get('Width')}x{t.get('Height')}, expected {v.width}x{v.height}")
        if not close(float(t.get("Duration") or "nan"), REF[v.name]["duration"], 1.5 / v.fps):
            problems.append(f"video duration {t.get('Duration')} s, expected {REF[v.name]['duration']:.3f} s")
    if f.audio:
        a, t = f.audio, by.get("Audio", {})
        fmt, prof = {"AAC_LC": ("AAC", "LC"), "ULAW": ("ADPCM", "U-Law"), "ALAW": ("ADPCM", "A-Law")}[a.codec]
        if t.get("Format") != fmt or prof not in ((t.get("Format_AdditionalFeatures") or "") +
                                                  (t.get("Format_Profile") or "")):
            problems.append(f"audio {t.get('Format')} {t.get('Format_AdditionalFeatures') or t.get('Format_Profile')}"
                            f", expected {fmt} {prof}")
        cid = {"AAC_LC": "mp4a-40-2", "ULAW": "ulaw", "ALAW": "alaw"}[a.codec]
        if t.get("CodecID") != cid:
            problems.append(f"audio codec ID {t.get('CodecID')}, expected {cid}")
        if t.get("SamplingRate") != str(a.rate):
            problems.append(f"audio {t.get('SamplingRate')} Hz, expected {a.rate}")
        if a.codec == "AAC_LC" and t.get("Channels") != str(a.channels):
            problems.append(f"audio {t.get('Channels')} channels, expected {a.channels}")
        if not close(float(t.get("Duration") or "nan"), REF[a.name]["duration"], 0.05):
            problems.append(f"audio duration {t.get('Duration')} s, expected {REF[a.name]['duration']:.3f} s")
    notes = []
    t = by.get("Video", {})
    if t.get("FrameRate_Mode") == "VFR":
        notes.append(f"variable frame rate {t.get('FrameRate_Minimum')}-{t.get('FrameRate_Maximum')} fps: "
                     f"whole-millisecond frame durations")
    return ("fails", "; ".join(problems), notes) if problems else ("plays", "", notes)


AP_ATOM = re.compile(r"^(\s*)Atom (\S{4}|url ) @ (\d+) of size: (\d+), ends @ (\d+)(.*)$")


def read_atomicparsley(f):
    r = run(["AtomicParsley", f.path, "-T"])
    out = r.stdout + r.stderr
    atoms = [m.groups() for m in map(AP_ATOM.match, out.replace("\ufeff", "").splitlines()) if m]
    if r.returncode != 0 or not atoms:
        return "fails", (out.strip().splitlines() or [f"exit {r.returncode}"])[-1], []
    names = [a[1].strip() for a in atoms]
    problems = []
    top = [a[1] for a in atoms if a[0] == ""]
    if top != ["ftyp", "free", "mdat", "moov"]:
        problems.append(f"top-level boxes {top}")
    size = os.path.getsize(f.path)
    if max(int(a[4]) for a in atoms) != size:
        problems.append(f"box tree ends at {max(int(a[4]) for a in atoms)}, file has {size} bytes")
    want_entries = [{"H264": "avc1", "H265": "hvc1", "MJPEG": "jpeg", "AAC_LC": "mp4a", "ULAW": "ulaw",
                     "ALAW": "alaw"}[s.codec]
                    for s in (f.video, f.audio) if s]
    for e in want_entries:
        if e not in names:
            problems.append(f"no {e} sample entry")
    if names.count("trak") != len(want_entries):
        problems.append(f"{names.count('trak')} trak boxes, expected {len(want_entries)}")
    for word in ("error", "bad", "corrupt"):
        hits = [ln for ln in out.replace(f.path, "FILE").splitlines() if word in ln.lower()]
        if hits:
            problems.append(hits[0].strip())
    return ("fails", "; ".join(problems), []) if problems else ("plays", "", [])


def chromium_plays(f):
    return all(s is None or s.codec in ("H264", "AAC_LC") for s in (f.video, f.audio))


def chromium_tries(f):
    """Files Chromium is given: what it plays, and H.265 with or without AAC, which
    Chromium builds without a platform HEVC decoder (Debian's) cannot play."""
    return chromium_plays(f) or (f.video is not None and f.video.codec == "H265" and
                                 (f.audio is None or f.audio.codec == "AAC_LC"))


def hevc_chromium(result, control):
    """Chromium on one of our H.265 files, given its result on ffmpeg's own MP4 of
    the stream: a failure both share is the browser's lack of a decoder, recorded
    as such; ours failing where ffmpeg's plays is ours."""
    status, message, notes = result
    c_status, c_message, _ = control
    if status == "fails" and c_status == "fails":
        first = lambda m: m.split(";")[0].strip()
        return ("n/a", NOT_SUPPORTED, notes + [f"no H.265 decoder in this Chromium: {first(message)}; ffmpeg's own "
                                               f"MP4 of the stream fails the same way ({first(c_message)})"])
    return result


def chromium_batch(files, tag, pages, rate=1):
    """One browser run over files; returns the raw reports by file name, or an error text."""
    out = os.path.join(WORK, f"chromium-{tag}.json")
    # ES modules find their packages beside the script, hence the copy.
    for script in (os.path.join(SRC, "chromium_probe.mjs"), os.path.join(SRC, "..", "lib", "headless_chromium.mjs")):
        shutil.copy(script, opt.node_dir)
    r = run(["node", os.path.join(opt.node_dir, "chromium_probe.mjs"), CHROMIUM_URL[0], out, str(pages),
             *[f.name for f in files]], timeout=600, env={**os.environ, "ORVEX_PLAYBACK_RATE": str(rate)})
    if r.returncode != 0 or not os.path.isfile(out):
        return "browser run failed: " + (r.stderr.strip().splitlines() or [f"exit {r.returncode}"])[-1]
    with open(out) as fh:
        return json.load(fh)


CHROMIUM_URL = [None]


def run_chromium(files, readers_done):
    """Runs the browser over every H.264/AAC file; returns {name: (status, message, notes)}."""
    web = os.path.join(WORK, "web")
    shutil.copy(os.path.join(SRC, "player.html"), web)
    server = range_server.serve(web)
    CHROMIUM_URL[0] = f"http://127.0.0.1:{server.server_address[1]}"
    try:
        raw = chromium_batch(files, "all", 2)
        if isinstance(raw, str):
            return {f.name: ("fails", raw, []) for f in files}
        results = {f.name: judge_chromium(f, raw.get(f.name, {})) for f in files}
        # Dropped frames depend on the machine's load as much as on the file:
        # a file that fails plays again, alone, up to three times, once the
        # other readers are done, and slower, so that a machine with few cores
        # keeps up with the decoding; the last run counts. A file's own fault
        # (pictures out of order, at the wrong time, missing) shows at any rate.
        readers_done.wait()
        for attempt, rate in ((1, 0.5), (2, 0.5), (3, 0.25)):
            again = [f for f in files if results[f.name][0] == "fails"]
            if not again:
                break
            raw = chromium_batch(again, f"again{attempt}", 1, rate)
            for f in again:
                results[f.name] = (("fails", raw, []) if isinstance(raw, str) else
                                   judge_chromium(f, raw.get(f.name, {})))
        return results
    finally:
        server.shutdown()


def judge_chromium(f, rep):
    problems, notes = [], []
    if rep.get("error"):
        problems.append(f"media error {rep['error'].get('code')}: {rep['error'].get('message')}")
    elif rep.get("how") != "ended":
        problems.append(f"did not play to the end ({rep.get('how')}; {rep.get('driverError', '')}"
                        f" at {rep.get('currentTime')} of {rep.get('duration')} s)")
    want = expected_duration(f)
    if not close(rep.get("duration"), want, 0.06):
        problems.append(f"duration {rep.get('duration')} s, expected {want:.3f} s")
    if f.video:
        v = f.video
        if (rep.get("videoWidth"), rep.get("videoHeight")) != (v.width, v.height):
            problems.append(f"picture {rep.get('videoWidth')}x{rep.get('videoHeight')}, expected {v.width}x{v.height}")
        problems += chromium_frame_problems(f, rep)
    return ("fails", "; ".join(problems), notes) if problems else ("plays", "", notes)


def chromium_frame_problems(f, rep):
    """Every picture presented once, in display order, at its own time."""
    want = len(REF[f.video.name]["frames"])
    dropped, decoded = rep.get("dropped"), rep.get("presented")
    frames = rep.get("frames") or []
    problems = []
    # B-frame files: none dropped. Others keep one frame's grace for the
    # machine's load (60 fps on busy cores).
    allowed = 0 if f.bframes else 1
    if decoded != want or dropped is None or dropped > allowed:
        problems.append(f"{decoded} frames decoded, {dropped} dropped, expected {want} and at most {allowed}")
    if not frames:
        return problems + ["no frame presented"]
    # A callback may stand for more than one presented frame (presentedFrames
    # jumps); it reports the last of them.
    if not dropped and frames[-1]["presentedFrames"] != want:
        problems.append(f"{frames[-1]['presentedFrames']} frames presented of {want}")
    times = [fr["mediaTime"] for fr in frames]
    if any(b <= a for a, b in zip(times, times[1:])):
        problems.append("mediaTime not strictly rising")
    fps = f.video.fps
    slots = [round(t * fps) for t in times]
    off = [t - k / fps for t, k in zip(times, slots)]
    if max(abs(x) for x in off) > 0.002:
        worst = max(off, key=abs)
        problems.append(f"a frame presented at mediaTime {worst * 1000:+.1f} ms from a display time")
    # The picture drawn in the callback is the one of that display time (at
    # more than 30 fps it may already be the next one, on its way).
    ahead = 1 if fps > 30 else 0
    numbers = [-1 if fr["number"] is None else fr["number"] for fr in frames]
    if any(not 0 <= n - k <= ahead for n, k in zip(numbers, slots)) or any(b < a for a, b in zip(numbers, numbers[1:])):
        problems.append("pictures presented out of display order: " + shown_problem(numbers, want))
    return problems


READ = {"ffmpeg": read_ffmpeg, "GStreamer": read_gstreamer, "VLC": read_vlc, "faad": read_faad,
        "mediainfo": read_mediainfo, "AtomicParsley": read_atomicparsley}


def safe(fn, f):
    try:
        return fn(f)
    except Exception as e:  # a reader's odd output is that reader's failure, not the suite's
        return "fails", f"{type(e).__name__}: {e}", []


# ---- the run ---------------------------------------------------------------

def cell(status, message, notes):
    if status == "n/a":
        return (NOT_SUPPORTED + (" (" + "; ".join(notes) + ")" if notes else "")).replace("|", "/")
    text = "plays" if status == "plays" else f"fails: {message}"
    if notes:
        text += " (" + "; ".join(notes) + ")"
    return text.replace("|", "/")


READER_PACKAGES = {"ffmpeg": "ffmpeg", "GStreamer": "gstreamer1.0-tools", "VLC": "vlc-bin", "faad": "faad",
                   "mediainfo": "mediainfo", "AtomicParsley": "atomicparsley", "Chromium": "chromium"}


def reader_versions():
    out = []
    for rd, pkg in READER_PACKAGES.items():
        v = run(["dpkg-query", "-W", "-f=${Version}", pkg]).stdout.strip()
        out.append(f"{rd} {v.split(':')[-1].split('-')[0].split('+')[0] if v else '(version unknown)'}")
    return ", ".join(out)


def main():
    shutil.rmtree(WORK, ignore_errors=True)
    os.makedirs(INPUTS)
    os.makedirs(MEDIA)
    files = pairings()
    vlc_dir()
    with ThreadPoolExecutor(opt.jobs) as pool:
        list(pool.map(lambda s: s.make(), VIDEOS + AUDIOS))
        list(pool.map(reference, VIDEOS + AUDIOS))
        list(pool.map(mux, files))
        ok = [f for f in files if not f.mux_error]
        control = damaged_copy(next(f for f in ok if f.video and f.audio and chromium_plays(f) and not f.bframes))
        goods = ffmpeg_controls()
        readers_done = threading.Event()
        web = pool.submit(run_chromium, [f for f in ok + [control] + goods if chromium_tries(f)], readers_done)
        jobs = {(f.name, rd): pool.submit(safe, READ[rd], f) for f in ok + [control] for rd in READ}
        jobs.update({(f.name, rd): pool.submit(safe, READ[rd], f) for f in goods for rd in CONTROL_READERS
                     if rd in READ})
        results = {k: j.result() for k, j in jobs.items()}
        readers_done.set()
        for name, res in web.result().items():
            results[(name, "Chromium")] = res
    for f in ok:
        if not chromium_tries(f):
            results[(f.name, "Chromium")] = ("n/a", NOT_SUPPORTED, [])

    failures = []
    for rd in READERS:
        status, message, _ = results.pop((control.name, rd))
        print(f"control {control.name}: {rd}: {status} {message}")
        if status != "fails":
            failures.append(f"{control.name}: {rd} does not notice a file cut short ({status} {message})")
    hevc_controls = {}
    for f in goods:
        for rd in CONTROL_READERS:
            status, message, _ = results.pop((f.name, rd))
            print(f"control {f.name}: {rd}: {status} {message}")
            if rd == "Chromium" and f.video.codec == "H265":
                hevc_controls[f.video.name] = (status, message, [])
                continue
            if status != "plays":
                failures.append(f"{f.name}: {rd} judged wrongly: ffmpeg's own MP4 {status} ({message})")
    for f in ok:
        if f.video and f.video.codec == "H265" and (f.name, "Chromium") in results:
            results[(f.name, "Chromium")] = hevc_chromium(results[(f.name, "Chromium")], hevc_controls[f.video.name])
    for f in files:
        if f.mux_error:
            failures.append(f"{f.name}: orvex-mp4: {f.mux_error}")
            continue
        for rd in READERS:
            status, message, _ = results[(f.name, rd)]
            if status == "fails":
                failures.append(f"{f.name}: {rd}: {message}")

    lines = [f"Written by the interoperability suite (`ctest -L interop`, tools/update-compat-table.sh) with "
             f"{reader_versions()}. Every picture carries its display index in a strip along its top edge. "
             f"ffmpeg: streams and parameters from ffprobe, decode equal to the raw stream's, presentation "
             f"times of the packets in display order, on the decode time slots shifted by one constant, the "
             f"first at 0, and the decoded pictures stamped with them; GStreamer: qtdemux and its decoders, "
             f"decode equal to its own decode of the raw stream, qtdemux's presentation times rising in "
             f"display order from the segment start, decoded time stamps strictly rising; VLC: no demux or "
             f"decoder error, every picture shown once, in display order (read back from the pictures it "
             f"shows; a picture held on screen counts once); faad: decode equal to its decode of the ADTS "
             f"stream; mediainfo: format, codec, profile, "
             f"picture size, duration; AtomicParsley: the whole box tree; Chromium: played to the end in a "
             f"<video> element with the full duration, the picture size, no media error, every frame "
             f"decoded and none dropped (one for the machine's load without B-frames), each frame "
             f"requestVideoFrameCallback reports is the picture of its display time (read back from the "
             f"picture), mediaTime strictly rising. ffmpeg's own MP4s of the B-frame and H.265 streams pass the same "
             f"ffmpeg, GStreamer, VLC and Chromium judges (Chromium: but H.265, where a failure that ffmpeg's "
             f"MP4 of the stream shares is recorded as the browser's), and a file cut short fails them all.",
             "",
             "| Input | " + " | ".join(READERS) + " |", "|---" * (len(READERS) + 1) + "|"]
    for f in files:
        label = f.label
        if f.mux_error:
            lines.append(f"| {label} | " + " | ".join([f"not muxed: {f.mux_error}"] * len(READERS)) + " |")
            continue
        lines.append(f"| {label} | " + " | ".join(cell(*results[(f.name, rd)]) for rd in READERS) + " |")
    with open(os.path.join(WORK, "compat-table.md"), "w") as fh:
        fh.write("\n".join(lines) + "\n")
    with open(os.path.join(WORK, "results.json"), "w") as fh:
        json.dump({f"{n} / {rd}": {"status": s, "message": m, "notes": nt}
                   for (n, rd), (s, m, nt) in sorted(results.items())}, fh, indent=1, ensure_ascii=False)
    for f in files:
        if f.bframes and not f.mux_error:
            for rd in READERS:
                s, m, nt = results[(f.name, rd)]
                print(f"B-frames {f.name}: {rd}: {s} {m} {'; '.join(nt)}".rstrip())
    if VLC_DIR:
        shutil.rmtree(VLC_DIR[0], ignore_errors=True)
    print(f"table: {os.path.join(WORK, 'compat-table.md')}")
    for msg in failures:
        print("FAIL:", msg)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
