"""The env subcommand end to end: the bytes of .env, its mode, and what a failure leaves."""

import json
import os
import resource
import signal
import stat
import subprocess
import unittest

import harness

# Values that test each escaping rule; the names sort in this order, as the lines do.
SECRETS = {
    "A_QUOTES": 'say "hi" "',
    "B_LINES": "one\ntwo\n",
    "C_CR_TAB": "a\rb\tc",
    "D_BACKSLASHES": "C:\\dir\\n\\",
    "E_EMPTY": "",
    "F_SHELL": "$HOME ${HOME} 'single' #hash",
}

QUOTED = (
    b'A_QUOTES="say \\"hi\\" \\""\n'
    b'B_LINES="one\\ntwo\\n"\n'
    b'C_CR_TAB="a\rb\tc"\n'
    b'D_BACKSLASHES="C:\\dir\\n\\"\n'
    b'E_EMPTY=""\n'
    b'F_SHELL="$HOME ${HOME} \'single\' #hash"\n')

UNQUOTED = (
    b'A_QUOTES=say "hi" "\n'
    b'B_LINES=one\ntwo\n\n'
    b'C_CR_TAB=a\rb\tc\n'
    b'D_BACKSLASHES=C:\\dir\\n\\\n'
    b'E_EMPTY=\n'
    b'F_SHELL=$HOME ${HOME} \'single\' #hash\n')

# Reads a .env file with python-dotenv (installed for the system's Python) and prints the
# values as JSON; variable expansion is off so that "${HOME}" stays as written.
DOTENV_READER = (
    "import json, sys, dotenv\n"
    "print(json.dumps(dotenv.dotenv_values(sys.argv[1], interpolate=False)))\n")


class EnvFileTest(harness.E2ETestCase):

    def env_file(self):
        return os.path.join(self.tmp, ".env")

    def read_env_file(self):
        with open(self.env_file(), "rb") as f:
            return f.read()

    def test_writes_both_line_forms_byte_for_byte(self):
        vault = self.devvault()
        vault.put_secret("app", SECRETS)
        for args, expected in ((["env"], QUOTED), (["env", "--unquoted"], UNQUOTED),
                               (["env", "-u"], UNQUOTED)):
            with self.subTest(args=args):
                result = self.envhatch(args + ["--path", "app"], **vault.client_env())
                self.assertEqual((result.returncode, result.stdout, result.stderr),
                                 (0, b"", b""))
                self.assertEqual(self.read_env_file(), expected)

    def test_new_file_is_private_and_existing_file_keeps_its_mode(self):
        vault = self.devvault()
        vault.put_secret("app", {"KEY": "value"})
        result = self.envhatch(["env", "-p", "app"], **vault.client_env())
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(stat.S_IMODE(os.stat(self.env_file()).st_mode), 0o600)

        with open(self.env_file(), "wb") as f:
            f.write(b"UNRELATED=line that is longer than the new content\n" * 3)
        os.chmod(self.env_file(), 0o640)
        result = self.envhatch(["env", "-p", "app"], **vault.client_env())
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.read_env_file(), b'KEY="value"\n')
        self.assertEqual(stat.S_IMODE(os.stat(self.env_file()).st_mode), 0o640)

    def test_empty_secret_empties_the_file(self):
        vault = self.devvault()
        vault.put_secret("empty", {})
        with open(self.env_file(), "wb") as f:
            f.write(b"OLD=1\n")
        result = self.envhatch(["env", "-p", "empty"], **vault.client_env())
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        self.assertEqual(self.read_env_file(), b"")

    def test_failed_load_leaves_existing_file_untouched(self):
        vault = self.devvault()
        vault.put_secret("app", {"KEY": "value"})
        original = b"KEEP=me\r\nno newline at the end"
        with open(self.env_file(), "wb") as f:
            f.write(original)
        os.chmod(self.env_file(), 0o644)
        before = os.stat(self.env_file())
        result = self.envhatch(["env", "-p", "app"], **vault.client_env(token="wrong-token"))
        self.assertEqual(result.returncode, 1)
        self.assertIn(b"permission denied", result.stderr)
        self.assertEqual(self.read_env_file(), original)
        after = os.stat(self.env_file())
        self.assertEqual((after.st_mode, after.st_mtime_ns), (before.st_mode, before.st_mtime_ns))

        os.unlink(self.env_file())
        result = self.envhatch(["env", "-p", "app"], **vault.client_env(token="wrong-token"))
        self.assertEqual(result.returncode, 1)
        self.assertFalse(os.path.lexists(self.env_file()))

    def test_refuses_a_link_or_anything_but_a_regular_file(self):
        vault = self.devvault()
        vault.put_secret("app", {"KEY": "value"})
        target = os.path.join(self.tmp, "chosen-by-someone")
        missing = os.path.join(self.tmp, "missing")
        link = "failed to create .env file: .env is a symbolic link; not replacing it"
        cases = (
            ("link to a file", lambda: os.symlink(target, self.env_file()), link),
            ("link to nothing", lambda: os.symlink(missing, self.env_file()), link),
            ("link to a device", lambda: os.symlink("/dev/full", self.env_file()), link),
            ("FIFO", lambda: os.mkfifo(self.env_file()),
             "failed to create .env file: .env is not a regular file; not replacing it"),
            ("directory", lambda: os.mkdir(self.env_file()),
             "failed to create .env file: .env is a directory; not replacing it"),
        )
        for what, make, text in cases:
            with self.subTest(what):
                if os.path.isdir(self.env_file()) and not os.path.islink(self.env_file()):
                    os.rmdir(self.env_file())
                elif os.path.lexists(self.env_file()):
                    os.unlink(self.env_file())
                with open(target, "wb") as f:
                    f.write(b"THEIRS=1\n")
                make()
                # A FIFO opened for writing would wait for a reader: the time limit catches it.
                result = self.envhatch(["env", "-p", "app"], timeout=10, **vault.client_env())
                self.assertErrorPath(result, text)
                with open(target, "rb") as f:
                    self.assertEqual(f.read(), b"THEIRS=1\n")
                self.assertEqual(sorted(os.listdir(self.tmp)),
                                 [".env", "chosen-by-someone", "home"])

    def test_failed_write_keeps_the_old_file_whole(self):
        # A limit on file size makes the write fail part way, as a full disk would; the
        # limit's signal is ignored so that the write reports the failure instead.
        def limit_file_size():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (1000, resource.RLIM_INFINITY))

        vault = self.devvault()
        vault.put_secret("app", {"A": "x" * 600, "B": "y" * 600})
        original = b"OLD=kept\n" * 50
        with open(self.env_file(), "wb") as f:
            f.write(original)
        os.chmod(self.env_file(), 0o640)
        result = subprocess.run(
            [harness.envhatch_bin(), "env", "-p", "app"],
            env=harness.make_env(self.home, **vault.client_env()), cwd=self.tmp, timeout=30,
            stdin=subprocess.DEVNULL, capture_output=True, preexec_fn=limit_file_size)
        self.assertErrorPath(result, "failed to write .env file: write .env: file too large")
        self.assertEqual(self.read_env_file(), original)
        self.assertEqual(stat.S_IMODE(os.stat(self.env_file()).st_mode), 0o640)
        self.assertEqual(sorted(os.listdir(self.tmp)), [".env", "home"])

    def test_names_that_would_break_a_line_are_left_out(self):
        vault = self.devvault()
        vault.put_secret("app", {"GOOD": "1", "X\nLD_PRELOAD": "/tmp/evil.so", "A=B": "2",
                                 "#C": "3", "D\rE": "4", "APP.KEY-1": "5"})
        for args, expected in ((["env"], b'APP.KEY-1="5"\nGOOD="1"\n'),
                               (["env", "-u"], b"APP.KEY-1=5\nGOOD=1\n")):
            with self.subTest(args=args):
                result = self.envhatch(args + ["-p", "app"], **vault.client_env())
                self.assertEqual((result.returncode, result.stderr), (0, b""))
                self.assertEqual(self.read_env_file(), expected)

    def test_quoted_file_reads_back_with_a_dotenv_reader(self):
        # Every value without a backslash or a carriage return comes back exactly; the
        # README names the ones that do not.
        values = {name: value for name, value in SECRETS.items()
                  if "\\" not in value and "\r" not in value}
        values["G_MIXED"] = "multi\nline \"quoted\"\n\ttabbed = value # not a comment"
        values["H_UNICODE"] = "caf\u00e9 \u2603"
        values["I_CARRIAGE_RETURN"] = "a\rb"
        vault = self.devvault()
        vault.put_secret("app", values)
        result = self.envhatch(["env", "-p", "app"], **vault.client_env())
        self.assertEqual(result.returncode, 0, result.stderr)
        reader = subprocess.run(["/usr/bin/python3", "-c", DOTENV_READER, self.env_file()],
                                capture_output=True, timeout=30, check=False,
                                env={"PATH": "/usr/bin:/bin"})
        self.assertEqual(reader.returncode, 0, reader.stderr)
        self.assertEqual(reader.stderr, b"")
        # The reader opens the file with universal newlines, so a carriage return written
        # unchanged into the file comes back as a line feed.
        self.assertEqual(json.loads(reader.stdout), dict(values, I_CARRIAGE_RETURN="a\nb"))

if __name__ == "__main__":
    unittest.main()
