"""envhatch under faults: a server that is down, fails, hangs, breaks off or sends garbage, a
bad certificate, a redirect loop, an oversized answer, a full disk and unreadable project
files. Every failure ends with status 1 and one error, leaves an existing .env exactly as it
was, and never shows a token, a secret ID or a secret value."""

import os
import re
import stat
import subprocess
import tempfile
import threading
import time
import unittest

import fixtures
import harness
from expect import LOGIN_PREFIX, READ_PREFIX

CANARY_TOKEN = "canary-token-6b1f0e93"
CANARY_SECRET_ID = "canary-secret-id-2d7ac45e"
CANARY_VALUE = "canary-value-9e84d1c7"
CANARIES = (("token", CANARY_TOKEN), ("secret ID", CANARY_SECRET_ID),
            ("secret value", CANARY_VALUE))
ROLE_ID = "fault-role"

READ = "/v1/kv/data/app"
LOGIN = "/v1/auth/approle/login"

ORIGINAL_ENV = b"KEEP=original\n# a failed run leaves this file alone\nNO_NEWLINE=at the end"
ANSWER_LIMIT = 32 * 1024 * 1024


def canary_seed():
    return harness.canary_seed(CANARY_TOKEN, ROLE_ID, CANARY_SECRET_ID)


def run_measured(args, env, cwd, timeout=60, preexec_fn=None):
    """Runs args like harness.run and also returns the child's peak resident size in bytes
    (from wait4, so only this child counts)."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        process = subprocess.Popen(args, env=env, cwd=cwd, stdin=subprocess.DEVNULL,
                                   stdout=out, stderr=err, preexec_fn=preexec_fn)
        reaped = {}
        waiter = threading.Thread(
            target=lambda: reaped.update(status=os.wait4(process.pid, 0)))
        waiter.start()
        waiter.join(timeout)
        if waiter.is_alive():
            process.kill()
            waiter.join(10)
            process.returncode = -9
            raise subprocess.TimeoutExpired(args, timeout)
        _, status, usage = reaped["status"]
        process.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0)
        err.seek(0)
        result = subprocess.CompletedProcess(args, process.returncode, out.read(), err.read())
    return result, usage.ru_maxrss * 1024


class FaultCase(harness.E2ETestCase):
    """A stand-in holding the canary secret, and a .env in the working directory that every
    failed run must leave as it is."""

    canaries = CANARIES

    def setUp(self):
        super().setUp()
        self.vault = self.standin(canary_seed())
        self.vault.put_secret("app", {"KEY": CANARY_VALUE})
        self.env_file = os.path.join(self.tmp, ".env")
        self.listing = None

    def reset_env_file(self):
        """Each run starts from the same .env, so one run that wrote it cannot hide another."""
        with open(self.env_file, "wb") as f:
            f.write(ORIGINAL_ENV)
        os.chmod(self.env_file, 0o640)
        self.listing = sorted(os.listdir(self.tmp))

    def write_env(self, login, vault=None, timeout=30, **env):
        """`envhatch env --path app` with the canary token, or with the canary secret ID
        through an AppRole login (login=True)."""
        self.reset_env_file()
        vault = vault or self.vault
        args = ["env", "--path", "app"]
        if login:
            args += ["--role-id", ROLE_ID, "--secret-id", CANARY_SECRET_ID]
            client = vault.client_env(token=None, **env)
        else:
            client = vault.client_env(token=CANARY_TOKEN, **env)
        return self.envhatch(args, timeout=timeout, **client)

    def assertEnvUntouched(self):
        with open(self.env_file, "rb") as f:
            self.assertTrue(f.read() == ORIGINAL_ENV, ".env changed")
        self.assertEqual(stat.S_IMODE(os.stat(self.env_file).st_mode), 0o640)
        self.assertEqual(sorted(os.listdir(self.tmp)), self.listing)

    def assertFault(self, result, pattern):
        """Status 1, nothing on stdout, no canary anywhere, .env as it was, and the last
        message on stderr matches pattern (a regular expression for the whole message)."""
        self.assertFailsMatching(result, pattern)
        self.assertEnvUntouched()


def login_or_read(login):
    """(method, path, error prefix) of the request a fault is put on: the AppRole login or the
    read of the secret."""
    if login:
        return "PUT", LOGIN, LOGIN_PREFIX
    return "GET", READ, READ_PREFIX


def url_of(vault, login, addr=None):
    method, path, _ = login_or_read(login)
    return '%s "%s%s"' % ("Put" if method == "PUT" else "Get", addr or vault.addr, path)


class ServerFaults(FaultCase):
    """Each fault once on the read (token given) and once on the AppRole login."""

    def test_server_down(self):
        port = fixtures.free_port()
        addr = "http://127.0.0.1:%d" % port
        for login in (False, True):
            with self.subTest(login=login):
                prefix = login_or_read(login)[2]
                result = self.write_env(login, VAULT_ADDR=addr)
                self.assertFault(result, re.escape(
                    prefix + url_of(None, login, addr) + ": Failed to connect to 127.0.0.1 port "
                    "%d after " % port) + r"\d+ ms: Couldn't connect to server")

    def test_5xx_storm_ends_after_the_retries_with_the_last_answer(self):
        for login in (False, True):
            with self.subTest(login=login):
                self.vault.reset_log()
                method, path, prefix = login_or_read(login)
                # A fourth answer is ready, so a fourth attempt would show as a fourth request.
                self.vault.script(path, [
                    {"status": 503, "body": '{"errors":["try %d"]}' % n}
                    for n in range(1, 5)], method=method)
                started = time.monotonic()
                result = self.write_env(login, VAULT_MAX_RETRIES="2")
                waited = time.monotonic() - started
                self.assertFault(result, re.escape(
                    prefix + "Error making API request.\n\nURL: %s %s%s\nCode: 503. Errors:\n\n"
                    % (method, self.vault.addr, path)) + r"\* try 3")
                self.assertEqual([e["path"] for e in self.vault.log()], [path] * 3)
                # Two waits of 1-1.5 s and 2-3 s lie between the three attempts.
                self.assertGreaterEqual(waited, 3.0)
                self.assertLess(waited, 20.0)

    def test_hanging_server_hits_the_time_limit(self):
        body = '{"data":{"data":{"KEY":"%s"}},"auth":{"client_token":"%s"}}' % (
            CANARY_VALUE, CANARY_TOKEN)
        stalls = (("before the answer", {"delay": 8}),
                  ("in the middle of the body", {"cut": len(body) // 2, "stall": 8}))
        for what, answer in stalls:
            for login in (False, True):
                with self.subTest(what, login=login):
                    method, path, prefix = login_or_read(login)
                    self.vault.script(path, [dict(answer, status=200, body=body)],
                                      method=method)
                    started = time.monotonic()
                    result = self.write_env(login, VAULT_CLIENT_TIMEOUT="2")
                    # Well before the server would have gone on.
                    self.assertLess(time.monotonic() - started, 7)
                    self.assertFault(result, re.escape(prefix + "context deadline exceeded"))

    def test_connection_ends_mid_answer(self):
        body = ('{"data":{"data":{"KEY":"%s"},"metadata":{"version":1}},"auth":'
                '{"client_token":"%s"}}' % (CANARY_VALUE, CANARY_TOKEN))
        cases = (
            ("closed before any answer", {"drop": True}, "Empty reply from server"),
            ("closed after half the body", {"cut": len(body) // 2},
             "transfer closed with %d bytes remaining to read" % (len(body) - len(body) // 2)),
        )
        for what, answer, text in cases:
            for login in (False, True):
                with self.subTest(what, login=login):
                    method, path, prefix = login_or_read(login)
                    self.vault.script(path, [dict(answer, status=200, body=body)],
                                      method=method)
                    result = self.write_env(login)
                    self.assertFault(result, re.escape(
                        prefix + url_of(self.vault, login) + ": " + text))

    def test_broken_json_with_status_200(self):
        cases = (
            ("truncated", '{"data":{"data":{"KEY":"%s"' % CANARY_VALUE,
             "unexpected end of JSON input"),
            ("truncated in a string", '{"auth":{"client_token":"%s' % CANARY_TOKEN,
             "unexpected end of JSON input"),
            ("bare word", '{"data":{"data":{"KEY":%s}}}' % CANARY_VALUE,
             "invalid character 'c' looking for beginning of value"),
            ("missing comma", '{"auth":{"client_token":"%s" "policies":[]}}' % CANARY_TOKEN,
             "invalid character '\"' after object key:value pair"),
            ("control character in a string", '{"data":{"data":{"KEY":"%s\x01"}}}'
             % CANARY_VALUE, "invalid character '\\x01' in string literal"),
        )
        for what, body, text in cases:
            for login in (False, True):
                with self.subTest(what, login=login):
                    method, path, prefix = login_or_read(login)
                    self.vault.script(path, [{"status": 200, "body": body}], method=method)
                    result = self.write_env(login)
                    self.assertFault(result, re.escape(prefix + text))

    def test_empty_answer_with_status_200(self):
        cases = ((False, "failed to read secrets from path app: secret not found: at kv/data/app"),
                 (True, LOGIN_PREFIX + "the login returned no answer"))
        for login, text in cases:
            with self.subTest(login=login):
                method, path, _ = login_or_read(login)
                self.vault.script(path, [{"status": 200, "body": ""}], method=method)
                self.assertFault(self.write_env(login), re.escape(text))

    def test_untrusted_certificate(self):
        vault = self.standin(canary_seed(), tls=True)
        vault.put_secret("app", {"KEY": CANARY_VALUE})
        for login in (False, True):
            with self.subTest(login=login):
                prefix = login_or_read(login)[2]
                result = self.write_env(login, vault=vault, VAULT_CACERT=None)
                self.assertFault(result, re.escape(
                    prefix + url_of(vault, login) + ": SSL certificate problem: "
                    "unable to get local issuer certificate"))
        self.assertEqual(vault.log(), [])

    def test_redirect_loop_is_followed_once(self):
        self.vault.set_mode(standby=self.vault.addr)
        for login in (False, True):
            with self.subTest(login=login):
                self.vault.reset_log()
                method, path, prefix = login_or_read(login)
                started = time.monotonic()
                result = self.write_env(login)
                self.assertLess(time.monotonic() - started, 10)
                # The second redirect counts as an answer without a body.
                text = (LOGIN_PREFIX + "the login returned no answer" if login else
                        "failed to read secrets from path app: secret not found: at kv/data/app")
                self.assertFault(result, re.escape(text))
                self.assertEqual([e["path"] for e in self.vault.log()], [path, path])

    def test_oversized_headers(self):
        # What the error names must be the headers, whichever layer stops reading them.
        cases = (("one long line", {"X-Filler": "h" * (1100 * 1024)}),
                 ("many lines", {"X-Filler-%d" % n: "h" * 1000 for n in range(1100)}))
        for what, headers in cases:
            with self.subTest(what):
                self.vault.script(READ, [{"status": 200, "headers": headers, "body":
                                          '{"data":{"data":{"KEY":"%s"}}}' % CANARY_VALUE}])
                result = self.write_env(False)
                self.assertFault(result, re.escape(READ_PREFIX + url_of(self.vault, False) + ": ")
                                 + r"[^\n]*(?i:header)[^\n]*")

    def test_answer_over_the_size_limit(self):
        # The secret's value starts the body; the rest is filler past the limit.
        head = '{"data":{"data":{"KEY":"%s' % CANARY_VALUE
        self.vault.script(READ, [{"status": 200, "body_parts": [
            [head, 1], ["x", ANSWER_LIMIT + 1024 * 1024 - len(head)], ['"}}}', 1]]}])
        self.reset_env_file()
        started = time.monotonic()
        result, peak = run_measured(
            [harness.envhatch_bin(), "env", "--path", "app"],
            harness.make_env(self.home, **self.vault.client_env(token=CANARY_TOKEN)),
            cwd=self.tmp)
        self.assertLess(time.monotonic() - started, 20)
        self.assertFault(result, re.escape(
            READ_PREFIX + url_of(self.vault, False)
            + ": answer larger than 32 MiB; not read further"))
        if not harness.built_with_asan():
            # What was read is held once, not copied over and over.
            self.assertLess(peak, 160 * 1024 * 1024, "peak resident size %d" % peak)

    def test_answer_at_the_size_limit(self):
        # The limit counts every byte of the body, the white space after the JSON too:
        # exactly the limit is read, one byte more is not.
        answer = '{"data":{"data":{"KEY":"at-the-limit"}}}'
        for extra in (0, 1):
            with self.subTest(size=ANSWER_LIMIT + extra):
                self.vault.script(READ, [{"status": 200, "body_parts": [
                    [answer, 1], [" ", ANSWER_LIMIT + extra - len(answer)]]}])
                result = self.write_env(False)
                if extra:
                    self.assertFault(result, re.escape(
                        READ_PREFIX + url_of(self.vault, False)
                        + ": answer larger than 32 MiB; not read further"))
                    continue
                self.assertEqual((result.returncode, result.stderr), (0, b""))
                with open(self.env_file, "rb") as f:
                    self.assertEqual(f.read(), b'KEY="at-the-limit"\n')


class LocalFaults(FaultCase):

    def test_unreadable_project_file(self):
        project = os.path.join(self.tmp, ".ovix.json")
        cases = (
            ("directory", lambda: os.mkdir(project), os.rmdir),
            # Opening a FIFO for reading waits for a writer unless told not to.
            ("FIFO", lambda: os.mkfifo(project), os.unlink),
        )
        for what, make, remove in cases:
            with self.subTest(what):
                make()
                started = time.monotonic()
                result = self.write_env(False, timeout=20)
                self.assertLess(time.monotonic() - started, 10)
                self.assertFault(result, re.escape(
                    "failed to read config file: %s is not a regular file" % project))
                self.assertEqual(self.vault.log(), [])
                remove(project)

    def test_full_disk_keeps_the_old_file(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to mount a small file system (unshare --mount)")
        probe = subprocess.run(["unshare", "--mount", "true"], stdin=subprocess.DEVNULL,
                               capture_output=True, timeout=30)
        if probe.returncode != 0:
            self.skipTest("unshare --mount failed: %s" % probe.stderr.decode().strip())
        self.vault.put_secret("app", {"KEY": CANARY_VALUE, "LARGE": "z" * 200 * 1024})
        cases = (
            # The new content (200 KiB) does not fit in 64 KiB.
            ("no room for the content", "size=64k", "write"),
            # Room enough, but no inode left for a file beside .env.
            ("no inode for a new file", "size=1m,nr_inodes=2", "create"),
        )
        for what, options, step in cases:
            with self.subTest(what):
                result, after, mode, listing = self.env_on_small_disk(options)
                self.assertFailsMatching(result, r"failed to %s \.env file: "
                                         r"[^\n]*no space left on device" % step)
                self.assertTrue(after == ORIGINAL_ENV, ".env changed")
                self.assertEqual(mode, 0o640)
                self.assertEqual(listing, b".env\n", "a temporary file was left behind")

    def env_on_small_disk(self, options):
        """Runs `envhatch env` in a mount namespace of its own, in a directory on a tmpfs
        mounted with options that holds the old .env; returns the result, the bytes and mode
        of .env afterwards and the directory's listing."""
        small = tempfile.mkdtemp(dir=self.tmp)
        report = tempfile.mkdtemp(dir=self.tmp)
        self.reset_env_file()
        script = (
            'set -e\n'
            'mount -t tmpfs -o "$OPTIONS" tmpfs "$SMALL"\n'
            'cp -p "$ENV_FILE" "$SMALL/.env"\n'
            'cd "$SMALL"\n'
            'set +e\n'
            '"$ENVHATCH" env --path app >"$REPORT/stdout" 2>"$REPORT/stderr"\n'
            'echo $? >"$REPORT/status"\n'
            'set -e\n'
            'cp -p "$SMALL/.env" "$REPORT/env-after"\n'
            'ls -A "$SMALL" >"$REPORT/listing"\n')
        env = harness.make_env(self.home, OPTIONS=options, SMALL=small, REPORT=report,
                               ENV_FILE=self.env_file, ENVHATCH=harness.envhatch_bin(),
                               **self.vault.client_env(token=CANARY_TOKEN))
        done = subprocess.run(["unshare", "--mount", "sh", "-c", script], env=env, cwd=self.tmp,
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr.decode())

        def read(name):
            with open(os.path.join(report, name), "rb") as f:
                return f.read()

        result = subprocess.CompletedProcess([], int(read("status")), read("stdout"),
                                             read("stderr"))
        mode = stat.S_IMODE(os.stat(os.path.join(report, "env-after")).st_mode)
        return result, read("env-after"), mode, read("listing")

if __name__ == "__main__":
    unittest.main()
