#!/usr/bin/env python3
"""Serves the hint tracks of hinted MP4 files over RTP and judges them with ffmpeg.

For each hint track a small RTP sender built here reads the hint samples out of
the file (boxes parsed by hand), builds every RTP packet from the hint samples'
constructors alone, and sends the packets over UDP to 127.0.0.1, paced by the
hint sample times (sped up uniformly). ffmpeg receives them with the track's own
SDP text, to which only the connection line and the port are added, as a
streaming server would. Its decode must equal the decode of the source stream
frame for frame (video) or sample for sample (audio), with no warning about
lost packets or reassembly. ffprobe must read every hinted file, in both
layouts, without a warning.

Every packet is built the way a streaming server builds it from the file alone:
its RTP timestamp is the hint sample's time in the hint track's own timescale
(which must be the tims clock) plus the packet's rtpo offset, if it carries
one; its relative_time only delays its sending. H.264 and MPEG-4 Visual
streams with B-frames (and HEVC: RFC 7798 single NAL unit, aggregation and
fragmentation packets, the SDP's sprop-vps/sps/pps) are muxed with the
composition offsets of an MP4 that ffmpeg writes itself, so the pictures' timestamps must be presentation times:
one frame time apart on the 90 kHz clock in display order, and the pictures
ffmpeg decodes from the RTP stream one frame apart too.
"""

import argparse
from fractions import Fraction
import hashlib
import os
import socket
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from mp4boxes import boxes, one, tree  # noqa: E402

SPEED = 4.0  # pacing: hint sample times divided by this
SSRC = 0x4F525658
# RTP timestamp of hint time 0. RFC 3550 has a sender start at a random value;
# ffmpeg also takes a timestamp of 0 for "none yet" and would re-base the
# stream on the next packet's.
TS_BASE = 0x5A17C3E1
RTP_MAX_PAYLOAD = 1460


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kw)


# ---- MP4 tracks ---------------------------------------------------------------

class Track:
    def __init__(self, data, trak):
        self.data = data
        tkhd_s = one(trak, "tkhd")[0]
        version = data[tkhd_s]
        self.track_id = struct.unpack_from(">I", data, tkhd_s + (20 if version == 1 else 12))[0]
        mdhd_s = one(trak, "mdia", "mdhd")[0]
        version = data[mdhd_s]
        self.timescale = struct.unpack_from(">I", data, mdhd_s + (20 if version == 1 else 12))[0]
        hdlr_s = one(trak, "mdia", "hdlr")[0]
        self.handler = data[hdlr_s + 8:hdlr_s + 12]
        stbl = one(trak, "mdia", "minf", "stbl")
        self.refs = []
        if "tref" in trak[2]:
            s, e, kids = one(trak, "tref")
            for kind, rs, re_ in boxes(data, s, e):
                if kind == "hint":
                    self.refs = list(struct.unpack_from(">%dI" % ((re_ - rs) // 4), data, rs))
        self.sdp = None
        if "udta" in trak[2] and "hnti" in one(trak, "udta")[2]:
            s, e, _ = one(trak, "udta", "hnti")
            for kind, ss, se in boxes(data, s, e):
                if kind == "sdp ":
                    self.sdp = data[ss:se].decode("ascii")
        self.tims = None
        s, e, _ = one(stbl, "stsd")
        for kind, es, ee in boxes(data, s + 8, e):
            if kind == "rtp ":
                for ck, cs, ce in boxes(data, es + 16, ee):
                    if ck == "tims":
                        self.tims = struct.unpack_from(">I", data, cs)[0]
        self._samples(stbl)

    def _samples(self, stbl):
        d = self.data
        s = one(stbl, "stsz")[0]
        size, count = struct.unpack_from(">II", d, s + 4)
        sizes = [size] * count if size else list(struct.unpack_from(">%dI" % count, d, s + 12))
        if "co64" in stbl[2]:
            s = one(stbl, "co64")[0]
            n = struct.unpack_from(">I", d, s + 4)[0]
            chunks = list(struct.unpack_from(">%dQ" % n, d, s + 8))
        else:
            s = one(stbl, "stco")[0]
            n = struct.unpack_from(">I", d, s + 4)[0]
            chunks = list(struct.unpack_from(">%dI" % n, d, s + 8))
        s = one(stbl, "stsc")[0]
        n = struct.unpack_from(">I", d, s + 4)[0]
        runs = [struct.unpack_from(">III", d, s + 8 + 12 * i) for i in range(n)]
        offsets = []
        for i, (first, per_chunk, _) in enumerate(runs):
            last = runs[i + 1][0] - 1 if i + 1 < len(runs) else len(chunks)
            for c in range(first, last + 1):
                at = chunks[c - 1]
                for _ in range(per_chunk):
                    if len(offsets) < count:
                        offsets.append(at)
                        at += sizes[len(offsets) - 1]
        s = one(stbl, "stts")[0]
        n = struct.unpack_from(">I", d, s + 4)[0]
        times, t = [], 0
        for i in range(n):
            c, delta = struct.unpack_from(">II", d, s + 8 + 8 * i)
            for _ in range(c):
                times.append(t)
                t += delta
        if not (len(offsets) == len(sizes) == len(times) == count):
            raise ValueError("sample tables of track %d disagree" % self.track_id)
        self.sizes, self.offsets, self.times = sizes, offsets, times

    def sample(self, number):
        i = number - 1
        return self.data[self.offsets[i]:self.offsets[i] + self.sizes[i]]


def read_tracks(path):
    with open(path, "rb") as f:
        data = f.read()
    top = tree(data, 0, len(data))
    return [Track(data, t) for t in top["moov"][0][2]["trak"]]


# ---- RTP packets from hint samples -------------------------------------------


def extra_information(hs, at):
    """(bytes taken, rtpo offset or None) of a packet's extra information:
    its length (itself included), then TLV boxes."""
    length = struct.unpack_from(">I", hs, at)[0]
    if length < 4:
        raise ValueError("extra information length %d" % length)
    rtpo, tlv = None, at + 4
    while tlv + 8 <= at + length:
        size, kind = struct.unpack_from(">I4s", hs, tlv)
        if size < 8 or tlv + size > at + length:
            raise ValueError("bad extra information TLV")
        if kind == b"rtpo":
            rtpo = struct.unpack_from(">i", hs, tlv + 8)[0]
        tlv += size
    return length, rtpo


def rtp_packets(hint, tracks):
    """(send time in seconds, RTP packet bytes) for every packet of the track,
    as a server computes them from the hint samples: RTP timestamp = hint
    sample time (hint track timescale) + rtpo; send time = sample time +
    relative_time."""
    if hint.timescale != hint.tims:
        raise ValueError("hint track timescale %d is not its tims %d" % (hint.timescale, hint.tims))
    by_id = {t.track_id: t for t in tracks}
    media = [by_id[i] for i in hint.refs]
    out = []
    for n in range(1, len(hint.sizes) + 1):
        hs = hint.sample(n)
        t = hint.times[n - 1]
        count = struct.unpack_from(">H", hs, 0)[0]
        at = 4
        for _ in range(count):
            rel, b0, b1, seq, _, flags, entries = struct.unpack_from(">iBBHBBH", hs, at)
            at += 12
            offset = 0
            if flags & 4:
                taken, rtpo = extra_information(hs, at)
                at += taken
                offset = rtpo or 0
            payload = bytearray()
            for _ in range(entries):
                c = hs[at:at + 16]
                at += 16
                if c[0] == 1:
                    payload += c[2:2 + c[1]]
                elif c[0] == 2:
                    ref, length, number, src_offset = struct.unpack_from(">bHII", c, 1)
                    src = hint.sample(number) if ref == -1 else media[ref].sample(number)
                    if src_offset + length > len(src):
                        raise ValueError("constructor past its sample")
                    payload += src[src_offset:src_offset + length]
                elif c[0] != 0:
                    raise ValueError("constructor type %d" % c[0])
            stamp = (TS_BASE + t + offset) & 0xFFFFFFFF
            header = struct.pack(">BBHII", 0x80 | (b0 & 0x30), b1, seq, stamp, SSRC)
            out.append(((t + rel) / hint.timescale, bytes(header + payload)))
    return out


def timestamp_problem(packets, step):
    """The access units' RTP timestamps, in presentation order, must lie one
    frame time (step, on the RTP clock) apart."""
    stamps = sorted({(struct.unpack_from(">I", p, 4)[0] - TS_BASE) & 0xFFFFFFFF for _, p in packets})
    steps = sorted({b - a for a, b in zip(stamps, stamps[1:])})
    if steps != [step]:
        return "RTP timestamps in presentation order step by %s, not %d: %s" % (steps, step, stamps[:12])
    return None


def rtcp_bye():
    # Compound packet: an empty receiver report, then BYE (receivers ignore
    # RTCP packets shorter than an RTP header).
    return struct.pack(">BBHI", 0x80, 201, 1, SSRC) + struct.pack(">BBHI", 0x81, 203, 1, SSRC)


def free_port_pair():
    for _ in range(50):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1] & ~1
        s.close()
        try:
            a = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            b = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            a.bind(("127.0.0.1", port))
            b.bind(("127.0.0.1", port + 1))
            a.close()
            b.close()
            return port
        except OSError:
            continue
    raise RuntimeError("no free UDP port pair")


def udp_bound(port):
    want = ":%04X" % port
    try:
        with open("/proc/net/udp") as f:
            return any(line.split()[1].endswith(want) for line in f.readlines()[1:])
    except OSError:
        return False


def receive(hint, tracks, work, name, out_args):
    port = free_port_pair()
    # The track's text unchanged behind a session-level connection line; only
    # the port of its m= line is filled in.
    if not hint.sdp.startswith("m="):
        raise ValueError("SDP text does not start with its m= line")
    kind, zero, rest = hint.sdp.split(" ", 2)
    if zero != "0":
        raise ValueError("m= line with port %r" % zero)
    text = "c=IN IP4 127.0.0.1\r\n%s %d %s" % (kind, port, rest)
    sdp_path = os.path.join(work, name + ".sdp")
    with open(sdp_path, "w", newline="") as f:
        f.write(text)
    out_path = os.path.join(work, name + ".received")
    log_path = os.path.join(work, name + ".log")
    packets = rtp_packets(hint, tracks)
    with open(log_path, "wb") as log:
        ff = subprocess.Popen(["ffmpeg", "-hide_banner", "-nostdin", "-y", "-loglevel", "warning",
                               "-protocol_whitelist", "file,udp,rtp", "-i", sdp_path] + out_args + [out_path],
                              stdout=subprocess.DEVNULL, stderr=log)
        try:
            deadline = time.monotonic() + 20
            while not (udp_bound(port) and udp_bound(port + 1)):
                if time.monotonic() > deadline or ff.poll() is not None:
                    raise RuntimeError("ffmpeg did not open its RTP ports")
                time.sleep(0.05)
            time.sleep(0.2)
            sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            start = time.monotonic()
            for when, pkt in packets:
                delay = start + when / SPEED - time.monotonic()
                if delay > 0:
                    time.sleep(delay)
                sock.sendto(pkt, ("127.0.0.1", port))
            time.sleep(0.3)
            sock.sendto(rtcp_bye(), ("127.0.0.1", port + 1))
            ff.wait(timeout=60)
        finally:
            if ff.poll() is None:
                ff.kill()
                ff.wait()
    with open(log_path, encoding="utf-8", errors="replace") as f:
        log = f.read()
    return ff.returncode, out_path, log, len(packets), max(len(p) - 12 for _, p in packets)


RECEIVE_ATTEMPTS = 3


def receive_and_judge(hint, tracks, work, name, out_args, expected, is_video, frame_steps=False):
    """Sends the track once; None when ffmpeg's decode equals the source's, else why not.
    frame_steps: the decoded pictures' pts (framemd5, frame times) must also
    step by exactly one from each to the next."""
    rc, got, log, npackets, largest = receive(hint, tracks, work, name, out_args)
    print("%s: %d hint samples, %d RTP packets, largest payload %d, tims %d" %
          (name, len(hint.sizes), npackets, largest, hint.tims))
    if rc != 0:
        return "%s: ffmpeg exited with %d:\n%s" % (name, rc, log)
    if log.strip():
        return "%s: ffmpeg warned:\n%s" % (name, log)
    if is_video:
        a, b = framemd5_hashes(expected), framemd5_hashes(got)
        same = a == b
        detail = "%d source frames, %d received" % (len(a), len(b))
    else:
        a, b = open(expected, "rb").read(), open(got, "rb").read()
        same = a == b
        detail = "%d source bytes (%s), %d received (%s)" % (
            len(a), hashlib.md5(a).hexdigest(), len(b), hashlib.md5(b).hexdigest())
    print("  " + detail)
    if not same:
        return "%s: decode differs from the source: %s" % (name, detail)
    if frame_steps:
        pts = framemd5_pts(got)
        steps = sorted({b - a for a, b in zip(pts, pts[1:])})
        print("  pts steps between pictures: %s" % steps)
        if steps != [1]:
            return "%s: pts in display order are not one frame apart: %s" % (name, pts[:24])
    return None


def framemd5_hashes(path):
    with open(path) as f:
        return [line.rsplit(",", 1)[1].strip() for line in f if line.strip() and not line.startswith("#")]


def framemd5_pts(path):
    with open(path) as f:
        return [int(line.split(",")[2]) for line in f if line.strip() and not line.startswith("#")]


def decode_source(src, fmt, work, name, out_args):
    out = os.path.join(work, name + ".source")
    run(["ffmpeg", "-hide_banner", "-nostdin", "-y", "-loglevel", "error", "-f", fmt, "-i", src] + out_args + [out])
    return out


VIDEO_OUT = ["-map", "0:v", "-fps_mode", "passthrough", "-f", "framemd5"]
# ffmpeg takes no pts for the first access unit of an RTP stream and would
# otherwise start the output at the first known one, which with reordering
# belongs to a later picture.
RECEIVED_BFRAMES_OUT = ["-copyts"] + VIDEO_OUT
AUDIO_OUT = ["-map", "0:a", "-f", "s16le"]


def max_nal(path):
    d = open(path, "rb").read()
    starts = [i + 3 for i in range(len(d) - 3) if d[i] == 0 and d[i + 1] == 0 and d[i + 2] == 1]
    return max(b - a for a, b in zip(starts, starts[1:] + [len(d) + 3]))


def sequence_problem(packets, first):
    """Sequence numbers must run on without a gap from the stream's first
    number, and every access unit must end in a packet with the marker."""
    seqs = [struct.unpack_from(">H", p, 2)[0] for _, p in packets]
    if seqs[0] != first:
        return "first sequence number %d, not %d" % (seqs[0], first)
    for a, b in zip(seqs, seqs[1:]):
        if b != (a + 1) & 0xFFFF:
            return "sequence number %d after %d" % (b, a)
    for (t, p), nxt in zip(packets, packets[1:] + [(None, None)]):
        ends_unit = nxt[0] != t
        if ends_unit and not p[1] & 0x80:
            return "no marker on the last packet at %.3f s" % t
    return None


def max_adts(path):
    d, at, largest = open(path, "rb").read(), 0, 0
    while at + 7 <= len(d):
        length = ((d[at + 3] & 3) << 11) | (d[at + 4] << 3) | (d[at + 5] >> 5)
        largest = max(largest, length - 7)
        at += max(length, 7)
    return largest


def probe_warnings(path):
    """ffprobe's warnings, less the one it prints for every stream without a
    decoder: a hint track is such a stream in every file that has one."""
    probe = subprocess.run(["ffprobe", "-v", "warning", "-show_streams", "-show_format", path],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    hint_streams, index = set(), None
    for line in probe.stdout.splitlines():
        if line.startswith("index="):
            index = int(line[6:])
        elif line == "codec_tag_string=rtp " and index is not None:
            hint_streams.add(index)
    expected = {"Unsupported codec with id 0 for input stream %d" % i for i in hint_streams}
    unexpected = [l for l in probe.stderr.splitlines() if l.strip() and l.strip() not in expected]
    return probe.returncode, probe.stdout.count("[STREAM]"), len(hint_streams), unexpected


# Encoders of the streams with B-frames, and the filter that takes each one
# out of ffmpeg's MP4 into its elementary stream with the parameter sets.
BFRAME_ENCODERS = {
    "h264": (["-c:v", "libx264", "-preset", "veryfast", "-crf", "6", "-g", "25", "-bf", "3",
              "-x264-params", "b-pyramid=normal"], "h264_mp4toannexb"),
    "m4v": (["-c:v", "mpeg4", "-q:v", "2", "-g", "25", "-bf", "2"], "dump_extra=freq=keyframe"),
    # access unit delimiters and eight slices a picture: small units that go
    # into aggregation packets beside the large ones that are fragmented
    "hevc": (["-c:v", "libx265", "-preset", "veryfast", "-crf", "6", "-g", "25",
              "-x265-params", "bframes=3:b-pyramid=1:aud=1:slices=8:log-level=error"], "hevc_mp4toannexb"),
}


def bframe_source(work, kind):
    """A stream with B-frames as an elementary stream, and each frame's
    composition offset in ms in decode order, as ffmpeg's own MP4 muxer
    stores them."""
    encoder, bsf = BFRAME_ENCODERS[kind]
    mp4 = os.path.join(work, "src-bframes-%s.mp4" % kind)
    es = os.path.join(work, "src-bframes." + kind)
    run(["ffmpeg", "-hide_banner", "-nostdin", "-y", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25",
         "-t", "2"] + encoder + [mp4])
    run(["ffmpeg", "-hide_banner", "-nostdin", "-y", "-i", mp4, "-c:v", "copy", "-bsf:v", bsf, "-f", kind, es])

    def probe(entries):
        out = run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", entries,
                   "-of", "csv=p=0", mp4]).stdout.decode()
        return [l for l in out.split() if l]
    num, den = (int(x) for x in probe("stream=time_base")[0].split("/"))
    offsets = []
    for line in probe("packet=pts,dts"):
        pts, dts = (int(x) for x in line.split(",")[:2])
        ms = Fraction((pts - dts) * 1000 * num, den)
        if ms.denominator != 1:
            raise ValueError("composition offset %s ms is not whole" % ms)
        offsets.append(int(ms))
    return es, offsets


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mux", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--core-mux", help="orvex_core_mux: its hinted H.265 and AAC files are served too")
    args = ap.parse_args()
    work = args.work
    os.makedirs(work, exist_ok=True)
    src = {k: os.path.join(work, "src." + k) for k in ("h264", "m4v", "aac")}
    lavfi_v = ["-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-t", "2"]
    run(["ffmpeg", "-hide_banner", "-nostdin", "-y"] + lavfi_v +
        ["-c:v", "libx264", "-profile:v", "baseline", "-preset", "veryfast", "-crf", "12", "-g", "25",
         "-bf", "0", "-f", "h264", src["h264"]])
    run(["ffmpeg", "-hide_banner", "-nostdin", "-y"] + lavfi_v +
        ["-c:v", "mpeg4", "-q:v", "2", "-g", "25", "-bf", "0", "-f", "m4v", src["m4v"]])
    # Six channels of independent noise at a high bitrate give AAC frames
    # larger than one packet; 1024 samples at 32 kHz are exactly 32 ms.
    noise = "|".join("random(%d)*2-1" % i for i in range(6))
    run(["ffmpeg", "-hide_banner", "-nostdin", "-y", "-f", "lavfi", "-i", "aevalsrc=%s:s=32000" % noise,
         "-t", "2", "-c:a", "aac", "-b:a", "1200k", "-f", "adts", src["aac"]])
    failures = []
    if max_nal(src["h264"]) <= RTP_MAX_PAYLOAD:
        failures.append("test input: no H.264 NAL unit above %d bytes" % RTP_MAX_PAYLOAD)
    if max_adts(src["aac"]) <= RTP_MAX_PAYLOAD:
        failures.append("test input: no AAC frame above %d bytes" % RTP_MAX_PAYLOAD)

    files = {}
    for video in ("h264", "m4v"):
        for layout in ("media-first", "moov-first"):
            out = os.path.join(work, "%s-aac-%s.mp4" % (video, layout))
            run([args.mux, "--" + video, src[video], "--aac", src["aac"], "--fps", "25", "-o", out] +
                (["--moov-first"] if layout == "moov-first" else []))
            files[(video, layout)] = out
            rc, nstreams, nhints, warnings = probe_warnings(out)
            if rc != 0 or warnings or nstreams != 4 or nhints != 2:
                failures.append("ffprobe %s: rc %d, %d streams, %d hint streams: %s" %
                                (os.path.basename(out), rc, nstreams, nhints, "\n".join(warnings)))
            print("ffprobe %s: %d streams, %d of them hint tracks" % (os.path.basename(out), nstreams, nhints))

    for video, layout in sorted(files):
        tracks = read_tracks(files[(video, layout)])
        hints = [t for t in tracks if t.handler == b"hint"]
        if len(hints) != 2:
            failures.append("%s %s: %d hint tracks" % (video, layout, len(hints)))
            continue
        for hint in hints:
            media = {t.track_id: t for t in tracks}[hint.refs[0]]
            is_video = media.handler == b"vide"
            kind = video if is_video else "aac"
            name = "%s-%s-track%d" % (video, layout, hint.track_id)
            out_args = VIDEO_OUT if is_video else AUDIO_OUT
            fmt = {"h264": "h264", "m4v": "m4v", "aac": "aac"}[kind]
            # A server stamps packets on the tims clock; the SDP must announce the same clock.
            rtpmap = [l for l in hint.sdp.split("\r\n") if l.startswith("a=rtpmap:")]
            clock = int(rtpmap[0].split("/")[1]) if rtpmap else None
            if clock != hint.tims or clock != (90000 if is_video else 32000):
                failures.append("%s: rtpmap clock %s, tims %s" % (name, clock, hint.tims))
            expected = decode_source(src[kind], fmt, work, name, out_args)
            packets = rtp_packets(hint, tracks)
            problem = sequence_problem(packets, 0 if kind == "m4v" else 1)
            if is_video:
                problem = problem or timestamp_problem(packets, 90000 // 25)
            if problem:
                failures.append("%s: %s" % (name, problem))
            # UDP on a loaded machine may drop a datagram that ffmpeg did not
            # read in time; the packets themselves are the same every run, so
            # a clean second or third reception is as good a verdict.
            for attempt in range(1, RECEIVE_ATTEMPTS + 1):
                verdict = receive_and_judge(hint, tracks, work, name, out_args, expected, is_video)
                if verdict is None or attempt == RECEIVE_ATTEMPTS:
                    break
                print("  attempt %d: %s; sending again" % (attempt, verdict.splitlines()[0]))
            if verdict:
                failures.append(verdict)
    failures += bframe_cases(args.mux, work)
    if args.core_mux:
        failures += core_host_cases(args.core_mux, work)
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


def bframe_cases(mux, work):
    """Each B-frame stream with ffmpeg's offsets (all >= 0) and with the same
    offsets less the first frame's (the pictures shown before a reference
    picture get negative ones): all must reach ffmpeg's decoder in
    presentation order."""
    failures = []
    for kind in sorted(BFRAME_ENCODERS):
        es, offsets = bframe_source(work, kind)
        if not any(o != offsets[0] for o in offsets):
            failures.append("test input: the %s B-frame stream is not reordered" % kind)
            continue
        if kind in ("h264", "hevc") and max_nal(es) <= RTP_MAX_PAYLOAD:
            failures.append("test input: no B-frame stream NAL unit above %d bytes" % RTP_MAX_PAYLOAD)
        expected = decode_source(es, kind, work, "bframes-" + kind, VIDEO_OUT)
        for variant, shift in (("", 0), ("-negative", offsets[0])):
            name = "bframes-%s%s" % (kind, variant)
            off_path = os.path.join(work, name + ".offsets")
            with open(off_path, "w") as f:
                f.write("".join("%d\n" % (o - shift) for o in offsets))
            out = os.path.join(work, name + ".mp4")
            run([mux, "--" + kind, es, "--fps", "25", "--offsets", off_path, "-o", out])
            rc, nstreams, nhints, warnings = probe_warnings(out)
            if rc != 0 or warnings or nstreams != 2 or nhints != 1:
                failures.append("ffprobe %s: rc %d, %d streams, %d hint streams: %s" %
                                (os.path.basename(out), rc, nstreams, nhints, "\n".join(warnings)))
            tracks = read_tracks(out)
            hint = [t for t in tracks if t.handler == b"hint"][0]
            packets = rtp_packets(hint, tracks)
            problem = sequence_problem(packets, 0 if kind == "m4v" else 1) or timestamp_problem(packets, 90000 // 25)
            if problem:
                failures.append("%s: %s" % (name, problem))
            for attempt in range(1, RECEIVE_ATTEMPTS + 1):
                verdict = receive_and_judge(hint, tracks, work, name, RECEIVED_BFRAMES_OUT, expected, True,
                                            frame_steps=True)
                if verdict is None or attempt == RECEIVE_ATTEMPTS:
                    break
                print("  attempt %d: %s; sending again" % (attempt, verdict.splitlines()[0]))
            if verdict:
                failures.append(verdict)
    return failures


def core_host_cases(core_mux, work):
    """The example host's hinted H.265 (B-frames, reordered by its own
    picture-order reader) and AAC at 44.1 kHz, in both timings: ffmpeg
    decodes both from RTP as from the source. With exact timescales an AAC
    frame is 1024 ticks of the 44.1 kHz clock; with milliseconds it lasts
    23 or 24 ms, so the RTP times step by 1014 or 1015, or 1058 or 1059
    (and the receiver still decodes every sample)."""
    failures = []
    es, _ = bframe_source(work, "hevc")
    aac = os.path.join(work, "src-44100.aac")
    run(["ffmpeg", "-hide_banner", "-nostdin", "-y", "-f", "lavfi", "-i",
         "aevalsrc=sin(440*2*PI*t)|sin(660*2*PI*t):s=44100", "-t", "2", "-c:a", "aac", "-b:a", "96k",
         "-f", "adts", aac])
    expected = {"vide": decode_source(es, "hevc", work, "core-hevc", VIDEO_OUT),
                "soun": decode_source(aac, "aac", work, "core-aac", AUDIO_OUT)}
    for timing, audio_steps in (("exact", {1024}), ("ms", {1014, 1015, 1058, 1059})):
        out = os.path.join(work, "core-hevc-aac-%s.mp4" % timing)
        run([core_mux, "--h265", es, "--aac", aac, "--hint", "--interleave", "--timing", timing, "-o", out])
        tracks = read_tracks(out)
        for hint in (t for t in tracks if t.handler == b"hint"):
            media = {t.track_id: t for t in tracks}[hint.refs[0]]
            is_video = media.handler == b"vide"
            name = "core-%s-%s" % ("hevc" if is_video else "aac", timing)
            packets = rtp_packets(hint, tracks)
            problem = sequence_problem(packets, 1)
            if is_video:
                problem = problem or timestamp_problem(packets, 90000 // 25)
            else:
                stamps = sorted({(struct.unpack_from(">I", p, 4)[0] - TS_BASE) & 0xFFFFFFFF for _, p in packets})
                steps = sorted({b - a for a, b in zip(stamps, stamps[1:])})
                if not steps or not set(steps) <= audio_steps:
                    problem = problem or "AAC RTP times step by %s, not %s" % (steps, sorted(audio_steps))
            if problem:
                failures.append("%s: %s" % (name, problem))
            out_args = RECEIVED_BFRAMES_OUT if is_video else AUDIO_OUT
            for attempt in range(1, RECEIVE_ATTEMPTS + 1):
                verdict = receive_and_judge(hint, tracks, work, name, out_args, expected[media.handler.decode()],
                                            is_video, frame_steps=is_video)
                if verdict is None or attempt == RECEIVE_ATTEMPTS:
                    break
                print("  attempt %d: %s; sending again" % (attempt, verdict.splitlines()[0]))
            if verdict:
                failures.append(verdict)
    return failures


if __name__ == "__main__":
    sys.exit(main())
