"""What a hostile server cannot do to envhatch, and what envhatch keeps to itself: escaped and
bounded error texts, no compressed answers, deeply nested and memory-hungry answers, masked
addresses, a hidden --secret-id, and /proc entries other processes cannot read."""

import base64
import gzip
import json
import os
import re
import resource
import subprocess
import unittest

import harness

CANARY_TOKEN = "canary-token-41c0d8aa"
CANARY_SECRET_ID = "canary-secret-id-90b3f7e2"
CANARY_VALUE = "canary-value-5f2e6b19"
ROLE_ID = "hygiene-role"
READ = "/v1/kv/data/app"
READ_PREFIX = ("failed to read secrets from path app: "
               "error encountered while reading secret at kv/data/app: ")
NOBODY = 65534


def canary_seed():
    seed = json.loads(json.dumps(harness.DEFAULT_SEED))
    seed["tokens"].append(CANARY_TOKEN)
    seed["approle"].append({"role_id": ROLE_ID, "secret_id": CANARY_SECRET_ID,
                            "token": CANARY_TOKEN, "role_name": "app"})
    return seed


_asan = None


def built_with_asan():
    """Whether the binary under test carries AddressSanitizer (its runtime reserves terabytes
    of address space, so a limit on it cannot be applied)."""
    global _asan
    if _asan is None:
        with open(harness.envhatch_bin(), "rb") as f:
            _asan = b"__asan_init" in f.read()
    return _asan


def limit(kind, size):
    """A preexec_fn that sets the child's resource limit `kind` to size bytes."""
    return lambda: resource.setrlimit(kind, (size, size))


def nested(depth, open_text="[", close_text="]", inner="1"):
    """body_parts of a read answer whose secret K holds a value nested depth levels deep."""
    return [['{"data":{"data":{"K":', 1], [open_text, depth], [inner, 1], [close_text, depth],
            ['},"metadata":{"version":1}}}', 1]]


class HygieneCase(harness.E2ETestCase):

    def setUp(self):
        super().setUp()
        self.vault = self.devvault(canary_seed())
        self.vault.put_secret("app", {"KEY": CANARY_VALUE})

    def export(self, preexec_fn=None, timeout=60, **env):
        environment = harness.make_env(self.home, **self.vault.client_env(token=CANARY_TOKEN,
                                                                           **env))
        return subprocess.run([harness.envhatch_bin(), "export", "--path", "app"],
                              env=environment, cwd=self.tmp, timeout=timeout,
                              stdin=subprocess.DEVNULL, capture_output=True,
                              preexec_fn=preexec_fn)

    def assertNoCanary(self, output):
        for what, canary in (("token", CANARY_TOKEN), ("secret ID", CANARY_SECRET_ID),
                             ("secret value", CANARY_VALUE)):
            self.assertFalse(canary.encode() in output, what + " leaked")

    def assertFailsWith(self, result, text):
        self.assertNoCanary(result.stderr)
        super().assertFailsWith(result, text)

    def api_error(self, status, kind, text):
        return READ_PREFIX + ("Error making API request.\n\nURL: GET %s%s\nCode: %d. %s:\n\n%s"
                              % (self.vault.addr, READ, status, kind, text))


class ServerTexts(HygieneCase):

    def test_control_characters_from_the_server_are_escaped(self):
        cases = (
            ("title and clear screen", 400, '{"errors":["\\u001b]0;owned\\u0007\\u001b[2J"]}',
             "Errors", "* \\x1b]0;owned\\x07\\x1b[2J"),
            ("eight-bit CSI, DEL", 400, '{"errors":["\\u009b31mred\\u007f"]}',
             "Errors", "* \\u009b31mred\\x7f"),
            ("raw body", 502, "\x1b[31m<html>\r\x1b[1A</html>",
             "Raw Message", "\\x1b[31m<html>\\x0d\\x1b[1A</html>"),
        )
        for what, status, body, kind, shown in cases:
            with self.subTest(what):
                self.vault.script(READ, [{"status": status, "body": body}])
                result = self.export()
                self.assertFailsWith(result, self.api_error(status, kind, shown))
                for byte in (b"\x1b", b"\x07", b"\x7f", b"\r", "\u009b".encode()):
                    self.assertNotIn(byte, result.stderr)

    def test_huge_raw_error_body_is_cut_on_stderr(self):
        body = "<html>" + "y" * 5000000
        self.vault.script(READ, [{"status": 502, "body": body}])
        result = self.export()
        self.assertFailsWith(result, self.api_error(
            502, "Raw Message", body[:65536] + "\n... (%d more bytes not shown)"
            % (len(body) - 65536)))
        # Shown twice (after "Error:" and as the last word), 64 KiB each time.
        self.assertEqual(result.stderr.count(b"more bytes not shown"), 2)
        self.assertLess(len(result.stderr), 200 * 1024)

    def test_compressed_answers_are_neither_asked_for_nor_unpacked(self):
        # A few bytes of gzip can stand for gigabytes, so the body is taken as sent.
        packed = gzip.compress(b'{"data":{"data":{"KEY":"unpacked"}}}')
        self.vault.script(READ, [{"status": 200, "headers": {"Content-Encoding": "gzip"},
                                  "body_base64": base64.b64encode(packed).decode("ascii")}])
        result = self.envhatch(["export", "--path", "app", "--role-id", ROLE_ID,
                                "--secret-id", CANARY_SECRET_ID],
                               **self.vault.client_env(token=None))
        self.assertFailsWith(result, READ_PREFIX +
                             "invalid character '\\x1f' looking for beginning of value")
        log = self.vault.log()
        self.assertEqual([entry["path"] for entry in log], ["/v1/auth/approle/login", READ])
        for entry in log:
            self.assertNotIn("accept-encoding", entry["headers"])
            self.assertNotIn("te", entry["headers"])


class HeavyAnswers(HygieneCase):

    def test_deep_nesting_below_the_limit_is_read(self):
        depth = 9990
        expected = b"export K='" + b"[" * depth + b"1" + b"]" * depth + b"'\n"
        stacks = (("default stack", None),
                  ("1 MiB stack", limit(resource.RLIMIT_STACK, 1024 * 1024)))
        for what, preexec_fn in stacks:
            with self.subTest(what):
                self.vault.script(READ, [{"status": 200, "body_parts": nested(depth)}])
                result = self.export(preexec_fn=preexec_fn)
                self.assertEqual(result.returncode, 0, result.stderr.decode())
                self.assertTrue(result.stdout == expected, "value text differs")
                self.assertEqual(result.stderr, b"")

    def test_nesting_beyond_the_limit_is_an_error(self):
        shapes = (("arrays", "[", "]", "1"), ("objects", '{"a":', "}", "1"))
        for what, open_text, close_text, inner in shapes:
            with self.subTest(what):
                self.vault.script(READ, [{"status": 200, "body_parts": nested(
                    10001, open_text, close_text, inner)}])
                result = self.export(preexec_fn=limit(resource.RLIMIT_STACK, 1024 * 1024))
                self.assertFailsWith(result, READ_PREFIX + "exceeded max depth")

    def test_running_out_of_memory_is_an_error(self):
        if built_with_asan():
            self.skipTest("AddressSanitizer reserves more address space than the limit allows")
        # About 30 MB of empty arrays, each of which costs far more than three bytes once read.
        # With 60 MB the body itself does not fit; with 300 MB the values made from it do not.
        parts = [['{"data":{"data":{"k":[', 1], ["[],", 10000000], ['[]]}}}', 1]]
        for megabytes in (60, 300):
            with self.subTest(address_space_mb=megabytes):
                self.vault.script(READ, [{"status": 200, "body_parts": parts}])
                result = self.export(preexec_fn=limit(resource.RLIMIT_AS,
                                                      megabytes * 1024 * 1024))
                self.assertNoCanary(result.stderr)
                self.assertEqual(result.returncode, 1, result.stderr.decode())
                self.assertEqual(result.stdout, b"")
                # The error says what ran out.
                self.assertRegex(result.stderr.decode(),
                                 r"\n" + re.escape(READ_PREFIX) + r"[^\n]*memory[^\n]*\n\Z")


class KeptPrivate(HygieneCase):

    def test_address_credentials_are_masked(self):
        # Encoded, the slash belongs to the password and the request reaches the server.
        encoded = self.vault.addr.replace("http://", "http://alice:1234%2FS3cr3t@")
        self.vault.script(READ, [{"status": 403, "body": '{"errors":["denied"]}'}])
        result = self.envhatch(["export", "--path", "app"], VAULT_ADDR=encoded,
                               VAULT_TOKEN=CANARY_TOKEN)
        masked = self.vault.addr.replace("http://", "http://alice:xxxxx@")
        self.assertFailsWith(result, READ_PREFIX + (
            "Error making API request.\n\nURL: GET %s%s\nCode: 403. Errors:\n\n* denied"
            % (masked, READ)))
        self.assertNotIn(b"S3cr3t", result.stderr)
        self.assertNotIn(b"1234%2F", result.stderr)

    def test_address_with_a_slash_in_the_password_is_masked(self):
        # Unencoded, the address ends at the slash: host "alice", which only a name server
        # could resolve. A network namespace of its own keeps that query on the machine.
        if os.geteuid() != 0:
            self.skipTest("needs root for a private network namespace (unshare --net)")
        addr = "http://alice:1234/S3cr3t@127.0.0.1"
        env = harness.make_env(self.home, VAULT_ADDR=addr, VAULT_TOKEN=CANARY_TOKEN)
        result = subprocess.run(["unshare", "--net", harness.envhatch_bin(), "export",
                                 "--path", "app"], env=env, cwd=self.tmp, timeout=30,
                                stdin=subprocess.DEVNULL, capture_output=True)
        if result.returncode != 1 and b"unshare" in result.stderr:
            self.skipTest("unshare --net failed: %s" % result.stderr.decode().strip())
        self.assertNoCanary(result.stderr)
        self.assertEqual(result.returncode, 1, result.stderr.decode())
        self.assertNotIn(b"S3cr3t", result.stderr)
        self.assertNotIn(b"1234", result.stderr)
        self.assertRegex(result.stderr.decode(), r"\n" + re.escape(
            READ_PREFIX + 'Get "http://alice:xxxxx@127.0.0.1/v1/kv/data/app": ') + r"[^\n]+\n\Z")

    def test_secret_id_is_hidden_from_the_argument_list(self):
        show = "tr '\\0' '\\n' </proc/$PPID/cmdline"
        forms = (("separate word", ["--secret-id", CANARY_SECRET_ID], "--secret-id"),
                 ("with =", ["--secret-id=" + CANARY_SECRET_ID], "--secret-id="))
        for what, words, before in forms:
            with self.subTest(what):
                result = self.envhatch(["run", "--ignore-if-fail", "--role-id", ROLE_ID, *words,
                                        "-p", "app", "--", "sh", "-c", show],
                                       **self.vault.client_env(token=None))
                self.assertNoCanary(result.stdout)
                self.assertEqual(result.returncode, 0, result.stderr.decode())
                shown = result.stdout.decode().split("\n")
                self.assertIn("--role-id", shown)
                hidden = "*" * len(CANARY_SECRET_ID)
                if before == "--secret-id":
                    self.assertEqual(shown[shown.index("--secret-id") + 1], hidden)
                else:
                    self.assertIn("--secret-id=" + hidden, shown)
                # The login went out with the real value.
                self.assertIn(CANARY_SECRET_ID, self.vault.log()[-2]["body"])

    def test_envhatch_is_not_dumpable_but_its_child_is(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to run envhatch as another user (setpriv)")
        # As an ordinary user, /proc entries of a process that is not dumpable belong to
        # root: another process of the same user cannot read the token in its environment.
        os.chmod(self.tmp, 0o755)
        workdir = os.path.join(self.tmp, "nobody")
        os.mkdir(workdir)
        os.chown(workdir, NOBODY, NOBODY)
        script = ("stat -c %u /proc/$PPID/environ /proc/$$/environ; "
                  "cat /proc/$PPID/environ >/dev/null 2>&1 && echo readable || echo denied; "
                  "python3 -c 'import ctypes; print(ctypes.CDLL(None).prctl(3, 0, 0, 0, 0))'")
        env = harness.make_env(workdir, **self.vault.client_env(token=CANARY_TOKEN))
        result = subprocess.run(
            ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups",
             harness.envhatch_bin(), "run", "-p", "app", "--", "sh", "-c", script],
            env=env, cwd=workdir, timeout=30, stdin=subprocess.DEVNULL, capture_output=True)
        self.assertNoCanary(result.stderr)
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        self.assertEqual(result.stdout.decode(), "0\n%d\ndenied\n1\n" % NOBODY)


if __name__ == "__main__":
    unittest.main()
