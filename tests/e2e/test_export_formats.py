"""ENVHATCH_FORMAT end to end: every shape export prints, read back by what consumes it."""

import json
import os
import re
import stat
import subprocess
import unittest

import harness

# The hard values of every shape; NOT-SHELL and 1BAD are names a shell cannot take.
VALUES = {
    "APOSTROPHES": "it's 'quoted' \u2018curly\u2019 \u201alow\u201b ''",
    "BACKSLASHES": "C:\\path\\n \\ \\\\ end\\",
    "CARRIAGE_RETURN": "a\rb\r\n",
    "DELIMITER_LOOKALIKE": "ghadelimiter_0123456789abcdef0123456789abcdef\nEOF",
    "DOLLAR": "$HOME ${PATH} $(id) `id` $env:PATH",
    "DOUBLE_QUOTES": 'say "hi" \u201cthere\u201d',
    "EMPTY": "",
    "HEREDOC_LOOKALIKE": "X<<EOF\nY=1\nEOF",
    "JSON": '{"a": [1, "b"], "c": "\\u0041"}',
    "LINE_FEEDS": "-----BEGIN KEY-----\nMIIB\n\nabc=\n-----END KEY-----\n",
    "NUMBER": 1.50,
    "PERCENT": "100%0A%25",
    "UNICODE": "caf\u00e9 \u00df \u20ac \u65e5\u672c \U0001f600 \u2028",
}
# The values as text: a number keeps the text the server wrote.
TEXTS = {name: ("1.5" if name == "NUMBER" else value) for name, value in VALUES.items()}
OTHER_NAMES = {"NOT-SHELL": "x", "1BAD": "y"}

PYTHON_JSON = "import json, sys; print(json.dumps(json.loads(sys.stdin.buffer.read())))"
PYTHON_DOTENV = ("import json, sys, dotenv\n"
                 "print(json.dumps(dotenv.dotenv_values(sys.argv[1], interpolate=False)))\n")

# PowerShell takes each of these for a single quote; two in a row inside a single-quoted
# string stand for one of them (the language's own verbatim strings).
POWERSHELL_QUOTES = "'\u2018\u2019\u201a\u201b"


def read_powershell(text):
    """The variables that lines of `$env:NAME = '...'` set, as PowerShell reads them."""
    values = {}
    at = 0
    assignment = re.compile(r"\$env:([A-Za-z_][A-Za-z0-9_]*) = ([%s])" % POWERSHELL_QUOTES)
    while at < len(text):
        match = assignment.match(text, at)
        if not match:
            raise ValueError("not an assignment at %d: %r" % (at, text[at:at + 40]))
        at = match.end()
        value = []
        while True:
            c = text[at]
            if c in POWERSHELL_QUOTES:
                if at + 1 < len(text) and text[at + 1] in POWERSHELL_QUOTES:
                    value.append(text[at + 1])
                    at += 2
                    continue
                at += 1
                break
            value.append(c)
            at += 1
        if text[at] != "\n":
            raise ValueError("no line end after the value of " + match.group(1))
        at += 1
        values[match.group(1)] = "".join(value)
    return values


def read_github_env(text):
    """The variables of a GITHUB_ENV file, by GitHub's documented rules: lines end at a line
    feed; NAME=value, or NAME<<DELIMITER followed by the value's lines and a line that is
    exactly DELIMITER (the line feed before it is not part of the value)."""
    values = {}
    lines = text.split("\n")
    if lines[-1] != "":
        raise ValueError("the file does not end with a line feed")
    lines.pop()
    at = 0
    while at < len(lines):
        line = lines[at]
        at += 1
        if line == "":
            continue
        equals, heredoc = line.find("="), line.find("<<")
        if equals >= 0 and (heredoc < 0 or equals < heredoc):
            name, value = line.split("=", 1)
        elif heredoc > 0:
            name, delimiter = line.split("<<", 1)
            if delimiter == "":
                raise ValueError("empty delimiter for " + name)
            end = lines.index(delimiter, at)  # ValueError: matching delimiter not found
            value = "\n".join(lines[at:end])
            at = end + 1
        else:
            raise ValueError("invalid line %r" % line)
        values[name] = value
    return values


def read_masks(stdout):
    """The masks that a runner takes from the workflow commands on a step's output: lines end
    at \\r, \\n or \\r\\n, and a command's data decodes %0D, %0A and %25."""
    masks = []
    for line in re.split(r"\r\n|\r|\n", stdout):
        if line == "":
            continue
        if not line.startswith("::add-mask::"):
            raise ValueError("not a mask command: %r" % line)
        data = line[len("::add-mask::"):]
        masks.append(data.replace("%0D", "\r").replace("%0A", "\n").replace("%25", "%"))
    return masks


class ExportFormatsTest(harness.E2ETestCase):

    def setUp(self):
        super().setUp()
        self.vault = self.standin()
        self.vault.put_secret("app", {**VALUES, **OTHER_NAMES})

    def export(self, shape, *args, **env):
        return self.envhatch(["export", "-p", "app", *args], ENVHATCH_FORMAT=shape,
                             **self.vault.client_env(), **env)

    def read_with(self, command, data=None):
        result = subprocess.run(command, input=data, capture_output=True, timeout=30,
                                check=False, env={"PATH": "/usr/bin:/bin"})
        self.assertEqual(result.returncode, 0, result.stderr)
        return json.loads(result.stdout)

    def test_export_is_the_default_shape(self):
        default = self.envhatch(["export", "-p", "app"], **self.vault.client_env())
        self.assertEqual((default.returncode, default.stderr), (0, b""))
        for shape in ("", "export"):
            with self.subTest(shape=shape):
                self.assertOutput(self.export(shape), default.stdout)

    def test_json_is_one_line_that_json_loads_reads_back(self):
        result = self.export("json")
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        self.assertTrue(result.stdout.endswith(b"}\n"))
        self.assertEqual(result.stdout.count(b"\n"), 1)
        self.assertEqual(self.read_with(["/usr/bin/python3", "-c", PYTHON_JSON], result.stdout),
                         TEXTS)
        # Names in the order of the export lines.
        self.assertEqual(list(json.loads(result.stdout)), sorted(TEXTS))

    def test_dotenv_is_what_env_writes(self):
        result = self.export("dotenv")
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        written = self.envhatch(["env", "-p", "app"], **self.vault.client_env())
        self.assertEqual((written.returncode, written.stderr), (0, b""))
        env_file = os.path.join(self.tmp, ".env")
        with open(env_file, "rb") as f:
            self.assertEqual(result.stdout, f.read())
        # python-dotenv reads back what the .env form lets through (the table of the env tests
        # tells each rule): the trailing backslash escapes the closing quote, which takes that
        # line and the next, and the carriage return there, which it reads as a line break.
        expected = {name: value for name, value in {**TEXTS, **OTHER_NAMES}.items()
                    if name not in ("BACKSLASHES", "CARRIAGE_RETURN")}
        expected.update({"b": None, '\\n"': None})
        self.assertEqual(self.read_with(["/usr/bin/python3", "-c", PYTHON_DOTENV, env_file]),
                         expected)

    def test_powershell_single_quotes_read_back(self):
        result = self.export("powershell")
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        self.assertEqual(read_powershell(result.stdout.decode("utf-8")), TEXTS)
        self.assertTrue(result.stdout.startswith(b"$env:APOSTROPHES = 'it''s ''quoted'' "
                                                 b"\xe2\x80\x98\xe2\x80\x98curly"))

    def github_env(self, content=b"EARLIER=kept\n"):
        path = os.path.join(self.tmp, "github_env")
        with open(path, "wb") as f:
            f.write(content)
        return path

    def test_github_masks_then_appends_blocks_the_runner_reads_back(self):
        path = self.github_env()
        delimiters = set()
        for run in range(2):
            result = self.export("github", GITHUB_ENV=path)
            self.assertEqual((result.returncode, result.stderr), (0, b""))
            expected_masks = [line for value in TEXTS.values()
                              for line in re.split(r"\r\n|\r|\n", value) if line.strip()]
            self.assertEqual(read_masks(result.stdout.decode("utf-8")), expected_masks)
            with open(path, encoding="utf-8", newline="") as f:
                content = f.read()
            self.assertEqual(read_github_env(content), {"EARLIER": "kept", **TEXTS})
            delimiters.update(re.findall(r"^(?:%s)<<(.*)$" % "|".join(TEXTS), content, re.M))
        self.assertEqual(len(delimiters), 2, "one new delimiter per run")
        for delimiter in delimiters:
            self.assertRegex(delimiter, r"\Aghadelimiter_[0-9a-f]{32}\Z")

    def test_github_env_missing_or_unwritable_stops_before_anything(self):
        directory = os.path.join(self.tmp, "a-directory")
        os.mkdir(directory)
        cases = (
            ("unset", None, "GITHUB_ENV is not set: ENVHATCH_FORMAT=github adds the secrets to "
                            "the file it names"),
            # Windows refuses to open a directory for writing as access denied.
            ("a directory", directory, "failed to open the GITHUB_ENV file: open %s: %s"
             % (directory, "permission denied" if harness.WINE_PREFIX else "is a directory")),
        )
        for what, path, text in cases:
            with self.subTest(what):
                result = self.export("github", GITHUB_ENV=path)
                self.assertErrorPath(result, text)
        read_only = self.github_env()
        os.chmod(read_only, stat.S_IRUSR)
        if os.geteuid() != 0:
            result = self.export("github", GITHUB_ENV=read_only)
            self.assertErrorPath(result, "failed to open the GITHUB_ENV file: open %s: "
                                         "permission denied" % read_only)
            with open(read_only, "rb") as f:
                self.assertEqual(f.read(), b"EARLIER=kept\n")

    def test_unknown_shape_fails_before_loading(self):
        self.vault.reset_log()
        for shape in ("JSON", "yaml"):
            with self.subTest(shape):
                self.assertErrorPath(
                    self.export(shape),
                    'unknown ENVHATCH_FORMAT "%s": use export, json, dotenv, powershell or '
                    'github' % shape)
        self.assertEqual(self.vault.log(), [])

    def test_other_commands_ignore_the_shape(self):
        result = self.envhatch(["env", "-p", "app"], ENVHATCH_FORMAT="yaml",
                               **self.vault.client_env())
        self.assertOutput(result, b"")


if __name__ == "__main__":
    unittest.main()
