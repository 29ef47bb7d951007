"""Fragmented recordings end to end: orvex-mp4 --fragment and the example
core host, judged by ffmpeg, GStreamer and VLC.

- Every codec: ffmpeg's decode (framemd5) and presentation times of the
  fragmented file equal those of the one-mdat file of the same input.
- The layout: init segment (iso6 brands, mvex with mehd and a trex per
  track), moof sequence numbers from 1, tfhd with default-base-is-moof and no
  base data offset, tfdt, version 1 truns, video fragments starting with a
  sync sample, an mfra with one tfra entry per fragment, durations patched.
- Crashes: the finished file cut at every fragment boundary and at random
  offsets, and the host killed with SIGKILL at random moments: ffprobe is
  silent, ffmpeg decodes the first frames of the full decode and at least
  everything up to the last complete fragment, GStreamer and VLC play it.
  orvex-mp4 killed midway into a new path leaves the recording under its own
  name; over an existing file it leaves that file as it was. --finalize
  killed at each of its last writes leaves a file that plays in full.
- Refusals: hint tracks, systems mode and moov-first with fragments.

usage: fragment_e2e.py ORVEX_MP4 ORVEX_CORE_MUX WORKDIR [--cuts N] [--kills N]
"""
import argparse
import os
import random
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import mp4boxes  # noqa: E402

FAILURES = []
# Strict MP4 checkers (MP4Box, Bento4, ComplianceWarden) beside the project;
# skipped when absent.
CHECKERS = os.environ.get("ORVEX_CHECKERS_DIR") or os.path.normpath(
    os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "shared", "checkers"))


def check(cond, what):
    if not cond:
        FAILURES.append(what)
        print("FAIL:", what, flush=True)
    return cond


def run(cmd, timeout=300, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, **kw)


def ffmpeg(*args):
    r = run(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", *args])
    if r.returncode != 0:
        raise RuntimeError("ffmpeg failed: " + r.stderr)


# ---- Inputs -------------------------------------------------------------------

def make_inputs(d, long_seconds):
    src = lambda size, rate: ["-f", "lavfi", "-i", f"testsrc2=size={size}:rate={rate}"]
    x264 = ["-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-f", "h264"]
    ffmpeg(*src("320x240", "30000/1001"), "-t", "6", "-bf", "2", "-g", "30", *x264, f"{d}/bf.h264")
    ffmpeg(*src("320x240", "30000/1001"), "-t", str(long_seconds), "-bf", "2", "-g", "30", *x264, f"{d}/long.h264")
    ffmpeg(*src("256x144", "25"), "-t", "4", "-c:v", "libx265", "-preset", "ultrafast", "-x265-params",
           "log-level=error:keyint=25", "-f", "hevc", f"{d}/v.h265")
    ffmpeg(*src("176x144", "15"), "-t", "3", "-c:v", "mjpeg", "-q:v", "5", "-f", "mjpeg", f"{d}/v.mjpeg")
    sine = lambda rate, secs: ["-f", "lavfi", "-i", f"sine=frequency=440:sample_rate={rate}", "-t", str(secs)]
    ffmpeg(*sine(48000, 6), "-c:a", "aac", "-b:a", "96k", "-f", "adts", f"{d}/a.aac")
    ffmpeg(*sine(48000, long_seconds), "-c:a", "aac", "-b:a", "96k", "-f", "adts", f"{d}/long.aac")
    ffmpeg(*sine(44100, 4), "-ac", "2", "-c:a", "aac", "-f", "adts", f"{d}/st.aac")
    ffmpeg(*sine(8000, 3), "-f", "mulaw", f"{d}/a.ulaw")
    ffmpeg(*sine(8000, 3), "-f", "alaw", f"{d}/a.alaw")


# ---- Boxes --------------------------------------------------------------------

def top_boxes(data):
    return list(mp4boxes.boxes(data, strict=False))


def children(data, start, end):
    return list(mp4boxes.boxes(data, start, end, strict=False))


def find(data, start, end, kind):
    return [b for b in children(data, start, end) if b[0] == kind]


def trun_samples(data, p, end):
    """(flags of the box, [(duration, size, flags, cto)]) of a trun payload."""
    vf, count = struct.unpack_from(">II", data, p)
    flags, at = vf & 0xFFFFFF, p + 8
    if flags & 1:
        at += 4
    if flags & 4:
        at += 4
    out = []
    for _ in range(count):
        vals = []
        for bit in (0x100, 0x200, 0x400, 0x800):
            if flags & bit:
                vals.append(struct.unpack_from(">I", data, at)[0])
                at += 4
            else:
                vals.append(None)
        out.append(tuple(vals))
    return vf, out


def complete_fragments(data):
    """(moof start, {track: [samples]}) of each fragment whose moof and whole
    mdat lie in data."""
    tops = top_boxes(data)
    frags = []
    for i, (kind, p, end) in enumerate(tops):
        if kind != "moof" or end > len(data):
            continue
        rest = [b for b in tops[i + 1:i + 3]]
        mdat = [b for b in rest if b[0] == "mdat"]
        if not mdat:
            continue
        mstart = mdat[0][1] - 8
        size = struct.unpack_from(">I", data, mstart)[0]
        if size == 0 or mstart + size > len(data):
            continue
        tracks = {}
        for kind2, tp, tend in find(data, p, end, "traf"):
            tfhd = find(data, tp, tend, "tfhd")[0]
            tid = struct.unpack_from(">I", data, tfhd[1] + 4)[0]
            for _, rp, rend in find(data, tp, tend, "trun"):
                tracks.setdefault(tid, []).extend(trun_samples(data, rp, rend)[1])
        frags.append((p - 8, tracks))
    return frags


def check_layout(path, tracks_expected, label):
    data = open(path, "rb").read()
    tops = top_boxes(data)
    kinds = [k for k, _, _ in tops]
    check(kinds[:2] == ["ftyp", "moov"], f"{label}: ftyp and moov first ({kinds[:3]})")
    ftyp = tops[0]
    brands = [data[ftyp[1] + i:ftyp[1] + i + 4].decode() for i in range(0, ftyp[2] - ftyp[1], 4)]
    check(brands[0] == "iso6" and brands[2:5] == ["iso6", "isom", "mp41"], f"{label}: brands {brands}")
    check(("cmfc" in brands) == (tracks_expected == 1 and "mjpeg" not in label and "law" not in label),
          f"{label}: cmfc where the file is one CMAF track ({brands})")
    moov = tops[1]
    mvex = find(data, moov[1], moov[2], "mvex")
    check(len(mvex) == 1, f"{label}: mvex in moov")
    if not mvex:
        return
    mehd = find(data, mvex[0][1], mvex[0][2], "mehd")
    trex = find(data, mvex[0][1], mvex[0][2], "trex")
    check(len(trex) == tracks_expected, f"{label}: one trex per track")
    for _, p, _ in trex:
        check(struct.unpack_from(">I", data, p + 8)[0] == 1, f"{label}: trex default description 1")
    mehd_duration = struct.unpack_from(">Q", data, mehd[0][1] + 4)[0] if mehd else 0
    check(mehd_duration > 0, f"{label}: mehd duration patched")
    seq = 0
    moofs = [(p, end) for k, p, end in tops if k == "moof"]
    check(len(moofs) >= 2, f"{label}: several fragments ({len(moofs)})")
    for p, end in moofs:
        seq += 1
        mfhd = find(data, p, end, "mfhd")[0]
        check(struct.unpack_from(">I", data, mfhd[1] + 4)[0] == seq, f"{label}: mfhd sequence {seq}")
        for _, tp, tend in find(data, p, end, "traf"):
            tfhd = find(data, tp, tend, "tfhd")[0]
            vf = struct.unpack_from(">I", data, tfhd[1])[0]
            check(vf & 0x020000 and not vf & 1, f"{label}: tfhd base-is-moof, no base data offset")
            check(len(find(data, tp, tend, "tfdt")) == 1, f"{label}: tfdt")
            runs = find(data, tp, tend, "trun")
            for _, rp, rend in runs:
                check(data[rp] == 1, f"{label}: trun version 1")
            vf0, samples = trun_samples(data, runs[0][1], runs[0][2])
            if samples and samples[0][2] is not None:  # video: per-sample flags
                check(not samples[0][2] & 0x10000, f"{label}: fragment {seq} starts with a sync sample")
    check(kinds[-1] == "mfra", f"{label}: mfra last")
    mfra = tops[-1]
    mfro = find(data, mfra[1], mfra[2], "mfro")
    check(mfro and struct.unpack_from(">I", data, mfro[0][1] + 4)[0] == mfra[2] - mfra[1] + 8,
          f"{label}: mfro gives the mfra size")
    for _, p, _ in find(data, mfra[1], mfra[2], "tfra"):
        count = struct.unpack_from(">I", data, p + 12)[0]
        check(count == len(moofs), f"{label}: one tfra entry per fragment ({count} of {len(moofs)})")


# ---- Judges -------------------------------------------------------------------

def framemd5(path, stream):
    r = run(["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-map", f"0:{stream}?", "-f", "framemd5",
             "-fps_mode", "passthrough", "-"])
    lines = [ln.split(",") for ln in r.stdout.splitlines() if ln and not ln.startswith("#")]
    return r.returncode, r.stderr, [(int(f[1]), f[5].strip()) for f in lines]


def ffprobe_errors(path):
    r = run(["ffprobe", "-v", "error", "-show_entries", "format=duration:stream=duration", "-of", "csv", path])
    return r.returncode, r.stderr.strip()


GST_DECODE = {"h264": "h264parse ! avdec_h264", "h265": "h265parse ! avdec_h265", "jpeg": "jpegdec",
              "aac": "aacparse ! avdec_aac", "ulaw": "mulawdec", "alaw": "alawdec"}


def gst_plays(path, codecs):
    cmd = ["gst-launch-1.0", "-q", "filesrc", f"location={path}", "!", "qtdemux", "name=d"]
    for pad, codec in codecs:
        cmd += [f"d.{pad}", "!", "queue", "!", *GST_DECODE[codec].split(), "!", "fakesink", "sync=false"]
    r = run(cmd, timeout=120)
    out = r.stdout + r.stderr
    bad = [ln for ln in out.splitlines() if ln.startswith(("ERROR", "WARNING"))]
    return r.returncode == 0 and not bad, (bad or [f"exit {r.returncode}"])[0]


VLC_ERROR = re.compile(r"^\[[0-9a-f]+\] (.+?) (error): (.*)$")


def vlc_plays(path, workdir):
    cmd = ["cvlc", "-I", "dummy", "--vout", "dummy", "--aout", "dummy", "--play-and-exit", "--no-interact",
           "-v", path]
    if os.geteuid() == 0:
        # VLC refuses root: it plays a copy as nobody.
        d = tempfile.mkdtemp(prefix="orvex-vlc-", dir=workdir)
        os.chmod(d, 0o777)
        copy = os.path.join(d, os.path.basename(path))
        shutil.copyfile(path, copy)
        os.chmod(copy, 0o644)
        cmd = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "env", f"HOME={d}"] + cmd[:-1] + [copy]
    r = run(cmd, timeout=120)
    errors = []
    for ln in (r.stdout + r.stderr).splitlines():
        m = VLC_ERROR.match(ln.strip())
        if m and "interface" not in m[1] + m[3] and not re.search(r"filter|converter|recursion|dbus", m[1] + m[3]):
            errors.append(f"{m[1]}: {m[3]}")
    return r.returncode == 0 and not errors, (errors or [f"exit {r.returncode}"])[0]


def judge_cut(path, full, label, gst_codecs=None, workdir=None, vlc=False):
    """A file cut short: silent ffprobe; each stream decodes to a prefix of
    the full decode that reaches at least the last complete fragment."""
    rc, err = ffprobe_errors(path)
    check(rc == 0 and not err, f"{label}: ffprobe silent ({err[:200]})")
    data = open(path, "rb").read()
    frags = complete_fragments(data)
    for stream, track in ((0, 1), (1, 2)):
        if stream not in full:
            continue
        want = sum(len(t.get(track, [])) for _, t in frags)
        _, _, got = framemd5(path, stream)
        # The samples of the complete fragments decode exactly; a sample cut
        # short behind them may decode to anything or nothing.
        ok = len(got) >= want and got[:want] == full[stream][:want]
        check(ok, f"{label}: stream {stream} decodes {len(got)} frames, the first {want} (the complete "
                  f"fragments') as the full decode")
    if gst_codecs and frags:
        ok, why = gst_plays(path, gst_codecs)
        check(ok, f"{label}: GStreamer plays it ({why})")
    if vlc:
        ok, why = vlc_plays(path, workdir)
        check(ok, f"{label}: VLC plays it ({why})")


# ---- Cases --------------------------------------------------------------------

CODEC_CASES = [
    # label, orvex-mp4 args, tracks, gst pads
    ("h264-bframes+aac", ["--video", "bf.h264", "--audio", "a.aac"], 2, [("video_0", "h264"), ("audio_0", "aac")]),
    ("h264+aac-ms", ["--video", "bf.h264", "--audio", "a.aac", "--timing", "ms"], 2,
     [("video_0", "h264"), ("audio_0", "aac")]),
    ("h265+aac", ["--video", "v.h265", "--audio", "st.aac"], 2, [("video_0", "h265"), ("audio_0", "aac")]),
    ("mjpeg+ulaw", ["--video", "v.mjpeg", "--fps", "15", "--audio", "a.ulaw", "--audio-format", "ULAW",
                    "--sample-rate", "8000"], 2, [("video_0", "jpeg"), ("audio_0", "ulaw")]),
    ("mjpeg+alaw", ["--video", "v.mjpeg", "--fps", "15", "--audio", "a.alaw", "--audio-format", "ALAW",
                    "--sample-rate", "8000"], 2, [("video_0", "jpeg"), ("audio_0", "alaw")]),
    ("h264", ["--video", "bf.h264"], 1, [("video_0", "h264")]),
    ("aac", ["--audio", "st.aac"], 1, [("audio_0", "aac")]),
    ("ulaw", ["--audio", "a.ulaw", "--audio-format", "ULAW", "--sample-rate", "8000"], 1, [("audio_0", "ulaw")]),
]


def codec_cases(orvex, d):
    for label, args, tracks, pads in CODEC_CASES:
        args = [os.path.join(d, a) if os.path.exists(os.path.join(d, a)) else a for a in args]
        reg, frag = f"{d}/{label}.mp4", f"{d}/{label}-frag.mp4"
        for out, extra in ((reg, []), (frag, ["--fragment", "1"])):
            r = run([orvex, "-y", "-q", *args, *extra, "-o", out])
            if not check(r.returncode == 0, f"{label}: orvex-mp4 {' '.join(extra)} ({r.stderr.strip()})"):
                break
        else:
            check_layout(frag, tracks, label)
            rc, err = ffprobe_errors(frag)
            check(rc == 0 and not err, f"{label}: ffprobe silent on the fragmented file ({err})")
            for stream in range(tracks):
                _, e1, a = framemd5(reg, stream)
                _, e2, b = framemd5(frag, stream)
                check(not e2, f"{label}: ffmpeg decodes stream {stream} without errors ({e2[:200]})")
                # The one-mdat file's edit list, in the movie's 600 ticks, may
                # end the last audio frame a fraction of a millisecond early.
                if tracks == 2 and stream == 1 or "ms" in label:
                    a, b = a[:-1], b[:-1]
                check(a == b and a, f"{label}: stream {stream} decodes as the one-mdat file does")
            ok, why = gst_plays(frag, pads)
            check(ok, f"{label}: GStreamer plays the fragmented file ({why})")
            ok, why = vlc_plays(frag, d)
            check(ok, f"{label}: VLC plays the fragmented file ({why})")


def crash_cases(orvex, core_mux, d, n_cuts, n_kills):
    rng = random.Random(24)
    full_path = f"{d}/long-frag.mp4"
    r = run([orvex, "-y", "-q", "--video", f"{d}/long.h264", "--audio", f"{d}/long.aac", "--fragment", "1",
             "-o", full_path])
    if not check(r.returncode == 0, f"long recording: orvex-mp4 --fragment 1 ({r.stderr.strip()})"):
        return
    full = {s: framemd5(full_path, s)[2] for s in (0, 1)}
    data = open(full_path, "rb").read()
    gst = [("video_0", "h264"), ("audio_0", "aac")]
    boundaries = [p for k, p, _ in top_boxes(data) if k == "moof"] + [len(data)]
    cut = f"{d}/cut.mp4"
    for i, at in enumerate(boundaries):
        with open(cut, "wb") as f:
            f.write(data[:at])
        judge_cut(cut, full, f"cut at fragment boundary {i} ({at})", gst if i % 3 == 0 else None, d, vlc=i in (1, 7))
    # A cut inside a moof box leaves one that ends short. ffmpeg reads every
    # moof when it opens a fragmented file without its index, and gives up
    # at such a one, as it does on its own fragmented files; our writer never
    # leaves one (a moof goes into the file in one write, after its media
    # data), so these cuts are counted, not judged.
    moofs = [(p - 8, end) for k, p, end in top_boxes(data) if k == "moof"]
    in_moof = 0
    for i in range(n_cuts):
        at = rng.randrange(len(data) // 20, len(data))
        if any(s < at < e for s, e in moofs):
            in_moof += 1
            continue
        with open(cut, "wb") as f:
            f.write(data[:at])
        judge_cut(cut, full, f"cut at byte {at}", gst if i % 25 == 0 else None, d)
    print(f"{n_cuts} random cuts, {in_moof} of them inside a moof (not judged)")
    # Killed while writing: the example host writes the whole recording in
    # milliseconds, so strace holds each of its writes back a little, and the
    # moments spread over the run that takes.
    args = ["strace", "-f", "-q", "-o", "/dev/null", "-e", "trace=pwrite64", "-e", "inject=pwrite64:delay_exit=200",
            core_mux, "--h264", f"{d}/long.h264", "--aac", f"{d}/long.aac", "--fps", "29.97", "--fragment", "1"]
    t0 = time.monotonic()
    run(args + ["-o", f"{d}/timed.mp4"])
    span = max(time.monotonic() - t0, 0.05)
    killed = 0
    for i in range(n_kills):
        out = f"{d}/killed.mp4"
        if os.path.exists(out):
            os.unlink(out)
        p = subprocess.Popen(args + ["-o", out], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                             start_new_session=True)
        time.sleep(rng.uniform(0.1, 0.95) * span)
        try:
            os.killpg(p.pid, signal.SIGKILL)
        except ProcessLookupError:
            p.wait()
            continue  # on a busy machine the run may end first: no kill to judge
        p.wait()
        if not os.path.exists(out) or os.path.getsize(out) < 4096:
            continue  # not writing yet
        killed += 1
        judge_cut(out, full, f"killed at {os.path.getsize(out)} bytes", gst if i % 5 == 0 else None, d)
    check(killed >= n_kills // 3, f"the kills met the host while it wrote ({killed} of {n_kills})")
    killed_cli(orvex, d, full, rng, max(3, n_kills // 4))
    killed_finishing(core_mux, d, full)


def killed_finishing(core_mux, d, full):
    """--finalize killed at each of its last writes (the tail of the new
    moov, hiding the fragmented view, each moof made free, the init moov's
    header): every moment leaves a file that ffprobe reads silently and that
    decodes to every frame of the recording."""
    out = f"{d}/finishing.mp4"
    host = [core_mux, "--h264", f"{d}/long.h264", "--aac", f"{d}/long.aac", "--fps", "29.97", "--fragment", "1",
            "--finalize", "-o", out]
    trace = f"{d}/finishing.trace"
    run(["strace", "-f", "-q", "-o", trace, "-e", "trace=pwrite64", *host])
    total = sum(1 for ln in open(trace) if "pwrite64(" in ln)
    moofs = sum(1 for k, _, _ in top_boxes(open(f"{d}/long-frag.mp4", "rb").read()) if k == "moof")
    for at in range(max(1, total - moofs - 4), total + 1):
        if os.path.exists(out):
            os.unlink(out)
        run(["strace", "-f", "-q", "-o", "/dev/null", "-e", "trace=pwrite64", "-e",
             f"inject=pwrite64:signal=KILL:when={at}", *host])
        label = f"--finalize killed at write {at} of {total}"
        rc, err = ffprobe_errors(out)
        check(rc == 0 and not err, f"{label}: ffprobe silent ({err[:200]})")
        for stream in (0, 1):
            _, _, got = framemd5(out, stream)
            check(got == full[stream], f"{label}: stream {stream} decodes {len(got)} of {len(full[stream])} frames "
                                       f"as the full recording")
    print(f"--finalize killed at each of its last {total + 1 - max(1, total - moofs - 4)} writes")


def killed_cli(orvex, d, full, rng, n_kills):
    """orvex-mp4 --fragment killed midway: into a new path the recording is
    under its own name (no temporary file) and plays up to its last complete
    fragment; over an existing file that file is kept as it was, the
    temporary one beside it."""
    args = ["strace", "-f", "-q", "-o", "/dev/null", "-e", "trace=write", "-e", "inject=write:delay_exit=200",
            orvex, "-y", "-q", "--video", f"{d}/long.h264", "--audio", f"{d}/long.aac", "--fragment", "1"]
    sub = os.path.join(d, "killed-cli")
    os.makedirs(sub, exist_ok=True)
    out = os.path.join(sub, "rec.mp4")
    t0 = time.monotonic()
    run(args + ["-o", out])
    span = max(time.monotonic() - t0, 0.05)
    complete_size = os.path.getsize(out)
    old = b"an earlier recording, to be kept\n"
    for existing in (False, True):
        killed = 0
        for i in range(n_kills):
            for n in os.listdir(sub):
                os.unlink(os.path.join(sub, n))
            if existing:
                with open(out, "wb") as f:
                    f.write(old)
            p = subprocess.Popen(args + ["-o", out], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                 start_new_session=True)
            time.sleep(rng.uniform(0.2, 0.9) * span)
            finished = p.poll() is not None  # on a busy machine the run may end first
            try:
                os.killpg(p.pid, signal.SIGKILL)
            except ProcessLookupError:
                finished = True  # it ended between the look and the kill
            p.wait()
            if finished:
                continue
            names = sorted(os.listdir(sub))
            temps = [n for n in names if n.startswith("rec.mp4.orvex-")]
            if existing:
                now = open(out, "rb").read()
                if now != old and not temps and len(now) == complete_size:
                    continue  # killed after the complete recording took the file's place: no kill while it wrote
                check(now == old, "orvex-mp4 killed over an existing file: the file changed")
                if temps and os.path.getsize(os.path.join(sub, temps[0])) >= 4096:
                    killed += 1
                check(len(names) <= 2 and len(temps) == len(names) - 1,
                      f"orvex-mp4 killed over an existing file: the directory holds {names}")
                continue
            check(not temps, f"orvex-mp4 killed into a new path: temporary file left ({names})")
            if not os.path.exists(out) or os.path.getsize(out) < 4096:
                continue  # not writing yet
            killed += 1
            judge_cut(out, full, f"orvex-mp4 killed at {os.path.getsize(out)} bytes")
        what = "over an existing file" if existing else "into a new path"
        check(killed >= 1, f"orvex-mp4 killed {what}: no kill met it while it wrote ({killed} of {n_kills})")
        print(f"orvex-mp4 killed {what}: {killed} of {n_kills} kills while it wrote")
    shutil.rmtree(sub)


FINALIZE_CASES = ["h264-bframes+aac", "h265+aac", "mjpeg+ulaw", "aac"]


def finalize_cases(orvex, d):
    """--finalize: a normal MP4 (a moov at the end, no moof, the init moov a
    free box) whose media data lies where the fragmented file has it, byte for
    byte, and which decodes as the one-mdat file does."""
    for label, args, tracks, pads in CODEC_CASES:
        if label not in FINALIZE_CASES:
            continue
        args = [os.path.join(d, a) if os.path.exists(os.path.join(d, a)) else a for a in args]
        fin = f"{d}/{label}-final.mp4"
        r = run([orvex, "-y", "-q", *args, "--fragment", "1", "--finalize", "-o", fin])
        if not check(r.returncode == 0, f"{label}: orvex-mp4 --fragment 1 --finalize ({r.stderr.strip()})"):
            continue
        a, b = open(f"{d}/{label}-frag.mp4", "rb").read(), open(fin, "rb").read()
        kinds = [k for k, _, _ in top_boxes(b)]
        check(kinds[0] == "ftyp" and kinds[1] == "free" and kinds[-1] == "moov" and "moof" not in kinds
              and "mfra" not in kinds, f"{label}: finished as ftyp, free, media data, moov ({kinds[:4]} ... {kinds[-2:]})")
        mdat = lambda data: [(p, end) for k, p, end in top_boxes(data) if k == "mdat"]
        check(mdat(a) == mdat(b) and all(a[p:e] == b[p:e] for p, e in mdat(a)),
              f"{label}: every media byte where the fragmented file has it")
        rc, err = ffprobe_errors(fin)
        check(rc == 0 and not err, f"{label}: ffprobe silent on the finished file ({err})")
        for stream in range(tracks):
            _, _, x = framemd5(f"{d}/{label}.mp4", stream)
            _, e2, y = framemd5(fin, stream)
            check(not e2, f"{label}: the finished file decodes without errors ({e2[:200]})")
            check(x == y and x, f"{label}: stream {stream} of the finished file decodes as the one-mdat file")
        ok, why = gst_plays(fin, pads)
        check(ok, f"{label}: GStreamer plays the finished file ({why})")
        ok, why = vlc_plays(fin, d)
        check(ok, f"{label}: VLC plays the finished file ({why})")
        if os.path.isdir(CHECKERS):
            copy = os.path.join(d, "judged.mp4")
            shutil.copyfile(fin, copy)
            info = run([os.path.join(CHECKERS, "MP4Box"), "-info", copy])
            check("Fragmented: no" in info.stdout + info.stderr, f"{label}: MP4Box reads the finished file as not fragmented")


def checker_findings(path, workdir):
    """What each checker finds in path: MP4Box -info's error lines and its
    fragmented verdict, ComplianceWarden's errors and warnings, Bento4's
    failures."""
    copy = os.path.join(workdir, "judged.mp4")
    shutil.copyfile(path, copy)
    out = {}
    r = run([os.path.join(CHECKERS, "MP4Box"), "-info", copy])
    text = r.stdout + r.stderr
    out["mp4box-fragmented"] = "Fragmented: yes" in text
    out["mp4box"] = sorted({ln.strip() for ln in text.splitlines() if re.search(r"error|invalid|corrupt", ln, re.I)})
    r = run([os.path.join(CHECKERS, "compliance-warden"), "-s", "isobmff", copy])
    out["cw"] = sorted({re.sub(r"found \d+", "found N", ln.strip()) for ln in (r.stdout + r.stderr).splitlines()
                        if re.search(r"\] (Error|Warning):", ln)})
    for tool in ("mp4info", "mp4dump"):
        r = run([os.path.join(CHECKERS, tool), *(["--verbosity", "3"] if tool == "mp4dump" else ["--verbose"]), copy])
        out[tool] = r.returncode == 0 and not re.search(r"ERROR|invalid", r.stderr)
    return out


def checkers(orvex, d):
    if not os.path.isdir(CHECKERS):
        print(f"no checkers at {CHECKERS}: skipped")
        return
    ours = f"{d}/h264-bframes+aac-frag.mp4"
    control = f"{d}/control-frag.mp4"
    ffmpeg("-i", f"{d}/h264-bframes+aac.mp4", "-c", "copy", "-movflags", "frag_keyframe+empty_moov+default_base_moof",
           control)
    a, b = checker_findings(ours, d), checker_findings(control, d)
    check(a["mp4box-fragmented"], "MP4Box -info reads the file as fragmented")
    for key in ("mp4box", "cw"):
        extra = [x for x in a[key] if x not in b[key]]
        check(not extra, f"{key}: nothing the ffmpeg control does not show ({extra})")
        if a[key]:
            print(f"{key}, as on the control: {a[key]}")
    for key in ("mp4info", "mp4dump"):
        check(a[key] or not b[key], f"Bento4 {key} reads the file")


def refusals(core_mux, d):
    for extra in (["--hint"], ["--systems"], ["--moov-first"]):
        r = run([core_mux, "--h264", f"{d}/bf.h264", "--aac", f"{d}/a.aac", "--fps", "29.97", "--fragment", "1",
                 *extra, "-o", f"{d}/refused.mp4"])
        check(r.returncode != 0 and "MUX_ERR_PARAM" in r.stdout + r.stderr,
              f"--fragment with {extra[0]} is refused with MUX_ERR_PARAM ({(r.stdout + r.stderr).strip()[:200]})")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("orvex_mp4")
    ap.add_argument("core_mux")
    ap.add_argument("workdir")
    ap.add_argument("--cuts", type=int, default=120)
    ap.add_argument("--kills", type=int, default=20)
    ap.add_argument("--long-seconds", type=int, default=30)
    a = ap.parse_args()
    os.makedirs(a.workdir, exist_ok=True)
    make_inputs(a.workdir, a.long_seconds)
    codec_cases(a.orvex_mp4, a.workdir)
    checkers(a.orvex_mp4, a.workdir)
    finalize_cases(a.orvex_mp4, a.workdir)
    refusals(a.core_mux, a.workdir)
    crash_cases(a.orvex_mp4, a.core_mux, a.workdir, a.cuts, a.kills)
    if FAILURES:
        print(f"{len(FAILURES)} failures")
        return 1
    print("all fragmented-layout checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
