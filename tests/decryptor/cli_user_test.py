#!/usr/bin/env python3
"""varnel-decrypt as a user meets it: --help, --offset, an existing output
(-y, -n, the question on a terminal), the "readlen::" trace only with -v
(on standard error), the
password asked for without echo on a terminal, a password with a NUL byte.
Files are made with `openssl enc`.

usage: cli_user_test.py VARNEL_DECRYPT WORKDIR
"""
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cli"))
import ptyrun  # noqa: E402

TOOL, WORK = os.path.abspath(sys.argv[1]), sys.argv[2]
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)


def encrypt(name, password, plain, offset=0x2A, cipher="aes-256-cbc"):
    header = bytes((b + offset) & 255 for b in password.ljust(32, b"\0"))
    body = subprocess.run(["openssl", "enc", "-" + cipher, "-md", "md5", "-nosalt", "-pass", "stdin"],
                          input=password + b"\n" + plain, capture_output=True, check=True).stdout
    # `-pass stdin` takes the first line; the rest of stdin is the plaintext.
    with open(name, "wb") as f:
        f.write(header + body)


def run(*args, stdin=b""):
    return subprocess.run([TOOL, *args], input=stdin, capture_output=True, cwd=WORK, timeout=60)


def read(name):
    with open(os.path.join(WORK, name), "rb") as f:
        return f.read()


shutil.rmtree(WORK, ignore_errors=True)
os.makedirs(WORK)
os.chdir(WORK)
plain = os.urandom(3 * 1048576 + 12345)  # four passes of the library's loop
pw = b"open sesame"
encrypt("a.enc", pw, plain)
encrypt("off16.enc", pw, plain, offset=16)
encrypt("short.enc", b"ab", plain)

# --help: what it does, the file format, the types, the exit codes, every option.
r = run("--help")
text = r.stdout.decode()
check(r.returncode == 0 and r.stderr == b"", f"--help exits 0 quietly ({r.returncode}, {r.stderr!r})")
for words in ("Varnel file", "32-byte password header", "0x2A", "first zero byte", "openssl enc", "AES-128-CBC",
              "AES-256-CBC", "RC2-64-CBC", "Exit status", "  0 ", "  1 ", "  2 ", "--type", "--password-file",
              "--offset", "-y, --overwrite", "-n, --no-overwrite", "-v, --verbose", "-h, --help", "NUL"):
    check(words in text, f"--help mentions {words!r}")

# The trace stays out of sight unless -v asks for it.
r = run("a.enc", "quiet.out", "--type", "256", stdin=pw + b"\n")
check(r.returncode == 0 and r.stdout == b"" and r.stderr == b"" and read("quiet.out") == plain,
      f"default: decrypted, nothing printed ({r.returncode}, {r.stdout[:80]!r}, {r.stderr!r})")
r = run("-v", "a.enc", "trace.out", "--type", "256", stdin=pw + b"\n")
last = (len(plain) // 16 + 1) * 16 - 3 * 1048576  # the padded ciphertext's last pass
check(r.returncode == 0 and r.stdout == b"" and
      r.stderr == b"readlen:: 1048576 " * 3 + b"readlen:: %d readlen:: 0 \n" % last,
      f"-v: the trace on standard error, one entry per pass ({r.stdout[:80]!r}, {r.stderr!r})")

# --offset
r = run("off16.enc", "off-default.out", "--type", "256", stdin=pw + b"\n")
check(r.returncode == 1 and b"wrong password" in r.stderr, f"offset 16 file, default offset: wrong password ({r.stderr!r})")
for value in ("16", "0x10"):
    r = run("off16.enc", f"off{value}.out", "--type", "256", "--offset", value, stdin=pw + b"\n")
    check(r.returncode == 0 and read(f"off{value}.out") == plain, f"--offset {value} decrypts ({r.returncode}, {r.stderr!r})")
for value in ("256", "-1", "x", ""):
    r = run("off16.enc", "bad-offset.out", "--type", "256", "--offset", value, stdin=pw + b"\n")
    check(r.returncode == 2 and b"--offset" in r.stderr and not os.path.exists("bad-offset.out"),
          f"--offset {value!r} refused ({r.returncode}, {r.stderr!r})")

# An existing output.
with open("old.out", "wb") as f:
    f.write(b"keep me")
r = run("a.enc", "old.out", "--type", "256", stdin=pw + b"\n")
check(r.returncode == 2 and b"already exists" in r.stderr and b"-y" in r.stderr and read("old.out") == b"keep me",
      f"existing output from a pipe: refused naming -y ({r.returncode}, {r.stderr!r})")
r = run("-n", "a.enc", "old.out", "--type", "256", stdin=pw + b"\n")
check(r.returncode == 2 and read("old.out") == b"keep me", f"-n: refused ({r.returncode}, {r.stderr!r})")
r = run("-y", "a.enc", "old.out", "--type", "256", stdin=pw + b"\n")
check(r.returncode == 0 and read("old.out") == plain, f"-y replaces ({r.returncode}, {r.stderr!r})")

# On a terminal: the question, then the password without echo.
for answer, code in ((b"n\n", 2), (b"y\n", 0)):
    with open("asked.out", "wb") as f:
        f.write(b"keep me")
    t = ptyrun.run([TOOL, "a.enc", "asked.out", "--type", "256"], cwd=WORK,
                   answers=[(b"[y/N] ", answer), (b"Password: ", pw + b"\n")])
    check(t.returncode == code and "File 'asked.out' already exists. Overwrite? [y/N]" in t.screen,
          f"terminal, answer {answer!r}: exit {code} ({t.returncode}, {t.screen!r})")
    check((read("asked.out") == b"keep me") == (code == 2), f"answer {answer!r}: output {'kept' if code else 'replaced'}")
t = ptyrun.run([TOOL, "a.enc", "tty.out", "--type", "256"], cwd=WORK, answers=[(b"Password: ", pw + b"\n")])
check(t.returncode == 0 and "Password: " in t.screen and read("tty.out") == plain,
      f"terminal: prompt, decrypted ({t.returncode}, {t.screen!r})")
check(pw.decode() not in t.screen, f"terminal: the password is not echoed ({t.screen!r})")
check("readlen" not in t.screen, f"terminal: no trace running into the prompt ({t.screen!r})")
t = ptyrun.run([TOOL, "a.enc", "tty2.out", "--type", "256"], cwd=WORK, answers=[(b"Password: ", b"wrong\n")])
check(t.returncode == 1 and "wrong password" in t.screen, f"terminal, wrong password: exit 1 ({t.screen!r})")
# Echo is back on afterwards: a shell reading from the same terminal shows what is typed.
t = ptyrun.run(["sh", "-c", f'"{TOOL}" a.enc tty3.out --type 256; stty -a | tr " " "\\n" | grep -x -- "-\\?echo"'],
               cwd=WORK, answers=[(b"Password: ", pw + b"\n")])
check("\n-echo" not in t.screen.replace("\r", "") and "echo" in t.screen, f"echo restored ({t.screen!r})")

# A NUL byte in the password: refused, whatever the header holds (here "ab",
# which the password cut at its NUL would match).
for source in ("stdin", "file"):
    with open("nul.pw", "wb") as f:
        f.write(b"ab\0cd\n")
    args = ["--password-file", "nul.pw"] if source == "file" else []
    r = run("short.enc", f"nul-{source}.out", "--type", "256", *args, stdin=b"ab\0cd\n")
    check(r.returncode == 2 and b"NUL" in r.stderr and not os.path.exists(f"nul-{source}.out"),
          f"NUL in the password from {source}: refused, nothing written ({r.returncode}, {r.stderr!r})")
r = run("short.enc", "ab.out", "--type", "256", stdin=b"ab\n")
check(r.returncode == 0 and read("ab.out") == plain, "the password without the NUL still decrypts")

if failures:
    print(f"{len(failures)} check(s) failed")
    sys.exit(1)
print("varnel-decrypt user checks passed")
