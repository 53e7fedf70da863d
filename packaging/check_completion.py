"""Checks that a fresh interactive bash completes `envhatch ex<TAB>` to `envhatch export` from
the installed completion script, with nothing sourced by hand.

Debian's /etc/bash.bashrc leaves bash-completion off; the ~/.bashrc that every new user gets
(/etc/skel/.bashrc) turns it on. The shell runs with such a home directory, made afresh, in a
pseudo-terminal, and is typed at as a person would.
"""

import os
import pty
import select
import shutil
import signal
import sys
import tempfile
import time

DEADLINE_SECONDS = 30


def read_until(fd, wanted, deadline):
    """Reads the terminal until one of `wanted` shows; returns everything read."""
    seen = b""
    while not any(w in seen for w in wanted):
        left = deadline - time.monotonic()
        if left <= 0:
            break
        ready, _, _ = select.select([fd], [], [], left)
        if not ready:
            continue
        try:
            chunk = os.read(fd, 4096)
        except OSError:  # the shell has gone
            break
        if not chunk:
            break
        seen += chunk
    return seen


def main():
    home = tempfile.mkdtemp(prefix="envhatch-completion-")
    pid = -1
    try:
        shutil.copy("/etc/skel/.bashrc", os.path.join(home, ".bashrc"))
        env = {"PATH": "/usr/local/bin:/usr/bin:/bin", "HOME": home, "TERM": "dumb",
               "LANG": "C.UTF-8"}
        pid, fd = pty.fork()
        if pid == 0:
            os.chdir(home)
            os.execve("/bin/bash", ["bash", "-i"], env)
        deadline = time.monotonic() + DEADLINE_SECONDS
        read_until(fd, [b"$ ", b"# "], deadline)
        # Completes the word, then goes to the start of the line and prints each word of it in
        # brackets, so that the shell's output (not the echo of the typing) shows the result.
        os.write(fd, b"envhatch ex\t\x01printf '<%s>\\n' \r")
        seen = read_until(fd, [b"<export>", b"<ex>"], deadline)
        os.write(fd, b"exit\r")
        if b"<export>" in seen:
            print("check_completion: envhatch ex<TAB> completes to envhatch export")
            return 0
        print("check_completion: envhatch ex<TAB> did not complete; the terminal showed:")
        print(seen.decode(errors="replace"))
        return 1
    finally:
        if pid > 0:
            for _ in range(50):
                done, _ = os.waitpid(pid, os.WNOHANG)
                if done:
                    break
                time.sleep(0.1)
            else:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
