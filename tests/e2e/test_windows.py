"""The Windows program under wine: programs found through PATH and PATHEXT, the command line a
child receives, Windows exit codes, the desktop-start notice and TLS with Windows paths.

The child is a small Windows program (ENVHATCH_TEST_CHILD) that prints its command line and
its environment, one line each, and ends with the status its first argument names."""

import os
import shutil
import time
import unittest

import expect
import harness

CHILD = os.environ.get("ENVHATCH_TEST_CHILD", "")
NOTICE = "This is a command line tool.\n\nYou need to open cmd.exe and run it from there.\n"


@unittest.skipUnless(harness.WINE_PREFIX, "runs against the Windows program under wine only")
class WindowsRunTest(harness.E2ETestCase):

    def setUp(self):
        super().setUp()
        self.bin = os.path.join(self.tmp, "bin dir")
        os.mkdir(self.bin)
        shutil.copy(CHILD, os.path.join(self.bin, "child.exe"))
        for name in ("script.bat", "script2.cmd"):
            with open(os.path.join(self.bin, name), "w", encoding="ascii", newline="\r\n") as f:
                f.write("@echo off\necho %~n0 %*\necho VALUE=%API_KEY%\nexit /b 4\n")
        self.vault = self.standin()
        self.vault.put_secret("app", {"api_key": "s3cret value"})

    def run_child(self, words, **env):
        # wine puts WINEPATH before its own PATH; the program's own lookup reads the result.
        return self.envhatch(["run", "-p", "app", "--", *words],
                             WINEPATH=harness.windows_path(self.bin), **self.vault.client_env(),
                             **env)

    def lines(self, result):
        return result.stdout.decode("utf-8").replace("\r\n", "\n").split("\n")

    def test_programs_and_batch_files_found_through_pathext(self):
        result = self.run_child(["child", "0", "x y"])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.lines(result)[0], 'child 0 "x y"')
        self.assertIn("API_KEY=s3cret value", self.lines(result))
        # A batch file gets the command line as it is (%* keeps the quotes) and its status is
        # reported like a program's.
        for name in ("script", "script2"):
            with self.subTest(name):
                result = self.run_child([name, "x y"])
                self.assertErrorPath(result, "exit status 4", stdout=result.stdout)
                self.assertEqual(self.lines(result)[:2], [name + ' "x y"', "VALUE=s3cret value"])

    def test_pathext_order_decides_between_names_in_one_directory(self):
        # wine's PATHEXT (as Windows' own) lists .exe before .bat; the unit tests vary PATHEXT.
        shutil.copy(CHILD, os.path.join(self.bin, "script.exe"))
        result = self.run_child(["script", "0"])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.lines(result)[0], "script 0")

    def test_child_gets_the_exact_command_line(self):
        words = ["child", "0", "a b", "", "say \"hi\"", "C:\\dir with space\\", "x\\\"y", "-x",
                 "\u00e4\U0001F511"]
        result = self.run_child(words)
        self.assertEqual(result.returncode, 0, result.stderr)
        first = result.stdout.decode("utf-8").split("\n")[0]
        self.assertEqual(first, 'child 0 "a b" "" "say \\"hi\\"" "C:\\dir with space\\\\" '
                                'x\\\\\\"y -x \u00e4\U0001F511')

    def test_exit_codes_beyond_16_bits_in_hexadecimal(self):
        for code, text in (("3", "exit status 3"), ("65535", "exit status 65535"),
                           ("65536", "exit status 0x10000"),
                           ("3221225786", "exit status 0xc000013a")):
            with self.subTest(code):
                result = self.run_child(["child", code])
                self.assertErrorPath(result, text, stdout=result.stdout)

    def test_child_status_passed_on_whole(self):
        # wine hands a Linux parent the low 8 bits of the program's 32-bit exit code (and 1
        # for a code whose low 8 bits are all zero, such as 65536).
        for code in (0, 1, 3, 255, 3221225786):
            with self.subTest(code):
                result = self.run_child(["child", str(code)], ENVHATCH_RUN_STATUS="child")
                self.assertEqual((result.returncode, result.stderr), (code & 0xFF, b""))

    def test_program_found_only_in_the_current_directory_is_refused(self):
        shutil.copy(CHILD, os.path.join(self.tmp, "local.exe"))
        result = self.run_child(["local", "0"])
        self.assertErrorPath(result, 'exec: "local": cannot run executable found relative to '
                                     'current directory')
        result = self.run_child([".\\local", "0"])
        self.assertEqual(result.returncode, 0, result.stderr)


@unittest.skipUnless(harness.WINE_PREFIX, "runs against the Windows program under wine only")
class DesktopStartTest(harness.E2ETestCase):

    def test_started_by_the_desktop_shell_shows_the_notice_and_waits(self):
        # The program itself, copied under the desktop shell's name, starts the real one.
        program = os.environ["ENVHATCH_WINDOWS_EXE"]
        launcher = os.path.join(self.tmp, "explorer.exe")
        shutil.copy(program, launcher)
        started = time.monotonic()
        result = harness.run_windows(
            launcher, ["run", "--ignore-if-fail", "--", harness.windows_path(program), "export"],
            harness.make_env(self.home), cwd=self.tmp)
        self.assertGreaterEqual(time.monotonic() - started, 5.0)
        self.assertErrorPath(result, "exit status 1",
                             before="skipped secret loading from hc-vault\n" + NOTICE)


@unittest.skipUnless(harness.WINE_PREFIX, "runs against the Windows program under wine only")
class WindowsTlsTest(harness.E2ETestCase):

    def test_ca_file_and_client_certificate_named_by_windows_paths(self):
        vault = self.standin(tls=True, tls_client_auth=True)
        vault.put_secret("app", {"k": "v"})
        result = self.envhatch(
            ["export", "-p", "app"], **vault.client_env(
                VAULT_CACERT=harness.windows_path(vault.ca_file),
                VAULT_CLIENT_CERT=harness.windows_path(vault.client_cert),
                VAULT_CLIENT_KEY=harness.windows_path(vault.client_key)))
        self.assertOutput(result, "export K='v'\n")

    def test_untrusted_server_refused_without_trust_variable_and_taken_with_skip_verify(self):
        vault = self.standin(tls=True)
        vault.put_secret("app", {"k": "v"})
        # No trust variable: the Windows ROOT store decides, and it does not hold the test CA.
        refused = self.envhatch(["export", "-p", "app"], **vault.client_env(VAULT_CACERT=None))
        self.assertFailsMatching(refused, expect.READ_PREFIX + r".*certificate.*")
        skipped = self.envhatch(["export", "-p", "app"],
                                **vault.client_env(VAULT_CACERT=None, VAULT_SKIP_VERIFY="true"))
        self.assertOutput(skipped, "export K='v'\n")


if __name__ == "__main__":
    unittest.main()
