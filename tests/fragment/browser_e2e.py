"""Fragmented recordings in headless Chromium's Media Source.

An H.264 (B-frames, 29.97 fps) + AAC recording of orvex-mp4 --fragment is
appended to a SourceBuffer, init segment first, then fragment by fragment:
no error event, one buffered range from 0 to the file's duration, playback
reaches the end, and getVideoPlaybackQuality() counts every frame with none
dropped or corrupted. The same while the file is being written: the example
core host records (its writes held back by strace, so it takes seconds) while
the page polls the file and appends each fragment once it is complete. A
G.711 recording is offered too, and what Chromium says of it is recorded.

usage: browser_e2e.py ORVEX_MP4 ORVEX_CORE_MUX WORKDIR NODE_DIR
"""
import json
import os
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "interop"))
sys.path.insert(0, HERE)
import range_server  # noqa: E402
from fragment_e2e import check, FAILURES, ffmpeg, top_boxes, find, complete_fragments  # noqa: E402


def avc_codec(path):
    """The codecs parameter of the file's avc1 entry: avc1.PPCCLL."""
    data = open(path, "rb").read()
    at = data.find(b"avcC")
    return "avc1.%02x%02x%02x" % (data[at + 5], data[at + 6], data[at + 7])


def video_samples(path):
    return sum(len(t.get(1, [])) for _, t in complete_fragments(open(path, "rb").read()))


def movie_seconds(path):
    data = open(path, "rb").read()
    tops = top_boxes(data)
    mvex = find(data, tops[1][1], tops[1][2], "mvex")[0]
    mehd = find(data, mvex[1], mvex[2], "mehd")[0]
    return int.from_bytes(data[mehd[1] + 4:mehd[1] + 12], "big") / 600


def probe(node_dir, url, work, cases, tag):
    cases_path = os.path.join(work, f"cases-{tag}.json")
    out = os.path.join(work, f"outcome-{tag}.json")
    with open(cases_path, "w") as f:
        json.dump(cases, f)
    for script in (os.path.join(HERE, "mse_probe.mjs"), os.path.join(HERE, "..", "lib", "headless_chromium.mjs")):
        shutil.copy(script, node_dir)
    return subprocess.Popen(["node", os.path.join(node_dir, "mse_probe.mjs"), url, out, cases_path]), out


def judge_playback(r, name, frames, duration):
    check(not r.get("errors") and r.get("how") == "ended",
          f"{name}: plays to the end without an error ({r.get('how')}: {r.get('errors')} {r.get('logs')})")
    b = r.get("buffered", [])
    check(len(b) == 1 and b[0][0] < 0.001 and abs(b[0][1] - duration) < 0.05,
          f"{name}: one buffered range from 0 to the duration {duration:.3f} ({b})")
    check(r.get("total") == frames and r.get("dropped") == 0 and r.get("corrupted") == 0,
          f"{name}: every one of {frames} frames shown, none dropped or corrupted "
          f"(total {r.get('total')}, dropped {r.get('dropped')}, corrupted {r.get('corrupted')})")


def main():
    orvex, core_mux, work, node_dir = sys.argv[1:5]
    media = os.path.join(work, "web", "media")
    os.makedirs(media, exist_ok=True)
    shutil.copy(os.path.join(HERE, "mse.html"), os.path.join(work, "web"))
    ffmpeg("-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30000/1001", "-t", "6", "-c:v", "libx264",
           "-preset", "veryfast", "-bf", "2", "-g", "30", "-pix_fmt", "yuv420p", "-f", "h264", f"{work}/v.h264")
    ffmpeg("-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t", "6", "-c:a", "aac", "-b:a", "96k",
           "-f", "adts", f"{work}/a.aac")
    ffmpeg("-f", "lavfi", "-i", "sine=frequency=440:sample_rate=8000", "-t", "3", "-f", "mulaw", f"{work}/a.ulaw")
    rec = os.path.join(media, "rec.mp4")
    for args, out in (([orvex, "-y", "-q", "--video", f"{work}/v.h264", "--audio", f"{work}/a.aac"], rec),
                      ([orvex, "-y", "-q", "--audio", f"{work}/a.ulaw", "--audio-format", "ULAW",
                        "--sample-rate", "8000"], os.path.join(media, "ulaw.mp4"))):
        r = subprocess.run(args + ["--fragment", "1", "-o", out], capture_output=True, text=True)
        if not check(r.returncode == 0, f"orvex-mp4 --fragment 1 -o {os.path.basename(out)} ({r.stderr})"):
            return 1
    frames, duration = video_samples(rec), movie_seconds(rec)
    av = f'video/mp4; codecs="{avc_codec(rec)},mp4a.40.2"'

    server = range_server.serve(os.path.join(work, "web"))
    url = f"http://127.0.0.1:{server.server_address[1]}"
    try:
        p, out = probe(node_dir, url, work, [
            {"name": "whole", "src": "media/rec.mp4", "type": av, "mode": "whole"},
            {"name": "ulaw", "src": "media/ulaw.mp4", "type": 'audio/mp4; codecs="ulaw"', "mode": "whole"},
            {"name": "ulaw-as-aac", "src": "media/ulaw.mp4", "type": 'audio/mp4; codecs="mp4a.40.2"',
             "mode": "whole"}], "whole")
        p.wait(timeout=300)
        results = json.load(open(out))
        judge_playback(results["whole"], "finished file", frames, duration)
        for name in ("ulaw", "ulaw-as-aac"):
            r = results[name]
            # Chromium's Media Source takes no G.711: recorded, as users meet it.
            print(f"Chromium, G.711 as {name}: supported={r.get('supported')}, how={r.get('how')}, "
                  f"errors={r.get('errors')}, logs={r.get('logs')}")
            check(r.get("how") != "ended" or r.get("errors"), f"{name}: Chromium refuses G.711 ({r})")

        # While it is being written.
        live = os.path.join(media, "live.mp4")
        if os.path.exists(live):
            os.unlink(live)
        p, out = probe(node_dir, url, work, [{"name": "live", "src": "media/live.mp4", "type": av,
                                               "mode": "live", "startFile": live}], "live")
        mux = subprocess.run(["strace", "-f", "-q", "-o", "/dev/null", "-e", "trace=pwrite64", "-e",
                              "inject=pwrite64:delay_exit=8000", core_mux, "--h264", f"{work}/v.h264", "--aac",
                              f"{work}/a.aac", "--fps", "29.97", "--fragment", "1", "-o", live],
                             capture_output=True, text=True, timeout=300)
        written = time.time() * 1000
        check(mux.returncode == 0, f"example host --fragment 1 ({mux.stderr})")
        p.wait(timeout=300)
        r = json.load(open(out))["live"]
        early = sum(1 for t in r.get("appendTimes", []) if t < written)
        check(early >= 2, f"fragments appended while the file was written: {early} of {r.get('appended')}")
        print(f"live: {early} of {r.get('appended')} fragments appended before the recording ended")
        judge_playback(r, "file being written", video_samples(live), movie_seconds(live))
    finally:
        server.shutdown()
    if FAILURES:
        print(f"{len(FAILURES)} failures")
        return 1
    print("Chromium plays the fragmented recordings through Media Source")
    return 0


if __name__ == "__main__":
    sys.exit(main())
