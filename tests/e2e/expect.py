"""What envhatch must print and how it must end: the texts several e2e modules compare against,
and the checks made on a finished run (a subprocess.CompletedProcess with bytes stdout and
stderr).

    class ReadTest(harness.E2ETestCase):          # E2ETestCase mixes in expect.Checks
        canaries = (("token", "canary-token-1"),)  # checked before anything is compared
        ...
        self.assertFailsWith(result, expect.READ_PREFIX + "context deadline exceeded")

A failing check quotes stderr to help; a class that plants canaries names them in `canaries`,
and every check then first makes sure none of them was printed, so what it quotes never holds
one.
"""

# ---------------------------------------------------------------------------------------------
# Texts
# ---------------------------------------------------------------------------------------------

READ_PREFIX = ("failed to read secrets from path app: "
               "error encountered while reading secret at kv/data/app: ")
LOGIN_PREFIX = "failed to authenticate with AppRole: "
PATHS_REQUIRED = ("path(s) are required: provide them with --path flag, ENVHATCH_PATH "
                  "environment variable, or in .ovix.json config file")

GLOBAL_FLAGS = (
    "Global Flags:\n"
    "  -e, --engine string      Name of the KV secrets engine\n"
    "  -p, --path strings       Comma-separated paths to the KV secrets (required)\n"
    "  -r, --role string        Role to use when resolving ID token "
    "(required if VAULT_ID_TOKEN is set)\n"
    "      --role-id string     Role ID for AppRole authentication\n"
    "      --secret-id string   Secret ID for AppRole authentication\n")

EXPORT_USAGE = (
    "Usage:\n"
    "  envhatch export [flags]\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for export\n"
    "\n"
    + GLOBAL_FLAGS)


PROXY_PASSWORD = "PXPW-5c1e"
PROXY_PASSWORD_CANARIES = (("proxy password", "PXPW"),)


def refused_proxies(closed_port):
    """(what, proxy URL, cause) of proxies that envhatch refuses to use, each with
    PROXY_PASSWORD in it. Were one used, only loopback ports (closed_port among them) would
    be tried."""
    masked = "http://puser:xxxxx@127.0.0.1:%d" % closed_port
    at_after_host = ('"@" after the host; a "/", "?" or "#" in a password must be '
                     'percent-encoded')
    return [
        ("bad port, no scheme", "puser:%s@127.0.0.1:bad" % PROXY_PASSWORD,
         'invalid proxy address: parse "http://puser:xxxxx@127.0.0.1:bad": invalid port '
         '":bad" after host'),
        ("unknown scheme", "ftp://puser:%s@127.0.0.1:%d" % (PROXY_PASSWORD, closed_port),
         'invalid proxy address "ftp://puser:xxxxx@127.0.0.1:%d": unsupported proxy scheme '
         '"ftp"' % closed_port),
        ("port out of range", "http://puser:%s@127.0.0.1:65536" % PROXY_PASSWORD,
         'invalid proxy address "http://puser:xxxxx@127.0.0.1:65536": invalid port'),
        # The HTTP layer would drop this proxy and connect directly.
        ("line feed in the password", "http://puser:%s%%0A@127.0.0.1:%d"
         % (PROXY_PASSWORD, closed_port),
         'invalid proxy address "%s": control character in the user information' % masked),
        ("slash in the password", "http://localhost:%d/%s@127.0.0.1:%d"
         % (closed_port, PROXY_PASSWORD, closed_port),
         'invalid proxy address "http://localhost:xxxxx@127.0.0.1:%d": %s'
         % (closed_port, at_after_host)),
        ("question mark in the password", "http://localhost:%d?%s@127.0.0.1:%d"
         % (closed_port, PROXY_PASSWORD, closed_port),
         'invalid proxy address "http://localhost:xxxxx@127.0.0.1:%d": %s'
         % (closed_port, at_after_host)),
    ]


def error_path(text, usage):
    """All of stderr when a command fails: "Error: " and the text, the command's usage and an
    empty line, then the text again as the last word."""
    return f"Error: {text}\n{usage}\n{text}\n"


def api_error(method, url, code, *messages, raw=None, namespace=None):
    """The client's text for an error answer from the server: the messages of its "errors"
    list, or with raw the body as it is shown (a "Raw Message")."""
    text = "Error making API request.\n\n"
    if namespace is not None:
        text += "Namespace: %s\n" % namespace
    text += "URL: %s %s\nCode: %d. " % (method, url, code)
    if raw is not None:
        return text + "Raw Message:\n\n" + raw
    return text + "Errors:\n\n" + "".join("* " + message for message in messages)


# ---------------------------------------------------------------------------------------------
# Completion answers
# ---------------------------------------------------------------------------------------------

# The bits of the directive that ends an answer of the hidden completion command, by the name
# its note on stderr uses.
DIRECTIVES = {
    "Error": 1,
    "NoSpace": 2,
    "NoFileComp": 4,
    "FilterFileExt": 8,
    "FilterDirs": 16,
    "KeepOrder": 32,
}


def directive(*names):
    """The directive with the named bits set (none: the default, 0)."""
    return sum(DIRECTIVES[name] for name in set(names))


def completion_answer(candidates, *names):
    """What the hidden completion command prints on stdout: a line per candidate, then the
    directive made of the named bits."""
    return "".join(candidate + "\n" for candidate in candidates) + ":%d\n" % directive(*names)


def directive_note(*names):
    """The line on stderr that names the directive an answer ended with."""
    shown = [name for name in DIRECTIVES if name in names] or ["Default"]
    return "Completion ended with directive: %s\n" % ", ".join(shown)


# ---------------------------------------------------------------------------------------------
# Checks
# ---------------------------------------------------------------------------------------------

def _text(data):
    return data.decode("utf-8", "replace") if isinstance(data, bytes) else data


def _same_kind(got, want):
    """got (bytes) in the form of want: compared as text when want is text."""
    return _text(got) if isinstance(want, str) else got


class Checks:
    """Checks on a finished run, for a unittest.TestCase."""

    # (what, text) pairs that must never be printed; see the module comment.
    canaries = ()

    def assertNoCanary(self, *outputs):
        """No canary in any of outputs: runs (both streams) or the bytes of one stream. The
        message names what leaked, never the canary or the output."""
        for output in outputs:
            if isinstance(output, (bytes, str)):
                streams = (("output", output),)
            else:
                streams = (("stdout", output.stdout), ("stderr", output.stderr))
            for stream, data in streams:
                data = data.encode() if isinstance(data, str) else data
                for what, canary in self.canaries:
                    if canary.encode() in data:
                        self.fail("%s leaked into %s" % (what, stream))

    def assertOutput(self, result, stdout, stderr="", status=0, msg=None):
        """stdout, stderr and the exit status exactly (as text where the expectation is text)."""
        self.assertNoCanary(result)
        self.assertEqual(_same_kind(result.stdout, stdout), stdout, msg)
        self.assertEqual(_same_kind(result.stderr, stderr), stderr, msg)
        self.assertEqual(result.returncode, status, msg)

    def assertFailsWith(self, result, text):
        """Exit status 1, nothing on stdout, and the program's last word on stderr is exactly
        text."""
        self._assertFailed(result)
        stderr = _text(result.stderr)
        self.assertTrue(stderr.endswith("\n" + text + "\n"),
                        "stderr does not end with %r:\n%s" % (text, stderr))

    def assertFailsMatching(self, result, pattern):
        """Exit status 1, nothing on stdout, and the program's last word on stderr is matched
        whole by the regular expression pattern (which spans no line ends unless it says so)."""
        self._assertFailed(result)
        self.assertRegex(_text(result.stderr), r"(?s)\A.*\n" + pattern + r"\n\Z")

    def assertErrorPath(self, result, text, *, stdout=b"", before="", status=1):
        """The error path of a command, its usage not compared: stderr is `before` (what came
        ahead of the error, e.g. a note), "Error: " and the text, ..., an empty line and the text
        again; stdout and the status exactly."""
        self.assertNoCanary(result)
        stderr = _text(result.stderr)
        self.assertEqual(result.returncode, status, stderr)
        self.assertEqual(_same_kind(result.stdout, stdout), stdout)
        self.assertTrue(stderr.startswith(before + "Error: " + text + "\n"), stderr)
        self.assertTrue(stderr.endswith("\n\n" + text + "\n"), stderr)

    def _assertFailed(self, result):
        self.assertNoCanary(result)
        self.assertEqual(result.returncode, 1, _text(result.stderr))
        self.assertEqual(result.stdout, b"")
