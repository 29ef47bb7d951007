#!/usr/bin/env python3
"""The Windows DLLs under wine, judged against the Linux build.

Every MP4 that win_host.exe (LoadLibraryA + GetProcAddress of Orvex_App.dll)
makes under wine must equal, byte for byte, the one the Linux library makes
from the same call, with the creation and modification times of mvhd, tkhd
and mdhd masked. Beside that: paths with backslashes, drive letters and
characters of code page 1252; an existing output replaced; an output that is
an input refused; a video input that cannot be opened; an input and an output
past 4 GiB; every cipher of VarnelNative.dll through the C export and the C++
class, and a wrong password; varnel-decrypt.exe; orvex-mp4.exe against the
Linux orvex-mp4 of the same arguments; what the DLLs export and import.

Inputs are made with ffmpeg on the Linux side."""
import argparse
import hashlib
import os
import re
import shutil
import struct
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import mp4boxes  # noqa: E402

ARGS = None
PASSED, FAILED = [], []
# Full boxes whose creation and modification times differ from run to run.
TIMED = {"mvhd", "tkhd", "mdhd"}


def check(cond, name, detail=""):
    (PASSED if cond else FAILED).append(name)
    print(("ok   " if cond else "FAIL ") + name + ("" if cond else ": " + detail), flush=True)
    return cond


def run(cmd, **kw):
    kw.setdefault("timeout", 600)
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kw)


def winpath(path):
    """The Windows name of a Linux path under wine's Z: drive, with backslashes."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def wine(args, **kw):
    # WINEPATH: the C++ host finds VarnelNative.dll as its import names it.
    env = dict(os.environ, LANG="C.UTF-8", LC_ALL="C.UTF-8", ORVEX_WINEPREFIX=ARGS.wineprefix,
               WINEPATH=winpath(os.path.dirname(ARGS.varnel_dll)))
    return run([ARGS.wine_run] + args, env=env, **kw)


def media(name, ffmpeg_args):
    path = os.path.join(ARGS.work, "media", name)
    if not os.path.exists(path):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        r = run(["ffmpeg", "-nostdin", "-v", "error", "-y"] + ffmpeg_args + [path + ".tmp"])
        if r.returncode != 0:
            raise RuntimeError("ffmpeg failed for %s: %s" % (name, r.stderr.decode()))
        os.replace(path + ".tmp", path)
    return path


def adts_frames(path):
    data, n, at = open(path, "rb").read(), 0, 0
    while at + 7 <= len(data) and data[at] == 0xFF and (data[at + 1] & 0xF0) == 0xF0:
        at += ((data[at + 3] & 3) << 11) | (data[at + 4] << 3) | (data[at + 5] >> 5)
        n += 1
    return n


def results(out):
    # Varnel's "readlen:: N " trace has no line end: RESULT may follow it on its line.
    return [int(m) for m in re.findall(r"RESULT (-?\d+)", out)]


def linux_create(calls):
    cmd = [ARGS.linux_driver, ARGS.linux_lib]
    for c in calls:
        cmd += [str(x) for x in c]
    r = run(cmd)
    return results(r.stdout.decode(errors="replace")), r.stdout.decode(errors="replace")


def win_create(calls):
    cmd = [ARGS.host, "mp4", winpath(ARGS.dll)]
    for c in calls:
        cmd += [str(x) for x in c]
    r = wine(cmd)
    return results(r.stdout.decode("utf-8", errors="replace")), r.stdout.decode("utf-8", errors="replace")


def masked_digest(path):
    """SHA-256 of a file with the times of mvhd, tkhd and mdhd zeroed (also in
    the moov a finalized recording keeps inside a free box); reads the media
    data in chunks, so files past 4 GiB fit."""
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for kind, start, body, end in mp4boxes.file_boxes(f):
            f.seek(start)
            if kind not in ("moov", "free"):
                left = end - start
                while left:
                    chunk = f.read(min(left, 8 << 20))
                    h.update(chunk)
                    left -= len(chunk)
                continue
            moov = bytearray(f.read(end - start))
            try:
                mask(moov, body - start, end - start)
            except mp4boxes.BoxError:
                assert kind == "free"  # free space that holds no boxes: hashed as it is
            h.update(moov)
    return h.hexdigest()


def mask(buf, start, end):
    for kind, s, e in mp4boxes.boxes(buf, start, end):
        if kind in TIMED:
            version = buf[s]
            width = 8 if version == 1 else 4
            buf[s + 4:s + 4 + 2 * width] = bytes(2 * width)
        elif kind in ("moov", "trak", "mdia"):
            mask(buf, s, e)


def has_box(path, kind):
    with open(path, "rb") as f:
        for k, start, body, end in mp4boxes.file_boxes(f):
            if k == "moov":
                f.seek(body)
                moov = f.read(end - body)
                return kind.encode() in moov
    return False


def call(video=None, vfmt="H264", size=(320, 240), fps=25000, audio=None, afmt="AAC_LC", rate=44100, out="",
         aframes=None):
    if aframes is None:
        aframes = 0 if not audio else (adts_frames(audio) if afmt == "AAC_LC" else os.path.getsize(audio) // 1024)
    return [1 if video else 0, video or "", vfmt if video else "", size[0], size[1], fps, 0,
            1 if audio else 0, audio or "", afmt if audio else "", rate, aframes, 0, out, 0]


def equal_case(name, linux_call, win_call, win_out, linux_out):
    lr, llog = linux_create([linux_call])
    wr, wlog = win_create([win_call])
    if not check(lr == [0] and wr == [0], name + ": both calls succeed",
                 "Linux %s, Windows %s\n%s\n%s" % (lr, wr, llog[-1500:], wlog[-1500:])):
        return False
    same = masked_digest(linux_out) == masked_digest(win_out)
    check(same, name + ": equal to the Linux file apart from the times",
          "%d vs %d bytes" % (os.path.getsize(linux_out), os.path.getsize(win_out)))
    return same


def corpus():
    d = os.path.join(ARGS.work, "corpus")
    os.makedirs(d, exist_ok=True)
    lavfi = ["-f", "lavfi", "-i"]
    h264 = media("base.h264", lavfi + ["testsrc2=size=320x240:rate=25", "-frames:v", "50", "-c:v", "libx264",
                                       "-profile:v", "baseline", "-g", "25", "-f", "h264"])
    bfr = media("bframes.h264", lavfi + ["testsrc2=size=320x240:rate=30", "-frames:v", "60", "-c:v", "libx264",
                                         "-bf", "2", "-g", "30", "-f", "h264"])
    hevc = media("main.h265", lavfi + ["testsrc2=size=320x240:rate=25", "-frames:v", "40", "-c:v", "libx265",
                                       "-x265-params", "bframes=3:log-level=error", "-f", "hevc"])
    mjpeg = media("pics.mjpeg", lavfi + ["testsrc2=size=320x240:rate=25", "-frames:v", "30", "-c:v", "mjpeg",
                                         "-f", "mjpeg"])
    aac = media("tone.aac", lavfi + ["sine=frequency=440:sample_rate=44100", "-t", "2", "-c:a", "aac",
                                     "-f", "adts"])
    ulaw = media("tone.ulaw", lavfi + ["sine=frequency=330:sample_rate=8000", "-t", "2", "-c:a", "pcm_mulaw",
                                       "-f", "mulaw"])
    alaw = media("tone.alaw", lavfi + ["sine=frequency=330:sample_rate=8000", "-t", "2", "-c:a", "pcm_alaw",
                                       "-f", "alaw"])
    cases = [
        ("H.264 + AAC", dict(video=h264, audio=aac)),
        ("H.264 with B-frames", dict(video=bfr, fps=30000)),
        ("H.265 + AAC", dict(video=hevc, vfmt="H265", audio=aac)),
        ("Motion JPEG + u-law", dict(video=mjpeg, vfmt="MJPEG", audio=ulaw, afmt="ULAW", rate=8000)),
        ("H.264 + A-law", dict(video=h264, audio=alaw, afmt="ALAW", rate=8000)),
        ("AAC alone", dict(audio=aac)),
        ("u-law alone", dict(audio=ulaw, afmt="ULAW", rate=8000)),
    ]
    n_equal = 0
    for i, (name, kw) in enumerate(cases):
        lout = os.path.join(d, "linux%d.mp4" % i)
        wout = os.path.join(d, "win%d.mp4" % i)
        lkw = dict(kw, out=lout)
        wkw = dict(kw, out=winpath(wout))
        for k in ("video", "audio"):
            if wkw.get(k):
                wkw[k] = winpath(wkw[k])
        lc = call(**lkw)
        # The audio frame count comes from the Linux file; the Windows call names it its way.
        wc = call(**dict(wkw, aframes=lc[11]))
        n_equal += equal_case(name, lc, wc, wout, lout)
    print("byte equality: %d of %d MP4s equal the Linux build's (times masked)" % (n_equal, len(cases)), flush=True)
    return h264, aac


def paths(h264, aac):
    """Backslashes, a drive letter, characters of code page 1252, a relative name."""
    d = os.path.join(ARGS.work, "p\u00e4ths \u00e9t\u00e9")
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    video = os.path.join(d, "vid\u00e9o \u00df.h264")
    shutil.copy(h264, video)
    lout = os.path.join(ARGS.work, "paths-linux.mp4")
    wout = os.path.join(d, "s\u00e9quence \u00fc.mp4")
    lc = call(video=h264, audio=aac, out=lout)
    wc = call(video=winpath(video), audio=winpath(aac), out=winpath(wout), aframes=lc[11])
    equal_case("code page 1252 names with backslashes and a drive letter", lc, wc, wout, lout)

    # Replacing: a second call over the same output gives the same file again
    # and leaves no temporary file beside it.
    wr, wlog = win_create([wc])
    check(wr == [0] and masked_digest(wout) == masked_digest(lout) and
          sorted(os.listdir(d)) == sorted([os.path.basename(video), os.path.basename(wout)]),
          "an existing output is replaced, nothing left beside it", "%s %s\n%s" % (wr, os.listdir(d), wlog[-800:]))

    # The output is an input: the same name, another spelling, a hard link
    # (the name holds ".mp4" so the call gets as far as the same-file check).
    src = os.path.join(d, "clip.mp4.h264")
    shutil.copy(h264, src)
    os.link(src, os.path.join(d, "hard.mp4.h264"))
    before = open(src, "rb").read()
    for label, out in (("the same name", winpath(src)),
                       ("forward slashes", winpath(src).replace("\\", "/")),
                       ("a hard link", winpath(os.path.join(d, "hard.mp4.h264")))):
        wr, wlog = win_create([call(video=winpath(src), out=out)])
        check(wr == [-1] and "Output file is the video input file!" in wlog and open(src, "rb").read() == before,
              "an output that is the video input (%s) is refused" % label, "%s\n%s" % (wr, wlog[-800:]))

    # A video input that cannot be opened says so: a missing one, and one
    # whose name lies outside the ANSI code page (CJK under 1252), which the
    # narrow argument turns into question marks.
    cjk = os.path.join(d, "\u6620\u50cf.h264")
    shutil.copy(h264, cjk)
    for label, path in (("missing", os.path.join(d, "missing.h264")), ("named outside code page 1252", cjk)):
        wr, wlog = win_create([call(video=winpath(path), out=winpath(wout + ".x.mp4"))])
        check(wr == [-1] and '"Video file cannot be opened!"' in wlog and "Frame count is wrong" not in wlog,
              "a video input that cannot be opened (%s) says so" % label, wlog[-800:])


def large():
    """A sparse G.711 input past 4 GiB: the output passes 4 GiB too (co64)."""
    size = 4_300_000_000
    free = shutil.disk_usage(ARGS.work).free
    if free < 2 * size + (1 << 30):
        print("skipped past 4 GiB: %d bytes free, %d needed" % (free, 2 * size + (1 << 30)), flush=True)
        return
    d = os.path.join(ARGS.work, "large")
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    try:
        src = os.path.join(d, "big.ulaw")
        with open(src, "wb") as f:
            f.write(b"\x7f" * 1024)
            f.truncate(size)
        lout, wout = os.path.join(d, "linux.mp4"), os.path.join(d, "win.mp4")
        lc = call(audio=src, afmt="ULAW", rate=8000, out=lout, aframes=0)
        wc = call(audio=winpath(src), afmt="ULAW", rate=8000, out=winpath(wout), aframes=0)
        if equal_case("an input and an output past 4 GiB", lc, wc, wout, lout):
            check(os.path.getsize(wout) > 1 << 32 and has_box(wout, "co64"),
                  "the output past 4 GiB has co64", "%d bytes" % os.path.getsize(wout))
    finally:
        shutil.rmtree(d, ignore_errors=True)


def varnel():
    d = os.path.join(ARGS.work, "varnel")
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    plain = os.path.join(d, "plain.bin")
    # CR, LF and 0x1A bytes all through: a text-mode file would change them.
    with open(plain, "wb") as f:
        f.write((bytes(range(256)) * 4 + b"\r\n\n\x1a") * 3000)
    pw = "pass w\u00f6rd"
    pwb = pw.encode("cp1252")
    header = bytes((b + 0x2A) % 256 for b in pwb.ljust(32, b"\0"))
    ciphers = {"128": ["-aes-128-cbc"], "256": ["-aes-256-cbc"],
               "64": ["-rc2-64-cbc", "-provider", "legacy", "-provider", "default"]}
    for kind, name in ciphers.items():
        enc = os.path.join(d, "in%s.varnel" % kind)
        # The password's code page 1252 bytes, as the Windows host hands them over.
        pf = os.path.join(d, "pw")
        open(pf, "wb").write(pwb)
        r = run(["openssl", "enc"] + name + ["-md", "md5", "-nosalt", "-pass", "file:" + pf, "-in", plain])
        if not check(r.returncode == 0 and r.stdout, "openssl enc %s makes the input" % name[0], r.stderr.decode()):
            continue
        open(enc, "wb").write(header + r.stdout)
        for host in ("C export", "C++ class"):
            out = os.path.join(d, "out%s-%s.bin" % (kind, host[:1]))
            args = ([ARGS.host, "varnel", winpath(ARGS.varnel_dll)] if host == "C export" else [ARGS.cpp_host])
            r = wine(args + [winpath(enc), winpath(out), pw, kind])
            got = results(r.stdout.decode(errors="replace"))
            check(got == [0] and os.path.exists(out) and open(out, "rb").read() == open(plain, "rb").read(),
                  "Varnel %s through the %s decrypts" % (name[0][1:], host), "%s %s" % (got, r.stderr[-500:]))
    enc = os.path.join(d, "in256.varnel")
    out = os.path.join(d, "wrong.bin")
    r = wine([ARGS.host, "varnel", winpath(ARGS.varnel_dll), winpath(enc), winpath(out), "not it", "256"])
    check(results(r.stdout.decode()) == [-2] and not os.path.exists(out), "a wrong password gives -2, no output",
          r.stdout.decode()[-300:])
    r = wine([ARGS.host, "varnel", winpath(ARGS.varnel_dll), winpath(enc), winpath(enc), pw, "256"])
    check(results(r.stdout.decode()) == [-1], "Varnel refuses an output that is the input", r.stdout.decode()[-300:])
    # An existing output is replaced; a failure keeps it.
    keep = os.path.join(d, "keep.bin")
    open(keep, "wb").write(b"old")
    r = wine([ARGS.host, "varnel", winpath(ARGS.varnel_dll), winpath(os.path.join(d, "in128.varnel")),
              winpath(keep), pw, "256"])
    check(results(r.stdout.decode()) == [-4] and open(keep, "rb").read() == b"old",
          "a failed decryption keeps the existing output", r.stdout.decode()[-300:])
    r = wine([ARGS.host, "varnel", winpath(ARGS.varnel_dll), winpath(enc), winpath(keep), pw, "256"])
    check(results(r.stdout.decode()) == [0] and open(keep, "rb").read() == open(plain, "rb").read()
          and sorted(f for f in os.listdir(d) if ".varnel-" in f) == [],
          "a decryption replaces the existing output, nothing left beside it", r.stdout.decode()[-300:])


def program():
    """varnel-decrypt.exe: exit codes, messages, the output it writes."""
    d = os.path.join(ARGS.work, "varnel")
    enc, plain = os.path.join(d, "in64.varnel"), os.path.join(d, "plain.bin")
    pwfile = os.path.join(d, "pw")
    out = os.path.join(d, "cli.bin")
    exe = [ARGS.varnel_decrypt]
    r = wine(exe + [winpath(enc), winpath(out), "--type", "64", "--password-file", winpath(pwfile)])
    check(r.returncode == 0 and open(out, "rb").read() == open(plain, "rb").read(),
          "varnel-decrypt.exe decrypts RC2 from a password file", r.stderr.decode(errors="replace"))
    r = wine(exe + [winpath(enc), winpath(out), "--type", "64", "--password-file", winpath(pwfile)])
    check(r.returncode == 2 and b"already exists; give -y to overwrite it" in r.stderr,
          "varnel-decrypt.exe keeps an existing output without -y (exit 2)", r.stderr.decode(errors="replace"))
    r = wine(exe + [winpath(enc), winpath(out), "--type", "64", "-y"], input=b"not it\r\n")
    check(r.returncode == 1 and b"varnel-decrypt: wrong password" in r.stderr and
          open(out, "rb").read() == open(plain, "rb").read(),
          "varnel-decrypt.exe: a wrong password on standard input fails (exit 1), the output kept",
          r.stderr.decode(errors="replace"))
    r = wine(exe + [winpath(enc), "-", "--type", "64"], input=open(pwfile, "rb").read() + b"\n")
    check(r.returncode == 0 and r.stdout == open(plain, "rb").read(),
          "varnel-decrypt.exe writes the plaintext to standard output byte for byte", r.stderr.decode(errors="replace"))
    r = wine(exe + [winpath(enc)])
    check(r.returncode == 2 and b"usage: varnel-decrypt" in r.stderr, "varnel-decrypt.exe: a usage error (exit 2)",
          r.stderr.decode(errors="replace"))


def mux_program(h264, aac):
    """orvex-mp4.exe: the files of the Linux orvex-mp4 for the same arguments,
    the refusal of an existing output without -y, -y, --help, --version."""
    d = os.path.join(ARGS.work, "orvex-mp4")
    os.makedirs(d, exist_ok=True)
    hevc = os.path.join(ARGS.work, "media", "main.h265")
    exe = [ARGS.orvex_mp4]
    cases = [
        ("H.264 + AAC", [("--video", h264), ("--audio", aac)], []),
        ("H.265", [("--video", hevc)], ["--fps", "25"]),
    ]
    for i, (name, inputs, extra) in enumerate(cases):
        lout, wout = os.path.join(d, "linux%d.mp4" % i), os.path.join(d, "win%d.mp4" % i)
        for f in (lout, wout):
            if os.path.exists(f):
                os.remove(f)
        largs = [x for flag, path in inputs for x in (flag, path)] + extra + ["-q", "-o", lout]
        wargs = [x for flag, path in inputs for x in (flag, winpath(path))] + extra + ["-q", "-o", winpath(wout)]
        lr = run([ARGS.linux_orvex_mp4] + largs)
        wr = wine(exe + wargs)
        if check(lr.returncode == 0 and wr.returncode == 0, "orvex-mp4.exe %s: both programs succeed" % name,
                 "Linux %d %s / Windows %d %s" % (lr.returncode, lr.stderr.decode(errors="replace")[-500:],
                                                  wr.returncode, wr.stderr.decode(errors="replace")[-500:])):
            check(masked_digest(lout) == masked_digest(wout),
                  "orvex-mp4.exe %s: equal to the Linux orvex-mp4's file apart from the times" % name,
                  "%d vs %d bytes" % (os.path.getsize(lout), os.path.getsize(wout)))
    out = os.path.join(d, "kept.mp4")
    open(out, "wb").write(b"old")
    r = wine(exe + ["--video", winpath(h264), "-o", winpath(out)], input=b"")
    err = r.stderr.decode(errors="replace")
    check(r.returncode == 1 and "already exists; give -y to overwrite it" in err and open(out, "rb").read() == b"old",
          "orvex-mp4.exe keeps an existing output without -y (exit 1)", "%d %s" % (r.returncode, err))
    lout = os.path.join(d, "replaced-linux.mp4")
    run([ARGS.linux_orvex_mp4, "--video", h264, "-y", "-q", "-o", lout])
    r = wine(exe + ["--video", winpath(h264), "-y", "-q", "-o", winpath(out)])
    check(r.returncode == 0 and masked_digest(out) == masked_digest(lout) and
          sorted(f for f in os.listdir(d) if f.startswith("kept") and f != "kept.mp4") == [],
          "orvex-mp4.exe -y replaces an existing output, nothing left beside it", r.stderr.decode(errors="replace"))
    # A recording replaces an existing file too: the close reads the file
    # back, and that reader must be gone before the new file takes the
    # output's place (an open handle once kept it out, the temporary file
    # left beside it).
    for name, extra in (("fragmented", ["--fragment", "1"]), ("finalized", ["--fragment", "1", "--finalize"])):
        lout = os.path.join(d, "recorded-linux.mp4")
        run([ARGS.linux_orvex_mp4, "--video", h264] + extra + ["-y", "-q", "-o", lout])
        out = os.path.join(d, "recorded.mp4")
        for f in os.listdir(d):  # what a failed run before may have left
            if f.startswith("recorded.mp4."):
                os.remove(os.path.join(d, f))
        open(out, "wb").write(b"old")
        r = wine(exe + ["--video", winpath(h264)] + extra + ["-y", "-q", "-o", winpath(out)])
        check(r.returncode == 0 and masked_digest(out) == masked_digest(lout) and
              sorted(f for f in os.listdir(d) if f.startswith("recorded.mp4.")) == [],
              "orvex-mp4.exe -y: a %s recording replaces an existing output, nothing left beside it" % name,
              "%d %s %s" % (r.returncode, os.listdir(d), r.stderr.decode(errors="replace")[-500:]))
    r = wine(exe + ["--help"])
    check(r.returncode == 0 and r.stdout.decode(errors="replace").startswith("Usage: orvex-mp4"),
          "orvex-mp4.exe --help", "%d %s" % (r.returncode, r.stderr.decode(errors="replace")))
    lv = run([ARGS.linux_orvex_mp4, "--version"]).stdout
    r = wine(exe + ["--version"])
    check(r.returncode == 0 and r.stdout.replace(b"\r\n", b"\n") == lv and lv.startswith(b"orvex-mp4 "),
          "orvex-mp4.exe --version says what the Linux one says", "%d %r %r" % (r.returncode, r.stdout, lv))


def dll_tables():
    """What the DLLs export and import: Orvex_App.dll Create_MP4 alone, both
    nothing but Windows' own DLLs (the GCC runtime and libcrypto inside)."""
    def table(path):
        r = run(["x86_64-w64-mingw32-objdump", "-p", path])
        text = r.stdout.decode(errors="replace")
        imports = sorted(set(re.findall(r"DLL Name: (\S+)", text)))
        part = text.split("[Ordinal/Name Pointer] Table", 1)
        exports = re.findall(r"^\s*\[\s*\d+\] (\S+)$", part[1].split("\n\n", 1)[0], re.M) if len(part) > 1 else []
        return exports, imports
    system = {"ADVAPI32.dll", "CRYPT32.dll", "KERNEL32.dll", "msvcrt.dll", "USER32.dll", "WS2_32.dll"}
    exports, imports = table(ARGS.dll)
    check(exports == ["Create_MP4"], "Orvex_App.dll exports Create_MP4 alone", "%s" % exports)
    check(set(imports) <= {"KERNEL32.dll", "msvcrt.dll"}, "Orvex_App.dll imports only the C runtime and KERNEL32",
          "%s" % imports)
    exports, imports = table(ARGS.varnel_dll)
    check("Varnel_AES_256_CBC_decrypt" in exports and not any(e.startswith(("EVP_", "OSSL_")) for e in exports),
          "VarnelNative.dll exports Varnel's entry points, no OpenSSL symbol", "%s" % exports)
    check(set(imports) <= system, "VarnelNative.dll imports only Windows' own DLLs (libcrypto linked in)",
          "%s" % imports)


def main():
    global ARGS
    p = argparse.ArgumentParser()
    for a in ("wine-run", "wineprefix", "host", "cpp-host", "dll", "varnel-dll", "varnel-decrypt", "linux-driver",
              "linux-lib", "orvex-mp4", "linux-orvex-mp4", "work"):
        p.add_argument("--" + a, required=True)
    ARGS = p.parse_args()
    os.makedirs(ARGS.work, exist_ok=True)
    dll_tables()
    h264, aac = corpus()
    paths(h264, aac)
    varnel()
    program()
    mux_program(h264, aac)
    large()
    print("%d passed, %d failed" % (len(PASSED), len(FAILED)))
    sys.exit(1 if FAILED else 0)


if __name__ == "__main__":
    main()
