"""Runs a program on a pseudo-terminal as a user at a terminal would: answers
prompts when they appear and collects what the terminal shows."""
import os
import pty
import select
import subprocess
import time


class Result:
    def __init__(self, code, screen, stdout):
        self.returncode = code
        self.screen = screen  # everything written to the terminal (\r\n line ends)
        self.stdout = stdout  # stdout when it went to a pipe, else None


def run(args, answers=(), cwd=None, stdin_tty=True, stdout_tty=True, timeout=60, env=None):
    """answers: (prompt bytes, reply bytes) pairs, replied in order once each
    prompt has appeared on the terminal."""
    master, slave = pty.openpty()
    p = subprocess.Popen(args, cwd=cwd, env=env, close_fds=True,
                         stdin=slave if stdin_tty else subprocess.DEVNULL,
                         stdout=slave if stdout_tty else subprocess.PIPE, stderr=slave)
    os.close(slave)
    screen = b""
    seen = 0  # answers look at what came after the last prompt answered
    pending = list(answers)
    deadline = time.monotonic() + timeout
    while True:
        if pending and pending[0][0] in screen[seen:]:
            seen = screen.index(pending[0][0], seen) + len(pending[0][0])
            os.write(master, pending.pop(0)[1])
        if time.monotonic() > deadline:
            p.kill()
            break
        ready, _, _ = select.select([master], [], [], 0.2)
        if ready:
            try:
                data = os.read(master, 65536)
            except OSError:  # EIO: every holder of the terminal has closed it
                break
            if not data:
                break
            screen += data
    out = p.stdout.read() if p.stdout else None
    code = p.wait()
    os.close(master)
    return Result(code, screen.decode("utf-8", "replace"), out.decode("utf-8", "replace") if out is not None else None)
