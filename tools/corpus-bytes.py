#!/usr/bin/env python3
"""Muxes a corpus of streams with one build and prints a digest per output.

For a change that must keep every file's bytes: run it with the build before
and the build after, then diff the two lists. Each line is

    NAME  EXIT-STATUS  SHA-256 (mvhd, tkhd and mdhd times zeroed, "-" when no file)

The corpus: the streams tests/cli/make_media.sh makes, longer ones ffmpeg
makes here (H.264 and H.265 with B-frames, Motion JPEG with G.711, AAC at
several rates), and the H.264 conformance streams when they are present.
Each goes through orvex-mp4 (Create_MP4; exact and millisecond timing, the
fragmented layout, finalized), the example host orvex_core_mux (every
layout and option it has) and hint_mux (hinted, moov first).

The inputs are made once in --data (default /var/tmp/orvex-corpus).

Usage: tools/corpus-bytes.py --build DIR [--data DIR] [--jobs N] [--only SUBSTR] > LIST
"""
import argparse
import concurrent.futures
import glob
import hashlib
import os
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "lib"))
import mp4boxes  # noqa: E402

CONFORMANCE = os.path.join(os.path.dirname(ROOT), "shared", "conformance", "h264")
TIMED = ("mvhd", "tkhd", "mdhd")
FF = ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y"]


def mask(buf, start, end):
    for kind, s, e in mp4boxes.boxes(buf, start, end, strict=False):
        if kind in TIMED:
            width = 8 if buf[s] == 1 else 4
            buf[s + 4:s + 4 + 2 * width] = bytes(2 * width)
        elif kind in ("moov", "trak", "mdia"):
            mask(buf, s, e)


def digest(path):
    if not os.path.exists(path):
        return "-"
    h = hashlib.sha256()
    data = bytearray(open(path, "rb").read())
    try:
        for kind, body, end in mp4boxes.boxes(data, 0, len(data), strict=False):
            # A finalized recording keeps its first moov inside a free box.
            if kind in ("moov", "free"):
                mask(data, body, end)
    except mp4boxes.BoxError:
        pass  # a cut file: hashed as it is
    h.update(data)
    return h.hexdigest()


def make_inputs(data):
    done = os.path.join(data, "corpus.done")
    if os.path.exists(done):
        return
    os.makedirs(data, exist_ok=True)
    subprocess.run(["bash", os.path.join(ROOT, "tests", "cli", "make_media.sh"), data], check=True)

    def run(*args):
        subprocess.run(FF + list(args), check=True, cwd=data)

    src = "testsrc2=size=640x360:rate=25"
    run("-f", "lavfi", "-i", src, "-frames:v", "120", "-c:v", "libx264", "-preset", "medium", "-bf", "3",
        "-g", "50", "-f", "h264", "bframes_640x360_25.h264")
    run("-f", "lavfi", "-i", "testsrc2=size=352x288:rate=30000/1001", "-frames:v", "90", "-c:v", "libx264",
        "-preset", "fast", "-bf", "2", "-b-pyramid", "normal", "-f", "h264", "pyramid_352x288_2997.h264")
    run("-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30", "-frames:v", "60", "-c:v", "libx264",
        "-x264-params", "keyint=10:slices=3", "-f", "h264", "slices_320x240_30.h264")
    run("-f", "lavfi", "-i", src, "-frames:v", "100", "-c:v", "libx265", "-preset", "fast",
        "-x265-params", "log-level=error:bframes=4:keyint=30", "-f", "hevc", "bframes_640x360_25.h265")
    run("-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30000/1001", "-frames:v", "60", "-c:v", "libx265",
        "-x265-params", "log-level=error:open-gop=1:keyint=20:repeat-headers=1", "-f", "hevc",
        "cra_320x240_2997.h265")
    run("-f", "lavfi", "-i", "testsrc2=size=320x240:rate=15", "-frames:v", "45", "-c:v", "mjpeg",
        "-pix_fmt", "yuvj420p", "-f", "mjpeg", "mjpeg_320x240_15.mjpeg")
    run("-f", "lavfi", "-i", "sine=frequency=300:sample_rate=48000:duration=4.1", "-ac", "2", "-c:a", "aac",
        "-f", "adts", "aac_48000_4s.aac")
    run("-f", "lavfi", "-i", "sine=frequency=300:sample_rate=32000:duration=3", "-c:a", "aac",
        "-f", "adts", "aac_32000_3s.aac")
    run("-f", "lavfi", "-i", "sine=frequency=500:sample_rate=8000:duration=3", "-c:a", "pcm_mulaw",
        "-f", "mulaw", "ulaw_3s.ulaw")
    run("-f", "lavfi", "-i", "sine=frequency=500:sample_rate=8000:duration=3", "-c:a", "pcm_alaw",
        "-f", "alaw", "alaw_3s.alaw")
    with open(os.path.join(data, "times_bframes.txt"), "w") as f:
        f.write("# timestamp format v2\n")
        t = 0
        for i in range(120):
            f.write("%d\n" % t)
            t += 40 if i % 7 else 80  # a dropped frame every seventh
    open(done, "w").close()


def jobs(build, data):
    """(name, argv, output path) of every run; argv has OUT for the output."""
    cli = os.path.join(build, "tools", "orvex-mp4")
    host = os.path.join(build, "examples", "orvex_core_mux")
    hint = os.path.join(build, "tests", "hint_replay", "hint_mux")
    d = lambda name: os.path.join(data, name)  # noqa: E731
    videos = sorted(glob.glob(d("*.h264")) + glob.glob(d("*.h265")) + glob.glob(d("*.mjpeg")))
    audios = sorted(glob.glob(d("*.aac")) + glob.glob(d("*.ulaw")) + glob.glob(d("*.alaw")))
    conf = sorted(glob.glob(os.path.join(CONFORMANCE, "*.264")) + glob.glob(os.path.join(CONFORMANCE, "*.avc")) +
                  glob.glob(os.path.join(CONFORMANCE, "*.jsv")) + glob.glob(os.path.join(CONFORMANCE, "*.26l")))
    out = []
    base = lambda p: os.path.basename(p)  # noqa: E731

    def pick_audio(v):
        if v.endswith(".mjpeg"):
            return [a for a in audios if a.endswith((".ulaw", ".alaw"))][:2]
        return [d("aac_48000_4s.aac"), d("aac_44100_stereo.aac")]

    cli_modes = [("exact", []), ("ms", ["--timing", "ms"]), ("frag", ["--fragment", "1"]),
                 ("final", ["--fragment", "0.5", "--finalize"])]

    def vargs(v):  # streams that say no rate get one
        if v.endswith(".mjpeg"):
            return ["--video", v, "--fps", "15" if "_15." in v else "25"]
        return ["--video", v] + (["--fps", "25"] if v.startswith(CONFORMANCE) else [])

    def aargs(a):
        fmt = {"ulaw": ["--audio-format", "ULAW", "--sample-rate", "8000"],
               "alaw": ["--audio-format", "ALAW", "--sample-rate", "8000"]}.get(a.rsplit(".", 1)[1], [])
        return ["--audio", a] + fmt

    for v in videos + conf:
        for mode, extra in cli_modes:
            out.append(("cli/%s/%s" % (mode, base(v)), [cli, "-q", "-y"] + vargs(v) + extra + ["-o", "OUT"]))
        for a in pick_audio(v):
            for mode, extra in cli_modes:
                out.append(("cli/%s/%s+%s" % (mode, base(v), base(a)),
                            [cli, "-q", "-y"] + vargs(v) + aargs(a) + extra + ["-o", "OUT"]))
    for a in audios:
        for mode, extra in cli_modes[:2]:
            out.append(("cli/%s/%s" % (mode, base(a)), [cli, "-q", "-y"] + aargs(a) + extra + ["-o", "OUT"]))
    out.append(("cli/timestamps/bframes", [cli, "-q", "-y", "--video", d("bframes_640x360_25.h264"),
                                           "--timestamps", d("times_bframes.txt"), "-o", "OUT"]))
    out.append(("cli/fps/bframes.h265", [cli, "-q", "-y", "--video", d("bframes_640x360_25.h265"),
                                         "--fps", "29.97", "--timing", "ms", "-o", "OUT"]))

    host_modes = [("plain", []), ("interleave", ["--interleave"]), ("moovfirst", ["--moov-first", "--interleave"]),
                  ("systems", ["--systems"]), ("hint", ["--hint", "--interleave"]),
                  ("udta", ["--udta-movie", "(c) corpus", "--udta-track", "track", "--hint", "--udta-hint", "h"]),
                  ("ms", ["--timing", "ms", "--interleave"]), ("frag", ["--fragment", "1"]),
                  ("final", ["--fragment", "1", "--finalize"])]
    flag = lambda p: {"h264": "--h264", "h265": "--h265", "mjpeg": "--mjpeg", "264": "--h264",  # noqa: E731
                      "avc": "--h264", "jsv": "--h264", "26l": "--h264", "aac": "--aac", "ulaw": "--ulaw",
                      "alaw": "--alaw"}[p.rsplit(".", 1)[1]]
    for v in videos + conf:
        for mode, extra in host_modes:
            out.append(("host/%s/%s" % (mode, base(v)), [host, flag(v), v] + extra + ["-o", "OUT"]))
        a = pick_audio(v)[0]
        for mode, extra in host_modes:
            out.append(("host/%s/%s+%s" % (mode, base(v), base(a)),
                        [host, flag(v), v, flag(a), a] + extra + ["-o", "OUT"]))
    for a in audios:
        for mode, extra in host_modes[:5]:
            out.append(("host/%s/%s" % (mode, base(a)), [host, flag(a), a] + extra + ["-o", "OUT"]))
    out.append(("host/timestamps/bframes", [host, "--h264", d("bframes_640x360_25.h264"), "--timestamps",
                                            d("times_bframes.txt"), "-o", "OUT"]))
    if os.path.exists(hint):
        for v in videos:
            if v.endswith(".mjpeg"):
                continue
            kind = "--hevc" if v.endswith(".h265") else "--h264"
            out.append(("hint/%s" % base(v), [hint, kind, v, "--aac", d("aac_48000_4s.aac"), "-o", "OUT"]))
            out.append(("hint/moovfirst/%s" % base(v), [hint, kind, v, "--moov-first", "-o", "OUT"]))
    return out


def run_one(job, tmp):
    name, argv = job
    path = os.path.join(tmp, hashlib.sha1(name.encode()).hexdigest() + ".mp4")
    argv = [path if a == "OUT" else a for a in argv]
    r = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    line = "%s  %d  %s" % (name, r.returncode, digest(path))
    if os.path.exists(path):
        os.remove(path)
    return line


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", required=True)
    ap.add_argument("--data", default="/var/tmp/orvex-corpus")
    ap.add_argument("--jobs", type=int, default=max(1, (os.cpu_count() or 2) // 2))
    ap.add_argument("--only", default="")
    args = ap.parse_args()
    make_inputs(args.data)
    todo = [(n, a) for n, a in jobs(os.path.abspath(args.build), args.data) if args.only in n]
    with tempfile.TemporaryDirectory(prefix="orvex-corpus-") as tmp:
        with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
            lines = list(pool.map(lambda j: run_one(j, tmp), todo))
    for line in sorted(lines):
        print(line)


if __name__ == "__main__":
    main()
