"""What a hostile server cannot do to envhatch, and what envhatch keeps to itself: escaped and
bounded error texts, no compressed answers, deeply nested and memory-hungry answers, masked
addresses, a hidden --secret-id, and /proc entries other processes cannot read."""

import base64
import gzip
import os
import re
import resource
import subprocess
import unittest

import harness
from expect import READ_PREFIX, api_error

CANARY_TOKEN = "canary-token-41c0d8aa"
CANARY_SECRET_ID = "canary-secret-id-90b3f7e2"
CANARY_VALUE = "canary-value-5f2e6b19"
ROLE_ID = "hygiene-role"
READ = "/v1/kv/data/app"
NOBODY = 65534


def limit(kind, size):
    """A preexec_fn that sets the child's resource limit `kind` to size bytes."""
    return lambda: resource.setrlimit(kind, (size, size))


def nested(depth, open_text="[", close_text="]", inner="1"):
    """body_parts of a read answer whose secret K holds a value nested depth levels deep."""
    return [['{"data":{"data":{"K":', 1], [open_text, depth], [inner, 1], [close_text, depth],
            ['},"metadata":{"version":1}}}', 1]]


class HygieneCase(harness.E2ETestCase):

    canaries = (("token", CANARY_TOKEN), ("secret ID", CANARY_SECRET_ID),
                ("secret value", CANARY_VALUE))

    def setUp(self):
        super().setUp()
        self.vault = self.standin(harness.canary_seed(CANARY_TOKEN, ROLE_ID, CANARY_SECRET_ID))
        self.vault.put_secret("app", {"KEY": CANARY_VALUE})

    def export(self, preexec_fn=None, timeout=60, **env):
        environment = harness.make_env(self.home, **self.vault.client_env(token=CANARY_TOKEN,
                                                                           **env))
        return subprocess.run([harness.envhatch_bin(), "export", "--path", "app"],
                              env=environment, cwd=self.tmp, timeout=timeout,
                              stdin=subprocess.DEVNULL, capture_output=True,
                              preexec_fn=preexec_fn)

    def read_error(self, status, *messages, raw=None):
        """The error text of an error answer to the read."""
        return READ_PREFIX + api_error("GET", self.vault.addr + READ, status, *messages, raw=raw)


class ServerTexts(HygieneCase):

    def test_control_characters_from_the_server_are_escaped(self):
        cases = (
            ("title and clear screen", 400, '{"errors":["\\u001b]0;owned\\u0007\\u001b[2J"]}',
             ["\\x1b]0;owned\\x07\\x1b[2J"], None),
            ("eight-bit CSI, DEL", 400, '{"errors":["\\u009b31mred\\u007f"]}',
             ["\\u009b31mred\\x7f"], None),
            ("raw body", 502, "\x1b[31m<html>\r\x1b[1A</html>",
             [], "\\x1b[31m<html>\\x0d\\x1b[1A</html>"),
        )
        # What is shown: the messages of an "errors" list, or the raw body.
        for what, status, body, messages, raw in cases:
            with self.subTest(what):
                self.vault.script(READ, [{"status": status, "body": body}])
                result = self.export()
                self.assertFailsWith(result, self.read_error(status, *messages, raw=raw))
                for byte in (b"\x1b", b"\x07", b"\x7f", b"\r", "\u009b".encode()):
                    self.assertNotIn(byte, result.stderr)

    def test_eight_bit_controls_outside_utf8_are_escaped(self):
        # CSI (0x9b), OSC (0x9d) and ST (0x9c) as single bytes, which 8-bit terminals obey:
        # in a body that is not JSON, and in the namespace header of a 403. A character that
        # merely holds such a byte inside its UTF-8 form ("\u201c") is shown as it is.
        raw = b"\x9b2J\x9d0;owned\x9c \xe2\x80\x9cquoted\xe2\x80\x9d"
        shown = "\\x9b2J\\x9d0;owned\\x9c \u201cquoted\u201d"
        cases = (
            ("raw body", {"status": 500, "body_base64": base64.b64encode(raw).decode()},
             api_error("GET", self.vault.addr + READ, 500, raw=shown)),
            ("namespace header",
             {"status": 403, "headers": {"X-Vault-Namespace": "ns\x9b2J/"},
              "body": '{"errors":["permission denied"]}'},
             api_error("GET", self.vault.addr + READ, 403, "permission denied",
                       namespace="ns\\x9b2J/")),
        )
        for what, answer, text in cases:
            with self.subTest(what):
                self.vault.script(READ, [answer])
                result = self.export()
                self.assertFailsWith(result, READ_PREFIX + text)
                # Valid UTF-8 throughout, and no C1 control in it.
                self.assertFalse(re.search("[\x80-\x9f]", result.stderr.decode("utf-8")))

    def test_huge_raw_error_body_is_cut_on_stderr(self):
        body = "<html>" + "y" * 5000000
        self.vault.script(READ, [{"status": 502, "body": body}])
        result = self.export()
        self.assertFailsWith(result, self.read_error(
            502, raw=body[:65536] + "\n... (%d more bytes not shown)" % (len(body) - 65536)))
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
        if harness.built_with_asan():
            self.skipTest("AddressSanitizer reserves more address space than the limit allows")
        # About 30 MB of empty arrays, each of which costs far more than three bytes once read.
        # With 60 MB the body itself does not fit; with 300 MB the values made from it do not.
        parts = [['{"data":{"data":{"k":[', 1], ["[],", 10000000], ['[]]}}}', 1]]
        for megabytes in (60, 300):
            with self.subTest(address_space_mb=megabytes):
                self.vault.script(READ, [{"status": 200, "body_parts": parts}])
                result = self.export(preexec_fn=limit(resource.RLIMIT_AS,
                                                      megabytes * 1024 * 1024))
                # The error says what ran out.
                self.assertFailsMatching(result, re.escape(READ_PREFIX) + r"[^\n]*memory[^\n]*")


class KeptPrivate(HygieneCase):

    def test_address_credentials_are_masked(self):
        # Encoded, the slash belongs to the password and the request reaches the server.
        encoded = self.vault.addr.replace("http://", "http://alice:1234%2FS3cr3t@")
        self.vault.script(READ, [{"status": 403, "body": '{"errors":["denied"]}'}])
        result = self.envhatch(["export", "--path", "app"], VAULT_ADDR=encoded,
                               VAULT_TOKEN=CANARY_TOKEN)
        masked = self.vault.addr.replace("http://", "http://alice:xxxxx@")
        self.assertFailsWith(result, READ_PREFIX + api_error("GET", masked + READ, 403, "denied"))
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
        self.assertFailsMatching(result, re.escape(
            READ_PREFIX + 'Get "http://alice:xxxxx@127.0.0.1/v1/kv/data/app": ') + r"[^\n]+")
        self.assertNotIn(b"S3cr3t", result.stderr)
        self.assertNotIn(b"1234", result.stderr)

    def test_secret_id_is_hidden_from_the_argument_list(self):
        show = "tr '\\0' '\\n' </proc/$PPID/cmdline"
        forms = (("separate word", [], ["--secret-id", CANARY_SECRET_ID], "--secret-id"),
                 ("with =", [], ["--secret-id=" + CANARY_SECRET_ID], "--secret-id="))
        # An option that takes "--" as its value does not end the options.
        forms += tuple(("after %s --" % option, [option, "--"],
                        ["--secret-id", CANARY_SECRET_ID], "--secret-id")
                       for option in ("-p", "--path", "-e", "--role"))
        forms += (("after --role-id --", ["--role-id", "--"],
                   ["--secret-id=" + CANARY_SECRET_ID], "--secret-id="),)
        for what, first, words, before in forms:
            with self.subTest(what):
                result = self.envhatch(["run", "--ignore-if-fail", *first, "--role-id", ROLE_ID,
                                        *words, "-p", "app", "--", "sh", "-c", show],
                                       **self.vault.client_env(token=None))
                self.assertNoCanary(result)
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

    def test_answers_and_replaced_values_are_wiped_once_read(self):
        # run's program reads envhatch's memory while envhatch waits for it: by then the
        # answer has been read and merged. The JSON reader's copy of a small answer ends each
        # decoded string with a NUL byte; so does a value that a later pair replaced, which
        # held its own copy. The HTTP answer itself (quoted, no NUL) is not looked for here.
        if os.geteuid() != 0:
            self.skipTest("needs root to read the memory of a process that is not dumpable")
        if harness.built_with_asan():
            self.skipTest("the sanitizer's shadow memory makes terabytes of mappings to read")
        replaced = "replaced-" + CANARY_VALUE + "-0123456789abcdef0123456789"
        # Upper-cased, both name KEY; the later one in the answer, "key", is kept.
        self.vault.put_secret("app", {"KEY": replaced, "key": CANARY_VALUE})
        # The tail only: an allocator writes its own words over the start of a freed block.
        wanted = [replaced[-30:].encode() + b"\0", b':"' + CANARY_VALUE.encode() + b"\0"]
        scan = (
            "import os, re, sys\n"
            "pid = os.getppid()\n"
            "wanted = [bytes.fromhex(w) for w in sys.argv[1:]]\n"
            "found = set()\n"
            "with open('/proc/%d/maps' % pid) as maps, open('/proc/%d/mem' % pid, 'rb') as mem:\n"
            "    for line in maps:\n"
            "        fields = line.split()\n"
            "        if not fields[1].startswith('rw'):\n"
            "            continue\n"
            "        start, end = (int(x, 16) for x in fields[0].split('-'))\n"
            "        try:\n"
            "            mem.seek(start)\n"
            "            data = mem.read(end - start)\n"
            "        except OSError:\n"
            "            continue\n"
            "        found.update(w.hex() for w in wanted if w in data)\n"
            "print(' '.join(sorted(found)) or 'none')\n")
        result = self.envhatch(["run", "-p", "app", "--", "python3", "-c", scan,
                                *(w.hex() for w in wanted)],
                               **self.vault.client_env(token=CANARY_TOKEN))
        if b"PermissionError" in result.stderr:
            self.skipTest("cannot read envhatch's memory here: %s" % result.stderr.decode())
        self.assertEqual((result.returncode, result.stdout), (0, b"none\n"),
                         result.stderr.decode())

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
        self.assertOutput(result, "0\n%d\ndenied\n1\n" % NOBODY, "")


if __name__ == "__main__":
    unittest.main()
