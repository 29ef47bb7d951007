#!/usr/bin/env python3
"""Create_MP4's output as `cp`, `ffmpeg` and the kernel would have it: the
shared table of replacement cases through Create_MP4 (loaded with dlopen),
orvex-mp4 and orvex-mp4 --fragment (a new file made under its own name), as
root and as nobody; then signals during an orvex-mp4 run, an
output path swapped for a link to the input while the run goes on, and H.265
access units that grow past the room the session used to give (thousands of
SEI units behind three-byte start codes): no frame dropped while 0 is
returned.

usage: replace_e2e.py --driver D --lib L --cli C --work W
"""
import argparse
import os
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
import replace_cases as rc  # noqa: E402
from mp4boxes import find  # noqa: E402

ARGS = None


def ffmpeg(out, *args):
    if not os.path.exists(out):
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y"] + list(args) + [out], check=True)
    return out


def masked(path):
    """The file's bytes with the creation and modification times of mvhd,
    tkhd and mdhd zeroed."""
    data = bytearray(open(path, "rb").read())
    try:
        moov = find(bytes(data), 0, len(data), "moov")
    except Exception:  # not an MP4
        return bytes(data)
    if not moov:
        return bytes(data)
    start, end = moov[0], moov[1] if len(moov) > 1 else len(data)
    for tag in (b"mvhd", b"tkhd", b"mdhd"):
        at = data.find(tag, start, end)
        while at >= 0:
            n = 16 if data[at + 4] == 1 else 8
            data[at + 8:at + 8 + n] = bytes(n)
            at = data.find(tag, at + 4, end)
    return bytes(data)


def video_args(path, out, w=160, h=120, fmt="H264"):
    return [1, path, fmt, w, h, 25000, 0, 0, "", "AAC_LC", 0, 0, 0, out, 0]


def audio_args(path, out):
    return [0, "", "H264", 0, 0, 0, 0, 1, path, "AAC_LC", 16000, 0, 0, out, 0]


def driver_cmd(call):
    return [ARGS.driver, ARGS.lib] + [str(x) for x in call]


def result_of(stdout):
    for line in stdout.splitlines():
        if line.startswith("RESULT "):
            return int(line.split()[1])
    return None


class Orvex:
    temp_glob = "*.orvex-*"
    new_mode = 0o644
    partial_kept = True
    small_fs_size = 256 << 10
    out_name = "out.mp4"

    def __init__(self, caller, fragment=False):
        self.caller = caller
        self.name = "Create_MP4" if caller == "driver" else "orvex-mp4"
        # A fragmented recording into a new path is created under its own
        # name; every other case goes as for the one-mdat layout.
        self.extra = ["--fragment", "1"] if fragment else []
        if fragment:
            self.name += " --fragment"
        self.refs = {}

    def make_inputs(self, d):
        media = os.path.join(ARGS.work, "media")
        os.makedirs(media, exist_ok=True)
        h264 = ffmpeg(os.path.join(media, "r160.h264"), "-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25",
                      "-t", "1", "-c:v", "libx264", "-bf", "0", "-f", "h264")
        a16 = ffmpeg(os.path.join(media, "r16k.aac"), "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=16000",
                     "-t", "1", "-c:a", "aac", "-f", "adts")
        a44 = ffmpeg(os.path.join(media, "r44k.aac"), "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100",
                     "-t", "1", "-ac", "2", "-c:a", "aac", "-f", "adts")
        video = os.path.join(d, "in.h264")
        mixed = os.path.join(d, "mixed.aac")  # its configuration changes midway: the run fails
        with open(video, "wb") as f:
            f.write(open(h264, "rb").read())
        with open(mixed, "wb") as f:
            f.write(open(a16, "rb").read() + open(a44, "rb").read())
        for p in (video, mixed):
            os.chmod(p, 0o644)
        return [video, mixed]

    def big_inputs(self, d):
        media = os.path.join(ARGS.work, "media")
        os.makedirs(media, exist_ok=True)
        src = ffmpeg(os.path.join(media, "r640.h264"), "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25",
                     "-t", "2", "-c:v", "libx264", "-qp", "8", "-bf", "0", "-f", "h264")
        big = os.path.join(d, "big.h264")
        with open(big, "wb") as f:
            f.write(open(src, "rb").read())
        os.chmod(big, 0o644)
        return [big]

    def reference(self, video):
        """The MP4 a run makes of the video into a new file."""
        if video not in self.refs:
            out = os.path.join(os.path.dirname(video), "ref-%d.mp4" % len(self.refs))
            w, h = (640, 360) if video.endswith("big.h264") else (160, 120)
            if self.extra:
                r = subprocess.run(self.cli_cmd(video, out, w, h), capture_output=True, text=True)
                assert r.returncode == 0, r.stderr[-1500:]
            else:
                r = subprocess.run(driver_cmd(video_args(video, out, w, h)), capture_output=True, text=True)
                assert result_of(r.stdout) == 0, r.stdout[-1500:]
            self.refs[video] = masked(out)
            os.unlink(out)
        return self.refs[video]

    def run(self, user, out, how, inputs):
        big = len(inputs) == 1
        w, h = (640, 360) if big else (160, 120)
        if how == "ok":
            self.expect = self.reference(inputs[0])
        if self.caller == "driver":
            call = video_args(inputs[0], out, w, h) if how == "ok" else audio_args(inputs[1], out)
            r = subprocess.run(rc.as_user(user, driver_cmd(call)), capture_output=True, text=True, timeout=120)
            return result_of(r.stdout) == 0, r.stdout + r.stderr
        if how == "ok":
            cmd = self.cli_cmd(inputs[0], out, w, h)
        else:
            cmd = [ARGS.cli, "--audio", inputs[1], "--audio-format", "AAC_LC", "-o", out, "-y"] + self.extra
        r = subprocess.run(rc.as_user(user, cmd), capture_output=True, text=True, timeout=120,
                           stdin=subprocess.DEVNULL)
        return r.returncode == 0, r.stdout + r.stderr

    def cli_cmd(self, video, out, w, h):
        return [ARGS.cli, "--video", video, "--video-format", "H264", "--width", str(w), "--height", str(h),
                "--fps", "25", "--timing", "ms", "-o", out, "-y"] + self.extra

    def holds_result(self, path):
        return masked(path) == self.expect


def big_stream(d, mb):
    clip = open(ffmpeg(os.path.join(ARGS.work, "media", "k640.h264"), "-f", "lavfi", "-i",
                       "testsrc2=size=640x360:rate=25", "-t", "2", "-c:v", "libx264", "-qp", "4", "-bf", "0",
                       "-f", "h264"), "rb").read()
    big = os.path.join(d, "big.h264")
    with open(big, "wb") as f:
        for _ in range(max(1, (mb << 20) // len(clip))):
            f.write(clip)
    return big


def wait_for_temp(d, grown, p, timeout=120):
    deadline = time.monotonic() + timeout
    while p.poll() is None and time.monotonic() < deadline:
        names = rc.leftovers(Orvex("cli"), d)
        for n in names:
            try:
                if os.path.getsize(n) > grown:
                    return n
            except OSError:
                pass
        time.sleep(0.002)
    return None


def group_signals(scratch):
    """orvex-mp4 stopped by SIGINT, SIGTERM or SIGHUP midway: the temporary
    file is removed, the old output kept, the program ends by the signal."""
    d = rc.mkdir(os.path.join(scratch, "signals"))
    big = big_stream(d, 150)
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        out = rc.old_file(os.path.join(d, "out.mp4"), mode=0o640)
        before = rc.state(out)
        p = subprocess.Popen([ARGS.cli, "--video", big, "--video-format", "H264", "--width", "640", "--height",
                              "360", "--fps", "25", "-o", out, "-y", "-q"], stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        temp = wait_for_temp(d, 20 << 20, p)
        p.send_signal(sig)
        p.wait(60)
        name = signal.Signals(sig).name
        rc.check(temp is not None, "%s: the run was not caught midway" % name)
        rc.check(p.returncode == -sig, "%s: exit status %s, want death by the signal (%d in a shell)" % (
            name, p.returncode, 128 + sig))
        rc.check(rc.state(out) == before, "%s: the old output changed" % name)
        left = sorted(os.listdir(d))
        rc.check(left == ["big.h264", "out.mp4"], "%s: the directory holds %s" % (name, left))
        print("ok   orvex-mp4 %s midway: %s" % (name, left), flush=True)
    os.unlink(big)


def group_swap(scratch):
    """The output path becomes a link to the video input while the run goes
    on: the run fails, the input stays as it was, the link stays a link."""
    d = rc.mkdir(os.path.join(scratch, "swap"))
    big = big_stream(d, 100)
    video = rc.state(big)
    out = rc.old_file(os.path.join(d, "out.mp4"))
    p = subprocess.Popen(driver_cmd(video_args(big, out, 640, 360)), stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, text=True)
    temp = wait_for_temp(d, 10 << 20, p)
    os.unlink(out)
    os.symlink("big.h264", out)
    text = p.communicate(timeout=120)[0]
    rc.check(temp is not None, "swap: the run was not caught midway")
    rc.check(result_of(text) == -1, "swap: result %s" % result_of(text))
    rc.check("now names an input file" in text, "swap: no ERROR line\n" + text[-800:])
    rc.check(rc.state(big) == video, "swap: the input changed")
    rc.check(os.path.islink(out), "swap: the link was replaced")
    rc.check(not rc.leftovers(Orvex("driver"), d), "swap: temporary file left")
    print("ok   output swapped for a link to the input midway: refused, input kept", flush=True)
    os.unlink(big)


def sei_flood(src, dst, count, every=1):
    """Puts `count` prefix SEI units (user data unregistered) behind
    three-byte start codes in front of the first slice of every `every`th
    picture."""
    data = open(src, "rb").read()
    sei = b"\x00\x00\x01\x4e\x01\x05\x10" + bytes(range(16)) + b"\x80"
    out, i, n = bytearray(), 0, len(data)
    starts = []
    j = data.find(b"\x00\x00\x01")
    while j >= 0:
        starts.append(j)
        j = data.find(b"\x00\x00\x01", j + 3)
    picture = 0
    for at in starts:
        t = (data[at + 3] >> 1) & 0x3F
        first_slice = t < 32 and (data[at + 5] & 0x80)  # first_slice_segment_in_pic_flag
        begin = at - 1 if at > 0 and data[at - 1] == 0 else at
        if first_slice:
            if picture % every == 0:
                out += data[i:begin] + sei * count
                i = begin
            picture += 1
    out += data[i:]
    with open(dst, "wb") as f:
        f.write(out)
    return dst


def frame_md5s(path, fmt=None):
    cmd = ["ffmpeg", "-nostdin", "-v", "error"] + (["-f", fmt] if fmt else []) + [
        "-i", path, "-map", "0:v", "-fps_mode", "passthrough", "-f", "framemd5", "-"]
    r = subprocess.run(cmd, capture_output=True, text=True)
    return [l.split(",")[-1].strip() for l in r.stdout.splitlines() if l and not l.startswith("#")]


def group_hevc_growth(scratch):
    """H.265 access units whose NAL units behind three-byte start codes grow
    them by more than the session's old room: every frame is in the file, or
    the call fails with an ERROR line."""
    d = rc.mkdir(os.path.join(scratch, "hevc"))
    # Pictures of some 50 KiB fit the output buffer; of more than 1 MiB they
    # make it grow, by the room the codec layer gives (one in three such
    # pictures: before, the others were kept and the call returned 0).
    for seed, count, every in ((1, 2000, 1), (2, 45000, 3)):
        src = ffmpeg(os.path.join(ARGS.work, "media", "h265-%d.hevc" % seed), "-f", "lavfi", "-i",
                     "testsrc2=size=320x240:rate=25", "-t", "1", "-vf", "noise=alls=%d:allf=t" % (seed * 10),
                     "-c:v", "libx265", "-x265-params", "log-level=error:bframes=0", "-f", "hevc")
        flood = sei_flood(src, os.path.join(d, "flood-%d.hevc" % seed), count, every)
        out = os.path.join(d, "flood-%d.mp4" % seed)
        r = subprocess.run(driver_cmd(video_args(flood, out, 320, 240, "H265")), capture_output=True, text=True)
        res = result_of(r.stdout)
        want = frame_md5s(src, "hevc")
        got = frame_md5s(out) if os.path.exists(out) else []
        name = "H.265, %d SEI units before %s of %d pictures" % (count, "each" if every == 1 else "one in %d" % every,
                                                                 len(want))
        rc.check(len(want) == 25, "%s: the source has %d pictures" % (name, len(want)))
        if rc.check(res == 0 and got == want, "%s: result %s, %d of %d frames\n%s" % (
                name, res, len(got), len(want), "\n".join(l for l in r.stdout.splitlines() if "ERROR" in l)[-800:])):
            print("ok   %s: result %s, all frames" % (name, res), flush=True)


def main():
    global ARGS
    p = argparse.ArgumentParser()
    p.add_argument("--driver", required=True)
    p.add_argument("--lib", required=True)
    p.add_argument("--cli", required=True)
    p.add_argument("--work", required=True)
    ARGS = p.parse_args()
    ARGS.driver, ARGS.lib, ARGS.cli, ARGS.work = (os.path.abspath(x) for x in
                                                  (ARGS.driver, ARGS.lib, ARGS.cli, ARGS.work))
    os.makedirs(os.path.join(ARGS.work, "media"), exist_ok=True)
    scratch = rc.enter_namespace()
    group_hevc_growth(scratch)
    for caller in ("driver", "cli"):
        rc.run_cases(Orvex(caller), rc.mkdir(os.path.join(scratch, caller)))
    rc.run_cases(Orvex("cli", fragment=True), rc.mkdir(os.path.join(scratch, "cli-fragment")))
    group_swap(scratch)
    group_signals(scratch)
    if rc.FAILURES:
        print("%d failure(s)" % len(rc.FAILURES))
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
