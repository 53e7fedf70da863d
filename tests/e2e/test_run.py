"""The run subcommand end to end: the child's arguments and environment, how its end is
reported, program lookup, and signals passed on to it."""

import json
import os
import pty
import select
import signal
import subprocess
import time
import unittest

import harness

# A child that prints, as JSON on standard output, its argument vector exactly as it was
# passed (sys.orig_argv keeps argv[0]) and its environment exactly as it was passed.
DUMP = (
    "import json, sys\n"
    "env = open('/proc/self/environ', 'rb').read().split(b'\\0')[:-1]\n"
    "print(json.dumps({'argv': sys.orig_argv,"
    " 'env': [e.decode('utf-8', 'surrogateescape') for e in env]}))\n")

# A child that records each of the six signals it receives, one name per line in the file
# named by argv[1], after writing "ready" there; it ends after SIGTERM, or after a quiet
# moment once it has received SIGINT (so that a second, duplicated SIGINT would be seen).
# The handler only notes the signal and the main loop writes it: a write from the handler can
# land inside the write of "ready" (a reentrant call that ends the child), and signal.pause()
# sleeps through a signal that came after the loop last looked, so the loop polls instead.
RECORDER = (
    "import signal, sys, time\n"
    "log = open(sys.argv[1], 'a', buffering=1)\n"
    "got = []\n"
    "def handle(number, frame):\n"
    "    got.append(number)\n"
    "for s in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT, signal.SIGQUIT,\n"
    "          signal.SIGUSR1, signal.SIGUSR2):\n"
    "    signal.signal(s, handle)\n"
    "log.write('ready\\n')\n"
    "written = 0\n"
    "def write_got():\n"
    "    global written\n"
    "    for number in got[written:]:\n"
    "        log.write(signal.Signals(number).name + '\\n')\n"
    "        written += 1\n"
    "while signal.SIGTERM not in got:\n"
    "    write_got()\n"
    "    if signal.SIGINT in got and sys.argv[2] == 'stop-after-int':\n"
    "        time.sleep(0.5)\n"
    "        break\n"
    "    time.sleep(0.01)\n"
    "time.sleep(0.3)\n"
    "write_got()\n"
    "log.write('done\\n')\n")

# A child that prints, as JSON, the descriptors above 2 that it holds open.
OPEN_DESCRIPTORS = (
    "import json, os\n"
    "def held(fd):\n"
    "    try:\n"
    "        os.fstat(fd)\n"
    "        return True\n"
    "    except OSError:\n"
    "        return False\n"
    "print(json.dumps([fd for fd in range(3, 1024) if held(fd)]))\n")

WAIT_LIMIT = 20.0


class RunTest(harness.E2ETestCase):

    def run_dump(self, args, **env):
        result = self.envhatch(["run", *args, "--", "python3", "-c", DUMP], **env)
        self.assertEqual(result.returncode, 0, result.stderr)
        return json.loads(result.stdout), result.stderr

    def test_child_gets_exact_arguments_and_environment(self):
        vault = self.standin()
        vault.put_secret("app", {"api_key": "s3cr=t\nvalue", "HOME": "/from/secret",
                                 "PATH": "/secret/bin"})
        words = ["a b", "", "-x", "--long", "--", "$HOME", "*", "'q'"]
        result = self.envhatch(["run", "-p", "app", "--", "python3", "-c", DUMP, *words],
                               **vault.client_env())
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        child = json.loads(result.stdout)
        # The first word stays as given, not the path found; nothing is split or expanded.
        self.assertEqual(child["argv"], ["python3", "-c", DUMP, *words])
        # Our environment in its order, each name once (a secret replaces an inherited
        # variable), then the secrets. The program was still found through our own PATH.
        inherited = harness.make_env(self.home, **vault.client_env())
        expected = ["%s=%s" % (k, v) for k, v in inherited.items() if k not in ("HOME", "PATH")]
        expected += ["API_KEY=s3cr=t\nvalue", "HOME=/from/secret", "PATH=/secret/bin"]
        self.assertEqual(child["env"], expected)

    def test_ignore_if_fail_runs_without_secrets_when_loading_fails(self):
        # Nothing listens on port 1 of the loopback address: the load fails at once.
        env = {"VAULT_ADDR": "http://127.0.0.1:1", "VAULT_TOKEN": "t"}
        child, stderr = self.run_dump(["--ignore-if-fail", "-p", "app"], **env)
        self.assertEqual(stderr, b"skipped secret loading from hc-vault\n")
        self.assertEqual(child["env"], ["%s=%s" % item for item in
                                        harness.make_env(self.home, **env).items()])

        marker = os.path.join(self.tmp, "started")
        result = self.envhatch(["run", "-p", "app", "--", "touch", marker], **env)
        self.assertEqual(result.returncode, 1)
        self.assertNotIn(b"skipped", result.stderr)
        self.assertFalse(os.path.exists(marker))

    def test_how_the_child_ended_is_reported_after_its_output(self):
        vault = self.standin()
        vault.put_secret("app", {"KEY": "v"})
        # The child's own output comes first: it has ended before envhatch reports.
        cases = (
            ("exit 0", "echo out; echo err >&2; exit 0", 0, "", b"out\n", "err\n"),
            ("exit 3", "echo out; echo err >&2; exit 3", 1, "exit status 3", b"out\n", "err\n"),
            ("exit 255", "exit 255", 1, "exit status 255", b"", ""),
            ("killed by a signal", "echo err >&2; kill -TERM $$", 1, "signal: terminated", b"",
             "err\n"),
        )
        for what, script, status, text, stdout, child_stderr in cases:
            with self.subTest(what):
                result = self.envhatch(["run", "-p", "app", "--", "sh", "-c", script],
                                       **vault.client_env())
                if not text:
                    self.assertOutput(result, stdout, child_stderr, status)
                    continue
                self.assertErrorPath(result, text, stdout=stdout, before=child_stderr,
                                     status=status)

    def test_child_status_passed_on_with_nothing_of_our_own(self):
        vault = self.standin()
        vault.put_secret("app", {"KEY": "v"})
        # A shell reports a child ended by a signal as 128 + the signal's number.
        cases = (
            ("exit 0", "echo out; echo err >&2; exit 0", 0),
            ("exit 1", "echo out; echo err >&2; exit 1", 1),
            ("exit 3", "echo out; echo err >&2; exit 3", 3),
            ("exit 255", "echo out; echo err >&2; exit 255", 255),
            ("SIGTERM", "echo out; echo err >&2; kill -TERM $$", 128 + signal.SIGTERM),
            ("SIGKILL", "echo out; echo err >&2; kill -KILL $$", 128 + signal.SIGKILL),
        )
        for what, script, status in cases:
            with self.subTest(what):
                result = self.envhatch(["run", "-p", "app", "--", "sh", "-c", script],
                                       ENVHATCH_RUN_STATUS="child", **vault.client_env())
                self.assertOutput(result, b"out\n", "err\n", status)

    def test_child_status_keeps_our_own_failures(self):
        vault = self.standin()
        vault.put_secret("app", {"KEY": "v"})
        child = {"ENVHATCH_RUN_STATUS": "child"}
        result = self.envhatch(["run", "-p", "app", "--", "nope"], **child, **vault.client_env())
        self.assertErrorPath(result, 'exec: "nope": executable file not found in $PATH')
        result = self.envhatch(["run", "-p", "missing", "--", "true"], **child,
                               **vault.client_env())
        self.assertErrorPath(result, "failed to read secrets from path missing: secret not "
                                     "found: at kv/data/missing")

        vault.reset_log()
        marker = os.path.join(self.tmp, "started")
        for value in ("1", "Child", "exit"):
            with self.subTest(value):
                result = self.envhatch(["run", "-p", "app", "--ignore-if-fail", "--", "touch",
                                        marker], ENVHATCH_RUN_STATUS=value, **vault.client_env())
                self.assertErrorPath(result, 'unknown ENVHATCH_RUN_STATUS "%s": use child, or '
                                             'leave it unset' % value)
        self.assertFalse(os.path.exists(marker))
        self.assertEqual(vault.log(), [])

    def test_program_lookup(self):
        vault = self.standin()
        vault.put_secret("app", {"KEY": "v"})
        for directory in ("bin", "."):
            path = os.path.join(self.tmp, directory, "tool")
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write("#!/bin/sh\necho tool ran\n")
            os.chmod(path, 0o755)
        relative = "cannot run executable found relative to current directory"
        cases = (
            ("not found", "nope", {}, 'exec: "nope": executable file not found in $PATH'),
            ("missing path", "./nope", {}, 'exec: "./nope": no such file or directory'),
            ("relative PATH entry", "tool", {"PATH": "bin:/usr/bin:/bin"},
             'exec: "tool": ' + relative),
            ("empty PATH entry", "tool", {"PATH": ":/usr/bin:/bin"}, 'exec: "tool": ' + relative),
            ("empty name", "", {}, "exec: no command"),
            ("path from the current directory", "./tool", {}, None),
            ("absolute PATH entry", "tool", {"PATH": os.path.join(self.tmp, "bin")}, None),
        )
        for what, name, env, text in cases:
            with self.subTest(what):
                result = self.envhatch(["run", "-p", "app", "--", name],
                                       **vault.client_env(**env))
                if text is None:
                    self.assertEqual((result.returncode, result.stdout, result.stderr),
                                     (0, b"tool ran\n", b""))
                    continue
                self.assertErrorPath(result, text)

    def test_nul_in_a_secret_starts_nothing(self):
        vault = self.standin()
        vault.put_secret("app", {"BAD": "a\u0000b"})
        marker = os.path.join(self.tmp, "started")
        result = self.envhatch(["run", "-p", "app", "--", "touch", marker],
                               **vault.client_env())
        self.assertErrorPath(result, "exec: environment variable contains NUL")
        self.assertNotIn(b"BAD", result.stderr)
        self.assertFalse(os.path.exists(marker))


    def test_child_holds_only_the_standard_streams(self):
        # envhatch holds a descriptor that its own parent passed on without close-on-exec,
        # besides whatever it opened itself (the connection to the stand-in); none of them
        # reaches the child.
        vault = self.standin()
        vault.put_secret("app", {"KEY": "v"})
        read_end, write_end = os.pipe()
        self.addCleanup(os.close, read_end)
        self.addCleanup(os.close, write_end)
        env = harness.make_env(self.home, **vault.client_env())
        for argv, held in (([], [write_end]),
                           ([harness.envhatch_bin(), "run", "-p", "app", "--"], [])):
            with self.subTest(through_envhatch=bool(argv)):
                result = subprocess.run(argv + ["python3", "-c", OPEN_DESCRIPTORS], env=env,
                                        cwd=self.tmp, timeout=30, stdin=subprocess.DEVNULL,
                                        capture_output=True, pass_fds=(write_end,))
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(json.loads(result.stdout), held)

    def test_exit_status_reported_when_started_with_sigchld_ignored(self):
        # An ignored SIGCHLD is inherited through exec; with it the kernel reaps children at
        # once, and their exit status is lost unless envhatch sets it back to the default.
        def ignore_sigchld():
            signal.signal(signal.SIGCHLD, signal.SIG_IGN)

        vault = self.standin()
        vault.put_secret("app", {"KEY": "v"})
        for script, status, text in (("exit 3", 1, "exit status 3"), ("exit 0", 0, "")):
            with self.subTest(script):
                result = subprocess.run(
                    [harness.envhatch_bin(), "run", "-p", "app", "--", "sh", "-c", script],
                    env=harness.make_env(self.home, **vault.client_env()), cwd=self.tmp,
                    timeout=30, stdin=subprocess.DEVNULL, capture_output=True,
                    preexec_fn=ignore_sigchld)
                if text:
                    self.assertErrorPath(result, text, status=status)
                else:
                    self.assertOutput(result, b"", b"", status)


class SignalTest(harness.E2ETestCase):

    @staticmethod
    def read_log(log):
        if not os.path.exists(log):
            return ""
        with open(log) as f:
            return f.read()

    def wait_for_lines(self, log, count):
        deadline = time.monotonic() + WAIT_LIMIT
        while time.monotonic() < deadline:
            if os.path.exists(log):
                with open(log) as f:
                    lines = f.read().splitlines()
                if len(lines) >= count:
                    return lines
            time.sleep(0.01)
        self.fail("the child did not write %d lines to %s" % (count, log))

    def test_signals_sent_to_envhatch_reach_the_child_once(self):
        vault = self.standin()
        vault.put_secret("app", {"KEY": "v"})
        log = os.path.join(self.tmp, "signals")
        process = subprocess.Popen(
            [harness.envhatch_bin(), "run", "-p", "app", "--", "python3", "-c", RECORDER, log,
             "run-until-term"],
            env=harness.make_env(self.home, **vault.client_env()), cwd=self.tmp,
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(lambda: process.poll() is None and process.kill())
        self.wait_for_lines(log, 1)
        sent = [signal.SIGUSR1, signal.SIGHUP, signal.SIGUSR2, signal.SIGINT, signal.SIGQUIT,
                signal.SIGTERM]
        for number, s in enumerate(sent, start=2):
            process.send_signal(s)  # to envhatch's own process id only
            self.wait_for_lines(log, number)
        stdout, stderr = process.communicate(timeout=WAIT_LIMIT)
        # envhatch outlived its child: the child's last line was written before envhatch
        # ended, and envhatch reported the child's clean end rather than dying of SIGTERM.
        self.assertEqual(process.returncode, 0, stderr)
        with open(log) as f:
            self.assertEqual(f.read().splitlines(),
                             ["ready"] + [s.name for s in sent] + ["done"])

    def test_ctrl_c_at_a_terminal_reaches_the_child_once(self):
        vault = self.standin()
        vault.put_secret("app", {"KEY": "v"})
        log = os.path.join(self.tmp, "signals")
        argv = [harness.envhatch_bin(), "run", "-p", "app", "--", "python3", "-c", RECORDER, log,
                "stop-after-int"]
        env = harness.make_env(self.home, **vault.client_env())
        # envhatch leads a new session on a pseudo-terminal and is its foreground process
        # group, as when started from an interactive shell; the child joins that group.
        pid, master = pty.fork()
        if pid == 0:
            try:
                os.chdir(self.tmp)
                os.execve(argv[0], argv, env)
            finally:
                os._exit(127)
        self.addCleanup(os.close, master)
        output = bytearray()
        deadline = time.monotonic() + WAIT_LIMIT

        def read_terminal():
            if select.select([master], [], [], 0.01)[0]:
                try:
                    output.extend(os.read(master, 4096))
                except OSError:
                    pass

        while not self.read_log(log) and time.monotonic() < deadline:
            read_terminal()
        # envhatch is held stopped while the terminal's interrupt reaches the group, so the
        # child has handled its own copy before envhatch sees one; a copy passed on by
        # envhatch afterwards would then show as a second SIGINT instead of merging with the
        # first while still pending.
        os.kill(pid, signal.SIGSTOP)
        os.waitpid(pid, os.WUNTRACED)
        os.write(master, b"\x03")  # the terminal's interrupt character
        while "SIGINT" not in self.read_log(log) and time.monotonic() < deadline:
            read_terminal()
        os.kill(pid, signal.SIGCONT)
        status = None
        while status is None and time.monotonic() < deadline:
            read_terminal()
            ended, code = os.waitpid(pid, os.WNOHANG)
            if ended == pid:
                status = code
        if status is None:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            self.fail("envhatch did not end; terminal output: %r" % bytes(output))
        with open(log) as f:
            self.assertEqual(f.read().splitlines(), ["ready", "SIGINT", "done"])
        self.assertEqual(os.waitstatus_to_exitcode(status), 0, bytes(output))


if __name__ == "__main__":
    unittest.main()


# A child that leaves three orphans behind (each short background job's parent subshell
# ends at once), waits for them to end, then prints how many processes of the PID namespace
# are zombies.
ORPHANS = (
    "for i in 1 2 3; do (sleep 0.1 &); done\n"
    "sleep 1\n"
    "grep -l '^State:[[:space:]]*Z' /proc/[0-9]*/status 2>/dev/null | wc -l\n")

# A child that ends with status 7 on SIGTERM, after saying "ready"; with "inside" it sends
# SIGTERM to process 1 itself, as a process of the container would.
TERMINATED = (
    "trap 'echo terminated; exit 7' TERM\n"
    "echo ready\n"
    "[ \"$1\" = inside ] && kill -TERM 1\n"
    "while :; do sleep 0.05; done\n")


class FirstProcessTest(harness.E2ETestCase):
    """run as process 1 of a PID namespace, as a container's entry point."""

    UNSHARE = ["unshare", "--pid", "--fork", "--mount-proc"]

    def setUp(self):
        super().setUp()
        if os.geteuid() != 0:
            self.skipTest("needs root to make a PID namespace (unshare)")
        try:
            probe = subprocess.run([*self.UNSHARE, "true"], capture_output=True, timeout=10)
        except OSError as error:
            self.skipTest("cannot run unshare: %s" % error)
        if probe.returncode != 0:
            self.skipTest("unshare --pid --fork failed: %s" % probe.stderr.decode().strip())
        self.vault = self.standin()
        self.vault.put_secret("app", {"KEY": "v"})

    def start(self, *child):
        process = subprocess.Popen(
            [*self.UNSHARE, harness.envhatch_bin(), "run", "-p", "app", "--", *child],
            env=harness.make_env(self.home, **self.vault.client_env()), cwd=self.tmp,
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            # Unbuffered, so that reading the first line takes no more than that line: what a
            # buffer took beyond it would never reach communicate().
            bufsize=0)
        self.addCleanup(lambda: process.poll() is None and process.kill())
        return process

    def test_adopted_orphans_are_reaped(self):
        process = self.start("sh", "-c", ORPHANS)
        stdout, stderr = process.communicate(timeout=WAIT_LIMIT)
        self.assertEqual((process.returncode, stdout.strip()), (0, b"0"), stderr)

    def test_sigterm_reaches_the_child(self):
        for sender in ("outside", "inside"):
            with self.subTest(sender):
                process = self.start("sh", "-c", TERMINATED, "child", sender)
                self.assertEqual(process.stdout.readline(), b"ready\n")
                if sender == "outside":
                    # envhatch is unshare's only child; from outside it has another id.
                    deadline = time.monotonic() + WAIT_LIMIT
                    children = ""
                    while not children and time.monotonic() < deadline:
                        path = "/proc/%d/task/%d/children" % (process.pid, process.pid)
                        with open(path) as f:
                            children = f.read().split()
                    os.kill(int(children[0]), signal.SIGTERM)
                stdout, stderr = process.communicate(timeout=WAIT_LIMIT)
                # The child's own end, reported as for any child that fails.
                self.assertEqual((process.returncode, stdout), (1, b"terminated\n"), stderr)
                self.assertIn(b"exit status 7", stderr)
