#!/usr/bin/env python3
"""Varnel's output as `cp`, `openssl enc` and the kernel would have it:
the shared table of replacement cases through the class, the C export and
varnel-decrypt, as root and as nobody; then the plaintext to standard output,
signals during a run, and an output path swapped for a link to the input
while the decryption runs.

usage: replace_test.py VARNEL_DECRYPT REPLACE_RUNNER
"""
import os
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import replace_cases as rc  # noqa: E402

TOOL, RUNNER = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
PASSWORD = b"replace-test"


def encrypt(path, plain, password=PASSWORD):
    header = bytes((b + 0x2A) & 255 for b in password.ljust(32, b"\0"))
    body = subprocess.run(["openssl", "enc", "-aes-256-cbc", "-md", "md5", "-nosalt", "-pass", "stdin"],
                          input=password + b"\n" + plain, capture_output=True, check=True).stdout
    with open(path, "wb") as f:
        f.write(header + body)
    os.chmod(path, 0o644)
    return path


class Varnel:
    temp_glob = "*.varnel-*"
    new_mode = 0o600
    partial_kept = False
    small_fs_size = 1 << 20
    out_name = "out.bin"

    def __init__(self, caller):
        self.caller = caller
        self.name = "varnel " + caller
        self.plain = None

    def make_inputs(self, d):
        self.plain = os.urandom(100000)
        good = encrypt(os.path.join(d, "in.enc"), self.plain)
        bad = os.path.join(d, "truncated.enc")
        with open(good, "rb") as f, open(bad, "wb") as g:
            g.write(f.read()[:-5])
        os.chmod(bad, 0o644)
        return [good, bad]

    def big_inputs(self, d):
        self.big_plain = os.urandom(3 << 20)
        return [encrypt(os.path.join(d, "big.enc"), self.big_plain)]

    def run(self, user, out, how, inputs):
        src = inputs[0] if how == "ok" else inputs[1]
        self.expect = self.big_plain if len(inputs) == 1 else self.plain
        if self.caller == "cli":
            cmd = [TOOL, src, out, "--type", "256", "-y"]
            r = subprocess.run(rc.as_user(user, cmd), input=PASSWORD + b"\n", capture_output=True, timeout=60)
        else:
            cmd = [RUNNER, self.caller, src, out, "256", PASSWORD.decode()]
            r = subprocess.run(rc.as_user(user, cmd), capture_output=True, timeout=60)
        return r.returncode == 0, (r.stdout + r.stderr).decode(errors="replace")

    def holds_result(self, path):
        with open(path, "rb") as f:
            return f.read() == self.expect


def group_stdout(scratch):
    """The plaintext on the real standard output; the trace never in it."""
    d = rc.mkdir(os.path.join(scratch, "stdout"))
    plain = os.urandom(3 << 20)
    enc = encrypt(os.path.join(d, "in.enc"), plain)
    rows = [
        ("'-' into a pipe", ["-"], []),
        ("/dev/stdout into a pipe", ["/dev/stdout", "-y"], []),
        ("'-' with -v into a pipe", ["-", "-v"], []),
        ("/dev/stdout with -v into a pipe", ["/dev/stdout", "-y", "-v"], []),
    ]
    for name, args, _ in rows:
        r = subprocess.run([TOOL, enc] + args[:1] + ["--type", "256"] + args[1:], input=PASSWORD + b"\n",
                           capture_output=True, timeout=60)
        rc.check(r.returncode == 0 and r.stdout == plain, "stdout %s: exit %d, %d bytes\n%s" % (
            name, r.returncode, len(r.stdout), r.stderr[-500:]))
        traced = b"readlen::" in r.stderr
        rc.check(traced == ("-v" in args), "stdout %s: trace on standard error %s" % (name, traced))
        print("ok   stdout: " + name, flush=True)
    # A shell's redirection into a file, appended to and fresh.
    target = os.path.join(d, "redirected")
    for name, mode, head in (("/dev/stdout redirected into a file", "wb", b""),
                             ("/dev/stdout appended to a file", "ab", b"kept head\n")):
        with open(target, "wb") as f:
            f.write(head)
        with open(target, mode) as f:
            r = subprocess.run([TOOL, enc, "/dev/stdout", "--type", "256", "-y"], input=PASSWORD + b"\n",
                               stdout=f, stderr=subprocess.PIPE, timeout=60)
        with open(target, "rb") as f:
            got = f.read()
        rc.check(r.returncode == 0 and got == head + plain, "stdout %s: exit %d, %d bytes" % (
            name, r.returncode, len(got)))
        print("ok   stdout: " + name, flush=True)


def slow_input(path, data, gate):
    """A FIFO that gives the header and half of the ciphertext, then waits for
    the gate before the rest."""
    os.mkfifo(path)

    def feed():
        try:
            with open(path, "wb") as f:
                half = 32 + (len(data) - 32) // 2
                f.write(data[:half])
                f.flush()
                gate.wait(30)
                f.write(data[half:])
        except BrokenPipeError:  # the reader was stopped
            pass
    t = threading.Thread(target=feed)
    t.start()
    return t


def wait_for_temp(d, pattern="*.varnel-*", timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        found = rc.leftovers(Varnel("cli"), d)
        if found:
            return found
        time.sleep(0.005)
    return []


def group_signals(scratch):
    """SIGINT, SIGTERM and SIGHUP midway: temporary file removed, old output
    kept, the program ends by the signal (128 + N in a shell)."""
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        d = rc.mkdir(os.path.join(scratch, "signal-%d" % sig))
        plain = os.urandom(8 << 20)
        enc = os.path.join(d, "in.enc")
        encrypt(enc, plain)
        data = open(enc, "rb").read()
        os.unlink(enc)
        gate = threading.Event()
        t = slow_input(enc, data, gate)
        out = rc.old_file(os.path.join(d, "out.bin"), mode=0o640)
        before = rc.state(out)
        p = subprocess.Popen([TOOL, enc, out, "--type", "256", "-y"], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        p.stdin.write(PASSWORD + b"\n")
        p.stdin.close()
        temps = wait_for_temp(d)
        time.sleep(0.2)
        p.send_signal(sig)
        p.wait(30)
        gate.set()
        t.join(30)
        name = signal.Signals(sig).name
        rc.check(temps, "%s: the run was not caught midway" % name)
        rc.check(p.returncode == -sig, "%s: exit status %s, want death by the signal (%d in a shell)" % (
            name, p.returncode, 128 + sig))
        rc.check(rc.state(out) == before, "%s: the old output changed" % name)
        left = sorted(os.listdir(d))
        rc.check(left == ["in.enc", "out.bin"], "%s: the directory holds %s" % (name, left))
        print("ok   %s midway: %s" % (name, left), flush=True)


def group_swap(scratch):
    """The output path becomes a link to the input while the decryption runs:
    the result must not land on the input."""
    for caller in ("cli", "c"):
        d = rc.mkdir(os.path.join(scratch, "swap-" + caller))
        plain = os.urandom(4 << 20)
        enc = os.path.join(d, "in.enc")
        encrypt(enc, plain)
        data = open(enc, "rb").read()
        os.unlink(enc)
        # The input is read through a FIFO; its bytes also sit in a regular
        # file that the swapped link names.
        real = os.path.join(d, "real.enc")
        with open(real, "wb") as f:
            f.write(data)
        gate = threading.Event()
        t = slow_input(enc, data, gate)
        out = rc.old_file(os.path.join(d, "out.bin"))
        if caller == "cli":
            cmd = [TOOL, enc, out, "--type", "256", "-y"]
        else:
            cmd = [RUNNER, "c", enc, out, "256", PASSWORD.decode()]
        p = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        p.stdin.write(PASSWORD + b"\n")
        p.stdin.close()
        wait_for_temp(d)
        # What the run would now replace is a link to the FIFO it reads.
        os.unlink(out)
        os.symlink("in.enc", out)
        gate.set()
        p.wait(30)
        t.join(30)
        rc.check(p.returncode != 0, "swap (%s): exit %d" % (caller, p.returncode))
        rc.check(os.path.islink(out), "swap (%s): the link was replaced" % caller)
        rc.check(not rc.leftovers(Varnel(caller), d), "swap (%s): temporary file left" % caller)
        print("ok   swap (%s): refused" % caller, flush=True)


def main():
    scratch = rc.enter_namespace()
    for caller in ("class", "c", "cli"):
        rc.run_cases(Varnel(caller), rc.mkdir(os.path.join(scratch, caller)))
    group_stdout(scratch)
    group_signals(scratch)
    group_swap(scratch)
    if rc.FAILURES:
        print("%d failure(s)" % len(rc.FAILURES))
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
