"""The command on a pseudo-terminal, as a traveller at a keyboard runs it."""

import os
import select
import subprocess
import sys
import time


class Terminal:
    """The command run on a pseudo-terminal that is its controlling terminal,
    so that typing ^C reaches it as SIGINT, as from a keyboard. Its standard
    output and error both go to the terminal (where prompts go depends on
    click's version)."""

    def __init__(self, args, env):
        import fcntl
        import termios

        master, slave = os.openpty()

        def take_terminal():
            os.setsid()
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)

        self.master = master
        self.process = subprocess.Popen(
            [sys.executable, "-m", "skarvel"] + args,
            env=env,
            cwd=os.getcwd(),
            stdin=slave,
            stdout=slave,
            stderr=slave,
            preexec_fn=take_terminal,
        )
        os.close(slave)
        self.shown = b""

    def read_until(self, text, timeout=60):
        deadline = time.monotonic() + timeout
        while text.encode() not in self.shown:
            ready, _, _ = select.select([self.master], [], [], max(deadline - time.monotonic(), 0))
            if not ready:
                raise AssertionError("{!r} not shown; got {!r}".format(text, self.shown))
            try:
                self.shown += os.read(self.master, 65536)
            except OSError:  # the command ended and closed its side
                raise AssertionError("{!r} not shown; got {!r}".format(text, self.shown)) from None

    def type(self, text):
        os.write(self.master, text.encode())

    def answer(self, exchanges):
        """Wait for each prompt of (prompt, typed) pairs and type its line."""
        for prompt, typed in exchanges:
            self.read_until(prompt)
            self.type(typed + "\n")

    def finish(self, timeout=60):
        # Keep reading, or the command blocks once the terminal's buffer is full.
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            ready, _, _ = select.select([self.master], [], [], 0.1)
            if ready:
                try:
                    chunk = os.read(self.master, 65536)
                except OSError:
                    chunk = b""
                if not chunk:
                    break
                self.shown += chunk
            elif self.process.poll() is not None:
                break
        code = self.process.wait(timeout=max(deadline - time.monotonic(), 1))
        os.close(self.master)
        return code, self.shown.decode(errors="replace").replace("\r\n", "\n")
