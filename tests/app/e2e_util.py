"""What the Create_MP4 end-to-end scripts share: failures, commands, media
made with ffmpeg, the host program that calls the library, and the runner."""
import argparse
import os
import re
import subprocess

ARGS = None
FAILURES = []


def fail(msg):
    FAILURES.append(msg)
    print("FAIL: " + msg, flush=True)


def check(cond, msg):
    if not cond:
        fail(msg)
    return cond


def run(cmd, **kw):
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kw)


def media(name, ffmpeg_args):
    """Makes (once) a raw stream with ffmpeg into the media folder."""
    path = os.path.join(ARGS.work, "media", name)
    if os.path.exists(path):
        return path
    os.makedirs(os.path.dirname(path), exist_ok=True)
    tmp = path + ".tmp%d" % os.getpid()
    r = run(["ffmpeg", "-nostdin", "-v", "error", "-y"] + ffmpeg_args + [tmp])
    if r.returncode != 0:
        raise RuntimeError("ffmpeg failed for %s: %s" % (name, r.stderr.decode()))
    os.replace(tmp, path)
    return path


def create(calls):
    """Runs the host program with one or more 15-argument calls: results, stdout, stderr."""
    cmd = [ARGS.driver, ARGS.lib]
    for a in calls:
        cmd += [str(x) for x in a]
    r = run(cmd, timeout=300)
    out = r.stdout.decode(errors="replace")
    err = r.stderr.decode(errors="replace")
    results = [int(x) for x in re.findall(r"^RESULT (-?\d+)$", out, re.M)]
    # The host program itself must end cleanly (a sanitizer build reports leaks here).
    check(r.returncode == 0, "host program exited with %d:\n%s" % (r.returncode, err[-3000:]))
    return results, out, err


def needed_libraries():
    r = run(["readelf", "-d", ARGS.lib])
    return re.findall(r"\(NEEDED\).*\[(.+?)\]", r.stdout.decode())


def sanitized():
    return any(n.startswith(("libasan", "libubsan")) for n in needed_libraries())


def main(groups):
    """Parses --driver, --lib, --work, --group, runs the group; the exit code."""
    global ARGS
    p = argparse.ArgumentParser()
    p.add_argument("--driver", required=True)
    p.add_argument("--lib", required=True)
    p.add_argument("--work", required=True)
    p.add_argument("--group", required=True, choices=sorted(groups))
    ARGS = p.parse_args()
    os.makedirs(ARGS.work, exist_ok=True)
    groups[ARGS.group]()
    if FAILURES:
        print("%d failure(s)" % len(FAILURES))
        return 1
    print("ok")
    return 0
