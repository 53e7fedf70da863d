"""Export lines evaluated by real shells give back every value byte for byte."""

import shutil
import unittest

from harness import E2ETestCase, envhatch_bin, make_env, run

# Values that a naive quoting would change; every one must come back unchanged.
VALUES = {
    "SINGLE_QUOTE": "it's 'quoted'",
    "DOUBLE_QUOTE": 'say "hi"',
    "LINE_FEEDS": "-----BEGIN KEY-----\nMIIB\nabc=\n-----END KEY-----\n",
    "TAB": "a\tb",
    "CARRIAGE_RETURN": "line\r\n",
    "BACKSLASHES": "C:\\path\\n \\ \\\\ end\\",
    "DOLLAR": "$HOME ${PATH} $(id) $((1+1))",
    "BACK_QUOTES": "`id` ``",
    "NON_ASCII": "caf\u00e9 \u00df \u20ac \u65e5\u672c",
    "EMPTY": "",
    "QUOTES_ONLY": "'''",
    "GLOB": "* ? [a] ~",
}

SHELLS = [
    ["bash", "-c"],
    ["dash", "-c"],
    ["zsh", "-f", "-c"],
    ["busybox", "sh", "-c"],
]


class ExportEvaluatedByShells(E2ETestCase):
    def setUp(self):
        super().setUp()
        self.vault = self.standin()
        self.vault.put_secret("app/values", VALUES)
        # Names a shell cannot take are skipped without a word.
        self.vault.put_secret("app/bad-names", {"1ABC": "x", "A-B": "x", "A.B": "x",
                                                "": "x", "WITH SPACE": "x", "OK_NAME": "kept"})

    def test_every_value_comes_back_exactly(self):
        names = sorted(VALUES)
        # The shell evaluates the export lines, then prints each value NUL-terminated.
        script = 'eval "$("$ENVHATCH_BIN" export)" || exit 9\n' + "".join(
            'printf "%%s\\0" "$%s"\n' % name for name in names)
        for shell in SHELLS:
            if shutil.which(shell[0]) is None:
                continue
            with self.subTest(shell=shell[0]):
                env = make_env(self.home, ENVHATCH_BIN=envhatch_bin(),
                               ENVHATCH_PATH="app/values", **self.vault.client_env())
                result = run([*shell, script], env, cwd=self.tmp)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stderr, b"")
                got = result.stdout.split(b"\0")[:-1]
                self.assertEqual(dict(zip(names, [g.decode("utf-8") for g in got])), VALUES)

    def test_invalid_names_are_skipped(self):
        result = self.envhatch(["export", "--path", "app/bad-names"], **self.vault.client_env())
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, b"export OK_NAME='kept'\n")
        self.assertEqual(result.stderr, b"")


if __name__ == "__main__":
    unittest.main()
