"""Packs the streams made by make-seeds.sh into the input layouts of the fuzz
targets (see the comment at the top of each fuzz_*.cpp)."""
import os
import struct
import sys

src, out = sys.argv[1], sys.argv[2]


def read(name):
    with open(os.path.join(src, name), "rb") as f:
        return f.read()


def save(target, name, data):
    d = os.path.join(out, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def nal_units(data):
    """Annex B NAL units with their start codes (3- or 4-byte)."""
    starts = []
    i = 0
    while i + 3 <= len(data):
        if data[i:i + 3] == b"\0\0\1":
            s = i - 1 if i > 0 and data[i - 1] == 0 else i
            starts.append(s)
            i += 3
        else:
            i += 1
    return [data[a:b] for a, b in zip(starts, starts[1:] + [len(data)])]


def h264_frames(data):
    """Access units, each starting with a 4-byte start code."""
    frames, cur, has_vcl = [], b"", False
    for n in nal_units(data):
        body = n[4:] if n.startswith(b"\0\0\0\1") else n[3:]
        t = body[0] & 0x1F
        vcl = t in (1, 5)
        if has_vcl and (not vcl or body[1] & 0x80):  # first_mb_in_slice == 0
            frames.append(cur)
            cur, has_vcl = b"", False
        cur += b"\0\0\0\1" + body
        has_vcl = has_vcl or vcl
    if cur:
        frames.append(cur)
    return frames


def split_at(data, marker):
    idx = [i for i in range(len(data)) if data.startswith(marker, i)]
    return [data[a:b] for a, b in zip(idx, idx[1:] + [len(data)])]


def m4v_frames(data):
    vops = [i for i in range(len(data)) if data.startswith(b"\0\0\1\xb6", i)]
    bounds = [0] + vops[1:] + [len(data)]
    return [data[a:b] for a, b in zip(bounds, bounds[1:])]


def adts_frames(data):
    frames, i = [], 0
    while i + 7 <= len(data):
        n = ((data[i + 3] & 3) << 11) | (data[i + 4] << 3) | (data[i + 5] >> 5)
        if n < 7:
            break
        frames.append(data[i:i + n])
        i += n
    return frames


def chunks(data, n):
    return [data[i:i + n] for i in range(0, len(data), n)]


# ---- fuzz_core ----------------------------------------------------------

def core_header(flags, entries):
    h = bytes([flags])
    h += bytes([len(entries)])
    for frames, eflags in entries:
        h += struct.pack("<hB", frames, eflags)
    h += struct.pack("<HH", 0, 0)          # no slack
    h += bytes([0, 0x3F, 0]) + struct.pack("<H", 128) + bytes([0, 0])  # close
    return h


def reg(kind, codec, hint, a0, w, h, a5, c0, c1, ud=b""):
    flags = (0x10 if hint else 0) | (0x04 if ud else 0)
    r = bytes([0, kind, codec, flags]) + struct.pack("<IHHHHBBBH", a0, w, h, 8000, 8000, a5, 1, c0, c1)
    if ud:
        r += bytes([len(ud)]) + ud
    return r


def write(sel, frame, sync=True, offset=None):
    flags = (3 if sync else 0) | (0x40 if offset is not None else 0)
    return (bytes([1, sel]) + struct.pack("<H", len(frame)) + bytes([0, 0, 64, 0, flags])
            + struct.pack("<H", 100) + (struct.pack("<h", offset) if offset is not None else b"")
            + bytes([0, 0]) + frame)


def hevc_frames(data):
    """Access units by the HEVC boundary rule, each unit behind a 4-byte start code."""
    frames, cur, has_vcl = [], b"", False
    for n in nal_units(data):
        body = n[4:] if n.startswith(b"\0\0\0\1") else n[3:]
        t = (body[0] >> 1) & 0x3F
        vcl = t < 32
        starts = t in (32, 33, 34, 35, 39) or 41 <= t <= 44 or 48 <= t <= 55 or (vcl and body[2] & 0x80)
        if has_vcl and starts:
            frames.append(cur)
            cur, has_vcl = b"", False
        cur += b"\0\0\0\1" + body
        has_vcl = has_vcl or vcl
    if cur:
        frames.append(cur)
    return frames


def video_reg(codec, hint, w=64, h=48):
    return reg(0, codec, hint, 10000, w, h, 24, 0, 0)


def audio_reg(codec, hint):
    if codec in (6, 7):
        return reg(1, codec, hint, 8000, 0, 0, 16, 1, 1)
    return reg(1, codec, hint, 8000, 0, 0, 8, 1, 160)


streams = {
    0: h264_frames(read("base.h264")),
    1: h264_frames(read("main.h264")),
    2: m4v_frames(read("v.m4v")),
    3: split_at(read("v.mjpeg"), b"\xff\xd8"),
    6: adts_frames(read("a.aac"))[:6],
    8: chunks(read("a.ulaw"), 160),
    9: chunks(read("a.alaw"), 160),
}
streams[4] = streams[3]
streams[5] = streams[3]
streams[7] = streams[6]

for codec, frames in sorted(streams.items()):
    kind = 0 if codec <= 5 else 1
    hints = (False, True) if codec in (0, 1, 2, 6, 7) else (False,)
    for hint in hints:
        for layout in (0, 1):
            r = video_reg(codec, hint) if kind == 0 else audio_reg(codec, hint)
            body = core_header(layout, [(len(frames), 1 if hint else 0)]) + r
            body += b"".join(write(0, f, i == 0) for i, f in enumerate(frames))
            save("core", "codec%d%s%s" % (codec, "-hint" if hint else "", "-moovfirst" if layout else ""), body)

# HEVC (codec 12: codec byte 0xFE) with and without hinting, and a reordered
# stream whose CRA has RASL pictures: the open GOP cut at its second IRAP, its
# frames given offsets that put the RASL pictures first.
hevc = hevc_frames(read("hevc.265"))
HEVC_CODEC = 0xFE
for hint in (False, True):
    body = core_header(0, [(len(hevc), 1 if hint else 0)]) + video_reg(HEVC_CODEC, hint, 64, 64)
    body += b"".join(write(0, f, i == 0) for i, f in enumerate(hevc))
    save("core", "codec12%s" % ("-hint" if hint else ""), body)
og = hevc_frames(read("po-hevc-opengop.265"))
irap = [i for i, f in enumerate(og) if any(16 <= (n.lstrip(b"\0")[1] >> 1) & 0x3F <= 23 for n in nal_units(f))]
cut = og[irap[1]:irap[1] + 5]
offsets = [200, -100, -100, 100, 0]  # CRA shown third, its two RASL pictures before it
body = core_header(0, [(len(cut), 0)]) + video_reg(HEVC_CODEC, False, 64, 64)
body += b"".join(write(0, f, i == 0, offsets[i]) for i, f in enumerate(cut))
save("core", "codec12-rasl-reordered", body)

# Both kinds, user data, systems mode.
v, a = streams[0], streams[6][:3]
two = video_reg(0, False) + audio_reg(6, False)
ops = b"".join(write(0, f) for f in v) + b"".join(write(1, f) for f in a)
save("core", "video-audio", core_header(0, [(len(v), 0), (len(a), 0)]) + two + ops)
save("core", "systems", core_header(2, [(len(v), 0), (len(a), 0)]) + two + ops)
# Fragmented (flag 0x80): the entries' high flag bits give the rates.
save("core", "video-audio-fragmented", core_header(0x80, [(len(v), 0x78), (len(a), 0x58)]) + two + ops)
# ... finished as a normal MP4 (close flag 1).
fin = bytearray(core_header(0x80, [(len(v), 0x78), (len(a), 0x58)]))
fin[2 + 3 * 2 + 4] = 0x01
save("core", "video-audio-finalized", bytes(fin) + two + ops)
ud = bytes([2, 0, 1, 5]) + b"(c) x"
hdr = core_header(4, [(len(v), 1), (len(a), 0)])
vreg = reg(0, 0, True, 10000, 64, 48, 24, 0, 0, ud=b"trk")
save("core", "video-audio-userdata", hdr[:1] + bytes([5]) + b"movie" + hdr[1:] + vreg + audio_reg(6, False) + ud + ops)

# ---- fuzz_create_mp4 ----------------------------------------------------

def create(vsel, asel, w, h, fps1000, rate, video, audio):
    return (bytes([vsel, asel]) + struct.pack("<HHHHbh", w, h, fps1000 // 10, rate, 0, 200)
            + struct.pack("<I", len(video)) + video + audio)


aac = b"".join(adts_frames(read("a.aac"))[:6])
save("create_mp4", "h264-aac", create(1, 1, 64, 48, 10000, 8000, read("base.h264"), aac))
save("create_mp4", "h264main-alaw", create(1, 0x42, 64, 48, 10000, 8000, read("main.h264"), read("a.alaw")))
save("create_mp4", "mjpeg-ulaw", create(2, 2, 32, 24, 10000, 8000, read("v.mjpeg"), read("a.ulaw")))
save("create_mp4", "h264-only", create(1, 0, 64, 48, 10000, 0, read("base.h264"), b""))
save("create_mp4", "aac-only", create(0, 1, 0, 0, 0, 8000, b"", aac))
save("create_mp4", "mjpeg-only", create(2, 0, 32, 24, 25000, 0, read("v.mjpeg"), b""))
save("create_mp4", "h265-aac", create(0x43, 1, 64, 64, 10000, 8000, read("hevc.265"), aac))
save("create_mp4", "h265-only", create(0x43, 0, 64, 64, 10000, 0, read("po-hevc-opengop.265"), b""))

# ---- fuzz_decrypt -------------------------------------------------------

def header(password, offset=0x2A):
    p = password.ljust(32, b"\0")
    return bytes((b + offset) & 0xFF for b in p)


plain = read("plain.txt")
for t, name in ((0, "c128"), (1, "c256"), (2, "c64")):
    c = read(name)
    if c:
        save("decrypt", "file-" + name, bytes([t, 6]) + b"secret" + header(b"secret") + c)
    save("decrypt", "encrypt-%d" % t, bytes([(2 << 2) | t, 6]) + b"secret" + plain)
    save("decrypt", "offset-%d" % t, bytes([(2 << 2) | t | 0x10, 6]) + b"secret" + bytes([7]) + plain[:40])
save("decrypt", "wrong-password", bytes([1, 5]) + b"other" + header(b"secret") + read("c256"))
save("decrypt", "bad-type", bytes([3, 6]) + b"secret" + bytes([3]) + b"512" + plain[:16])

# ---- fuzz_probes --------------------------------------------------------

for n in nal_units(read("base.h264"))[:2]:
    body = n[4:] if n.startswith(b"\0\0\0\1") else n[3:]
    if body[0] & 0x1F == 7:
        save("probes", "sps-baseline", b"\0" + body)
for n in nal_units(read("main.h264"))[:2]:
    body = n[4:] if n.startswith(b"\0\0\0\1") else n[3:]
    if body[0] & 0x1F == 7:
        save("probes", "sps-main", b"\0" + body)
save("probes", "annexb-head", b"\1" + read("base.h264")[:600])
for n in nal_units(read("hevc.265"))[:3]:
    body = n[4:] if n.startswith(b"\0\0\0\1") else n[3:]
    save("probes", {32: "hevc-vps", 33: "hevc-sps", 34: "hevc-pps"}[(body[0] >> 1) & 0x3F], b"\0" + body)
save("probes", "adts", b"\0" + aac[:400])
save("probes", "jpeg-head", b"\0" + read("v.mjpeg")[:700])
save("probes", "framerate", b"\0" + b"30000/1001")
save("probes", "cmdline", b"\2" + b"\0".join([b"--video", b"a.h264", b"--fps=29.97", b"--audio-format", b"AAC_LC"]))
