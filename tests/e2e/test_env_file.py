"""The env subcommand end to end: the bytes of .env, its mode, and what a failure leaves."""

import glob
import json
import os
import re
import resource
import shutil
import signal
import stat
import subprocess
import unittest

import harness

NOBODY = 65534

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

# The .env readers users have, each reading a file that `envhatch env` wrote, in the quoted
# form (the default) or with --unquoted, and printing what it read as JSON (null for a name
# without a value). python-dotenv is the one installed for the system's Python; by default it
# expands ${NAME}, and interpolate=False keeps the text as written. node's dotenv is the
# version pinned in node/package-lock.json, installed there by scripts/bootstrap.sh.
PYTHON_DOTENV = (
    "import json, sys, dotenv\n"
    "values = dotenv.dotenv_values(sys.argv[2], interpolate=sys.argv[1] == 'expand')\n"
    "print(json.dumps(values))\n")
NODE_DOTENV_MODULE = os.path.join(harness.HERE, "node", "node_modules", "dotenv")
NODE_DOTENV = (
    "const dotenv = require(process.argv[1]);\n"
    "const text = require('fs').readFileSync(process.argv[2]);\n"
    "console.log(JSON.stringify(dotenv.parse(text)));\n")
NODE = shutil.which("node", path="/usr/bin:/bin:/usr/local/bin") or "node"
READINGS = {
    # reading: (arguments of envhatch env, the reader's command without the file)
    "python-dotenv": ([], ["/usr/bin/python3", "-c", PYTHON_DOTENV, "expand"]),
    "python-dotenv, interpolate=False": ([], ["/usr/bin/python3", "-c", PYTHON_DOTENV, "keep"]),
    "python-dotenv, --unquoted":
        (["--unquoted"], ["/usr/bin/python3", "-c", PYTHON_DOTENV, "expand"]),
    "node dotenv": ([], [NODE, "-e", NODE_DOTENV, NODE_DOTENV_MODULE]),
    "node dotenv, --unquoted": (["--unquoted"], [NODE, "-e", NODE_DOTENV, NODE_DOTENV_MODULE]),
}
PYTHON_QUOTED = ("python-dotenv", "python-dotenv, interpolate=False")
UNQUOTED_READINGS = ("python-dotenv, --unquoted", "node dotenv, --unquoted")
LOST = object()
# Each value and what a reading gives back where that is not the value itself (LOST: the name
# is missing). The names sort in this order, as the lines of the file do.
READ_BACK = (
    ("A_PLAIN", "value", {}),
    ("B_SPACES", "  two  spaces  ", {reading: "two  spaces" for reading in UNQUOTED_READINGS}),
    # node's dotenv keeps the backslash of an escaped double quote.
    ("C_DOUBLE_QUOTES", 'say "hi"', {"node dotenv": 'say \\"hi\\"'}),
    # Unquoted, a leading quote opens a quoted value that ends before the text does.
    ("D_SINGLE_QUOTES", "'quoted' and it's", {"python-dotenv, --unquoted": LOST}),
    ("E_JSON", '{"user": "app", "tags": ["a", "b"], "port": 8200}', {
        "node dotenv": '{\\"user\\": \\"app\\", \\"tags\\": [\\"a\\", \\"b\\"], '
                       '\\"port\\": 8200}'}),
    ("F_JSON_ESCAPED_QUOTE", '{"greeting": "say \\"hi\\""}', {
        "node dotenv": '{\\"greeting\\": \\"say \\\\"hi\\\\"\\"}'}),
    ("G_DOLLAR", "$HOME ${HOME} ${UNSET:-fallback}", {
        "python-dotenv": "$HOME  fallback", "python-dotenv, --unquoted": "$HOME  fallback"}),
    ("H_HASH", "a #not a comment", {reading: "a" for reading in UNQUOTED_READINGS}),
    ("I_EQUALS", "a=b==", {}),
    ("J_LINE_FEEDS", "one\ntwo\n", {reading: "one" for reading in UNQUOTED_READINGS}),
    ("K_TAB", "a\tb", {}),
    # Read as text, where universal newlines make it a line feed; node's dotenv turns every
    # CR LF and lone CR of the file into a line feed before it reads the lines.
    ("L_CARRIAGE_RETURN", "a\rb", {
        **{reading: "a\nb" for reading in (*PYTHON_QUOTED, "node dotenv")},
        **{reading: "a" for reading in UNQUOTED_READINGS}}),
    ("M_UNICODE", "caf\u00e9 \u2603 \u65e5\u672c", {}),
    ("N_BACKSLASH", "C:\\dir\\path", {}),
    # A backslash before a character the reader takes as an escape: the pair is read as one
    # (node's dotenv reads only \n and \r so).
    ("O_BACKSLASH_ESCAPES", "C:\\new\\table\\\\x", {
        **{reading: "C:\new\table\\x" for reading in PYTHON_QUOTED},
        "node dotenv": "C:\new\\table\\\\x"}),
    ("P_BACKSLASH_QUOTE", "it\\'s", {reading: "it's" for reading in PYTHON_QUOTED}),
    ("Q_EMPTY", "", {}),
    # A backslash at the end escapes the closing quote: that line and the next are lost.
    ("R_TRAILING_BACKSLASH", "end\\", {reading: LOST for reading in PYTHON_QUOTED}),
    ("S_AFTER_TRAILING_BACKSLASH", "next", {reading: LOST for reading in PYTHON_QUOTED}),
    ("T_LAST", "last", {}),
)
# What a reading adds: with --unquoted, the text after a line break is a line of its own to
# python-dotenv (node's dotenv passes over a line without "=").
STRAY_NAMES = {"python-dotenv, --unquoted": {"two": None, "b": None}}
# What a reading says on its error stream about the lines it could not read (the carriage
# return is a line break to python-dotenv, so R_TRAILING_BACKSLASH is on line 19).
READER_WARNINGS = {
    **{reading: "Python-dotenv could not parse statement starting at line 19\n"
       for reading in PYTHON_QUOTED},
    "python-dotenv, --unquoted": "Python-dotenv could not parse statement starting at line 4\n",
}


def reader_missing(reader):
    """Why the reader's command cannot run here, or None."""
    if reader[0] != NODE:
        return None
    if not os.path.isabs(NODE):
        return "node is not installed"
    if not os.path.isdir(NODE_DOTENV_MODULE):
        return ("node's dotenv is not installed in tests/e2e/node (scripts/bootstrap.sh "
                "installs it)")
    return None


class EnvFileTest(harness.E2ETestCase):

    def env_file(self):
        return os.path.join(self.tmp, ".env")

    def read_env_file(self):
        with open(self.env_file(), "rb") as f:
            return f.read()

    def test_writes_both_line_forms_byte_for_byte(self):
        vault = self.standin()
        vault.put_secret("app", SECRETS)
        for args, expected in ((["env"], QUOTED), (["env", "--unquoted"], UNQUOTED),
                               (["env", "-u"], UNQUOTED)):
            with self.subTest(args=args):
                result = self.envhatch(args + ["--path", "app"], **vault.client_env())
                self.assertEqual((result.returncode, result.stdout, result.stderr),
                                 (0, b"", b""))
                self.assertEqual(self.read_env_file(), expected)

    def test_new_file_is_private_and_existing_file_keeps_its_mode(self):
        vault = self.standin()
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
        vault = self.standin()
        vault.put_secret("empty", {})
        with open(self.env_file(), "wb") as f:
            f.write(b"OLD=1\n")
        result = self.envhatch(["env", "-p", "empty"], **vault.client_env())
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        self.assertEqual(self.read_env_file(), b"")

    def test_failed_load_leaves_existing_file_untouched(self):
        vault = self.standin()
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
        vault = self.standin()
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
        # A limit on file size makes the write fail part way, as a full disk would, and sends
        # SIGXFSZ, which would end the process by default. The new file has no name where the
        # system allows one; without /proc (here an empty one, in a mount namespace of its
        # own) it cannot be given a name later, so it has one from the start.
        def limit_file_size():
            resource.setrlimit(resource.RLIMIT_FSIZE, (1000, resource.RLIM_INFINITY))

        vault = self.standin()
        vault.put_secret("app", {"A": "x" * 600, "B": "y" * 600})
        original = b"OLD=kept\n" * 50
        commands = [("unnamed new file", [])]
        if os.geteuid() != 0:
            print("skipped the named new file: needs root to mount an empty /proc")
        elif harness.built_with_asan():
            # The sanitizer's runtime reads /proc/self/exe and warns on standard error.
            print("skipped the named new file: the sanitizer's runtime needs /proc")
        else:
            commands.append(("named new file", ["unshare", "--mount", "sh", "-c",
                                                'mount -t tmpfs none /proc && exec "$@"', "sh"]))
        for what, command in commands:
            with self.subTest(what):
                with open(self.env_file(), "wb") as f:
                    f.write(original)
                os.chmod(self.env_file(), 0o640)
                result = subprocess.run(
                    command + [harness.envhatch_bin(), "env", "-p", "app"],
                    env=harness.make_env(self.home, **vault.client_env()), cwd=self.tmp,
                    timeout=30, stdin=subprocess.DEVNULL, capture_output=True,
                    preexec_fn=limit_file_size)
                self.assertErrorPath(result,
                                     "failed to write .env file: write .env: file too large")
                self.assertEqual(self.read_env_file(), original)
                self.assertEqual(stat.S_IMODE(os.stat(self.env_file()).st_mode), 0o640)
                self.assertEqual(sorted(os.listdir(self.tmp)), [".env", "home"])

    def test_names_that_would_break_a_line_are_left_out(self):
        vault = self.standin()
        vault.put_secret("app", {"GOOD": "1", "X\nLD_PRELOAD": "/tmp/evil.so", "A=B": "2",
                                 "#C": "3", "D\rE": "4", "APP.KEY-1": "5"})
        for args, expected in ((["env"], b'APP.KEY-1="5"\nGOOD="1"\n'),
                               (["env", "-u"], b"APP.KEY-1=5\nGOOD=1\n")):
            with self.subTest(args=args):
                result = self.envhatch(args + ["-p", "app"], **vault.client_env())
                self.assertEqual((result.returncode, result.stderr), (0, b""))
                self.assertEqual(self.read_env_file(), expected)

    def test_dotenv_readers_read_back_what_the_table_says(self):
        vault = self.standin()
        vault.put_secret("app", {name: value for name, value, _ in READ_BACK})
        for reading, (args, reader) in READINGS.items():
            with self.subTest(reading):
                missing = reader_missing(reader)
                if missing:
                    self.skipTest(missing)
                result = self.envhatch(["env", "-p", "app", *args], **vault.client_env())
                self.assertEqual((result.returncode, result.stderr), (0, b""))
                read = subprocess.run([*reader, self.env_file()], capture_output=True,
                                      timeout=30, check=False, env={"PATH": "/usr/bin:/bin"})
                self.assertEqual(read.returncode, 0, read.stderr)
                expected = {name: differences.get(reading, value)
                            for name, value, differences in READ_BACK}
                expected = {name: value for name, value in expected.items() if value is not LOST}
                expected.update(STRAY_NAMES.get(reading, {}))
                self.assertEqual(json.loads(read.stdout), expected)
                self.assertEqual(read.stderr.decode(), READER_WARNINGS.get(reading, ""))

    def env_in(self, directory, vault, as_nobody):
        """Runs envhatch env -p app in directory, as root or as the user nobody."""
        args = ["env", "-p", "app"]
        if not as_nobody:
            return self.envhatch(args, cwd=directory, **vault.client_env())
        return subprocess.run(
            ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups",
             harness.envhatch_bin(), *args],
            env=harness.make_env(directory, **vault.client_env()), cwd=directory, timeout=30,
            stdin=subprocess.DEVNULL, capture_output=True)

    def test_file_of_another_user(self):
        if os.geteuid() != 0:
            self.skipTest("giving a file to another user needs root")
        vault = self.standin()
        vault.put_secret("app", {"KEY": "value"})
        os.chmod(self.tmp, 0o755)
        shared = os.path.join(self.tmp, "shared")
        planted = os.path.join(shared, ".env")
        refused = ("failed to create .env file: .env belongs to another user and is in a "
                   "directory that other users can write; not replacing it")

        def env_over_planted(file_owner, as_nobody):
            """Runs env in `shared` over a .env of `file_owner` that any user may write."""
            with open(planted, "wb") as f:
                f.write(b"THEIRS=1\n")
            os.chown(planted, file_owner, file_owner)
            os.chmod(planted, 0o666)
            return self.env_in(shared, vault, as_nobody)

        # A directory that any user may write, sticky like /tmp or not: the .env there may
        # have been put there by its owner, with a mode of their choosing, to get the secrets.
        cases = (
            ("root, another user's file", 0o777, NOBODY, False),
            ("root, another user's file, sticky directory", 0o1777, NOBODY, False),
            ("ordinary user, root's file", 0o777, 0, True),
        )
        for what, directory_mode, owner, as_nobody in cases:
            with self.subTest(what):
                os.makedirs(shared, exist_ok=True)
                os.chmod(shared, directory_mode)
                result = env_over_planted(owner, as_nobody)
                self.assertErrorPath(result, refused)
                with open(planted, "rb") as f:
                    self.assertEqual(f.read(), b"THEIRS=1\n")
                info = os.stat(planted)
                self.assertEqual((info.st_uid, stat.S_IMODE(info.st_mode)), (owner, 0o666))
                self.assertEqual(os.listdir(shared), [".env"])

        # Root in a user's project, or a user in a directory their group may write: the
        # new file is written, but it is ours, and nobody else may change it.
        cases = (
            # what, the directory's owner, group and mode, the file's owner, as nobody
            ("root in a user's project", NOBODY, NOBODY, 0o755, NOBODY, False),
            ("ordinary user, group may write", 0, NOBODY, 0o775, 0, True),
        )
        for what, directory_owner, directory_group, directory_mode, file_owner, as_nobody \
                in cases:
            with self.subTest(what):
                shutil.rmtree(shared)
                os.mkdir(shared)
                os.chown(shared, directory_owner, directory_group)
                os.chmod(shared, directory_mode)
                result = env_over_planted(file_owner, as_nobody)
                self.assertEqual((result.returncode, result.stderr), (0, b""))
                with open(planted, "rb") as f:
                    self.assertEqual(f.read(), b'KEY="value"\n')
                info = os.stat(planted)
                me = NOBODY if as_nobody else 0
                self.assertEqual((info.st_uid, info.st_gid, stat.S_IMODE(info.st_mode)),
                                 (me, me, 0o644))
                self.assertEqual(os.listdir(shared), [".env"])


# Signals whose default action ends the process: those a user sends to end it, and others
# that a program or the system may send.
ENDING_SIGNALS = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGUSR1, signal.SIGUSR2,
                  signal.SIGALRM, signal.SIGPIPE, signal.SIGXCPU, signal.SIGPROF)


class InterruptedWriteTest(harness.E2ETestCase):
    """A signal that arrives while .env is being replaced leaves no temporary file with the
    secrets. strace delivers the signal on entry to a chosen system call, so that it arrives at
    exactly that step of the replacement: while the new file is flushed (fsync), while it gets
    a name (linkat), or while that name takes the place of .env (rename)."""

    OLD = b"OLD=1\n"
    NEW = b'KEY="value"\n'

    def setUp(self):
        super().setUp()
        self.vault = self.standin()
        self.vault.put_secret("app", {"KEY": "value"})

    def env_under_strace(self, calls, signal_name):
        for left in glob.glob(os.path.join(self.tmp, ".env.tmp-*")):
            os.unlink(left)
        with open(os.path.join(self.tmp, ".env"), "wb") as f:
            f.write(self.OLD)
        strace = ["strace", "-o", "/dev/null", "-e", "trace=" + calls,
                  "-e", "inject=%s:signal=%s:when=1" % (calls, signal_name)]
        return subprocess.run(
            strace + [harness.envhatch_bin(), "env", "-p", "app"],
            env=harness.make_env(self.home, **self.vault.client_env()), cwd=self.tmp,
            timeout=30, stdin=subprocess.DEVNULL, capture_output=True)

    def assert_ended_by(self, result, signal_number, content):
        self.assertEqual(result.returncode, -signal_number, result.stderr)
        self.assertEqual(glob.glob(os.path.join(self.tmp, ".env*")),
                         [os.path.join(self.tmp, ".env")])
        with open(os.path.join(self.tmp, ".env"), "rb") as f:
            self.assertEqual(f.read(), content)

    def test_signal_to_end_leaves_no_temporary_file(self):
        # While the file is flushed it has no name yet, and the process ends at once; from
        # the moment it gets a name, the signal waits until the new file is in place.
        for calls, content in (("fsync", self.OLD), ("linkat", self.NEW),
                               ("rename,renameat,renameat2", self.NEW)):
            for signal_number in ENDING_SIGNALS:
                with self.subTest(calls=calls, signal=signal_number.name):
                    result = self.env_under_strace(calls, signal_number.name)
                    self.assert_ended_by(result, signal_number, content)

    def test_kill_while_flushing_leaves_no_temporary_file(self):
        result = self.env_under_strace("fsync", "SIGKILL")
        self.assert_ended_by(result, signal.SIGKILL, self.OLD)


class DirectorySyncTest(harness.E2ETestCase):
    """The rename that puts the new .env in place lasts only once its directory is flushed
    too. strace fails the second fsync (the first flushes the new file before the rename) with
    a chosen error."""

    def test_directory_is_flushed_after_the_rename(self):
        vault = self.standin()
        vault.put_secret("app", {"KEY": "value"})
        env_file = os.path.join(self.tmp, ".env")
        # EIO is reported, after the new file took the old one's place; EINVAL is what file
        # systems that cannot flush a directory say, and is no fault.
        for error, status in (("EIO", 1), ("EINVAL", 0)):
            with self.subTest(error):
                with open(env_file, "wb") as f:
                    f.write(b"OLD=1\n")
                result = subprocess.run(
                    ["strace", "-o", "/dev/null", "-e", "trace=fsync",
                     "-e", "inject=fsync:error=%s:when=2" % error,
                     harness.envhatch_bin(), "env", "-p", "app"],
                    # The leak check of a sanitizer build cannot run under ptrace.
                    env=harness.make_env(self.home, ASAN_OPTIONS="detect_leaks=0",
                                         **vault.client_env()),
                    cwd=self.tmp, timeout=30, stdin=subprocess.DEVNULL, capture_output=True)
                if status:
                    self.assertFailsMatching(result, re.escape(
                        "failed to write .env file: sync directory of .env: "
                        "input/output error"))
                else:
                    self.assertEqual((result.returncode, result.stderr), (0, b""))
                with open(env_file, "rb") as f:
                    self.assertEqual(f.read(), b'KEY="value"\n')


if __name__ == "__main__":
    unittest.main()
