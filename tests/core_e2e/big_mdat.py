#!/usr/bin/env python3
"""Media data past 4 GiB: muxes a sparse file with core_e2e_big_mdat in both
layouts and has ffprobe and ffmpeg read every sample through co64 and the
large-size mdat header.

  big_mdat.py --big BIN --out DIR

Exit status 77 (skipped) when DIR's file system has no sparse files or too
little room. Standard library only.
"""
import argparse
import hashlib
import json
import os
import shutil
import struct
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from mp4boxes import file_boxes  # noqa: E402

GAPS, GAP_MIB = 8, 560  # 8 x 560 MiB of filler: the last images lie past 4.375 GiB
IMAGES = 10
FOUR_GIB = 1 << 32


def run(cmd, **kw):
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kw)
    if r.returncode != 0:
        raise SystemExit(f"{' '.join(cmd)}: exit {r.returncode}\n{r.stderr.decode(errors='replace')}")
    return r.stdout


def sparse_supported(d):
    probe = os.path.join(d, "sparse.probe")
    try:
        with open(probe, "wb") as f:
            f.seek(64 << 20)
            f.write(b"x")
        return os.stat(probe).st_blocks * 512 < (1 << 20)
    finally:
        os.remove(probe)


def framemd5(args):
    out = run(["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", *args,
               "-f", "framemd5", "-fps_mode", "passthrough", "-"])
    return [ln.split(",")[-1].strip() for ln in out.decode().splitlines() if ln and not ln.startswith("#")]


def offset_boxes(path, moov):
    """Types of the chunk-offset boxes of every track."""
    found = []
    with open(path, "rb") as f:
        def walk(start, end):
            for typ, _, body, end_ in file_boxes(f, start, end):
                if typ in ("trak", "mdia", "minf", "stbl"):
                    walk(body, end_)
                elif typ in ("stco", "co64"):
                    found.append(typ)
        walk(moov[2], moov[3])
    return found


def check(big, mjpeg, ref_md5s, path, moov_first):
    errs = []
    cmd = [big, mjpeg, path, "--gaps", str(GAPS), "--gap-mib", str(GAP_MIB)]
    if moov_first:
        cmd.append("--moov-first")
    lines = run(cmd).decode().splitlines()
    images = [ln.split() for ln in lines if ln.startswith("image ")]
    offsets = [int(x[3]) for x in images]
    sizes = [int(x[5]) for x in images]
    starts_ms = [int(x[7]) for x in images]
    size = os.path.getsize(path)
    used = os.stat(path).st_blocks * 512
    print(f"  {os.path.basename(path)}: {size} bytes, {used} on disk")

    with open(path, "rb") as f:
        top = list(file_boxes(f, 0, size))
        types = [b[0] for b in top]
        want = ["ftyp", "moov", "free", "mdat"] if moov_first else ["ftyp", "mdat", "moov"]
        if types != want:
            errs.append(f"top-level boxes {types}, want {want}")
        mdat = next((b for b in top if b[0] == "mdat"), None)
        moov = next((b for b in top if b[0] == "moov"), None)
        if mdat and mdat[2] - mdat[1] != 16:
            errs.append("mdat does not use the large-size header")
        if moov:
            kinds = offset_boxes(path, moov)
            if kinds != ["co64", "co64"]:
                errs.append(f"chunk offset boxes {kinds}, want co64 in both tracks")

    info = json.loads(run(["ffprobe", "-v", "error", "-of", "json", "-show_streams",
                           "-show_entries", "packet=stream_index,pos,size", path]))
    streams = {s["codec_type"]: s for s in info["streams"]}
    pk = info["packets"]
    vpk = [p for p in pk if p["stream_index"] == streams["video"]["index"]]
    apk = [p for p in pk if p["stream_index"] == streams["audio"]["index"]]
    if [int(p["pos"]) for p in vpk] != offsets:
        errs.append(f"image positions {[p['pos'] for p in vpk]}, written at {offsets}")
    if len(apk) != GAPS * GAP_MIB or any(int(p["size"]) != 1 << 20 for p in apk):
        errs.append(f"{len(apk)} filler packets, want {GAPS * GAP_MIB} of 1 MiB")
    past = [o for o in offsets if o > FOUR_GIB]
    if len(past) < 2:
        errs.append(f"only {len(past)} images past 4 GiB")
    # Each gap's filler frames lie back to back behind the image before it.
    want = [offsets[g] + sizes[g] + (i << 20) for g in range(GAPS) for i in range(GAP_MIB)]
    if sorted(int(p["pos"]) for p in apk) != want:
        errs.append("filler packets are not where they were written")

    # Every image decodes, and equals the decode of the raw input.
    got = framemd5(["-i", path, "-map", "0:v"])
    if got != ref_md5s:
        errs.append(f"decoded images differ from the raw decode ({len(got)} of {len(ref_md5s)})")
    # Seek straight to the images past 4 GiB.
    k = len(offsets) - len(past)
    tail = framemd5(["-ss", f"{starts_ms[k] / 1000:.3f}", "-i", path, "-map", "0:v"])
    if tail != ref_md5s[k:]:
        errs.append(f"seeking to image {k} decodes {len(tail)} images that differ from images {k}..")
    return errs


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--big", required=True)
    p.add_argument("--out", required=True)
    a = p.parse_args()
    os.makedirs(a.out, exist_ok=True)
    if not sparse_supported(a.out):
        print(f"SKIP: {a.out} has no sparse files; the test would need 9 GB of disk")
        return 77
    if shutil.disk_usage(a.out).free < (64 << 20):
        print(f"SKIP: less than 64 MiB free in {a.out}")
        return 77

    mjpeg = os.path.join(a.out, "images.mjpeg")
    run(["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi",
         "-i", f"testsrc2=size=160x120:rate=1:duration={IMAGES}", "-c:v", "mjpeg", "-q:v", "4",
         "-pix_fmt", "yuvj420p", "-f", "mjpeg", mjpeg])
    ref = framemd5(["-f", "mjpeg", "-i", mjpeg])
    if len(ref) != IMAGES:
        raise SystemExit(f"raw decode gave {len(ref)} images")

    failed = False
    for moov_first in (False, True):
        path = os.path.join(a.out, "big_moovfirst.mp4" if moov_first else "big_mediafirst.mp4")
        try:
            errs = check(a.big, mjpeg, ref, path, moov_first)
        finally:
            if os.path.exists(path):
                os.remove(path)  # drops its page cache too
        name = "moov-first" if moov_first else "media-first"
        if errs:
            failed = True
            print(f"FAIL  {name}: " + "; ".join(errs))
        else:
            print(f"ok    {name}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
