"""Helpers for the end-to-end tests: the test case, child environments, running envhatch, and
what wine and qemu-user cannot host. The servers, the stand-in Vault among them, are in
fixtures.py.

    vault = self.standin()                        # fixtures.StandIn, default seed
    vault.put_secret("app", {"KEY": "value"})
    result = self.envhatch(["export", "--path", "app"], **vault.client_env())

The binary under test is named by env ENVHATCH_BIN.
"""

import json
import os
import shutil
import subprocess
import tempfile
import unittest

import expect
import fixtures

HERE = os.path.dirname(os.path.abspath(__file__))


def envhatch_bin():
    binary = os.environ.get("ENVHATCH_BIN")
    if not binary:
        raise RuntimeError("ENVHATCH_BIN is not set (run the e2e tests through ctest)")
    return binary


# ---------------------------------------------------------------------------------------------
# The Windows program under wine
# ---------------------------------------------------------------------------------------------

# The wine prefix, when ENVHATCH_BIN runs the Windows program under wine (build-windows/).
WINE_PREFIX = os.environ.get("ENVHATCH_WINE")
WINE_RUN = os.path.normpath(
    os.path.join(HERE, "..", "..", "scripts", "wine", "wine-run.sh"))


def windows_path(path):
    """path as the Windows program names it: wine shows the Unix root as drive Z:."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def run_windows(program, args, env, cwd, timeout=30):
    """Runs the Windows program file `program` under wine, as run() does."""
    return run([WINE_RUN, WINE_PREFIX, program, *args], env, cwd, timeout=timeout)


# What wine cannot host, by test id prefix (module, class or test), with the reason printed
# when the test is skipped under wine. The Windows rules behind these are unit-tested.
_POSIX_CHILD = "the child is a POSIX program (test_windows runs Windows children)"
_POSIX_VAULT = "the vault program of these tests is a POSIX script"
_POSIX_FILES = ("owners, modes, links and FIFOs are POSIX; Windows decides access by access "
                "control lists")
WINE_CANNOT_HOST = (
    ("dns_cases", "names and SRV records come from a DNS server of our own in a private "
                  "network namespace, which the Windows resolver under wine does not ask"),
    ("test_dns", "names and SRV records come from a DNS server of our own in a private "
                 "network namespace, which the Windows resolver under wine does not ask"),
    ("test_vault_client.RequestShape.test_unix_socket", "wine has no AF_UNIX sockets"),
    ("test_tls.TrustAnchors.test_capath_error_texts",
     "a dangling symbolic link of the host is invisible to wine"),
    ("test_tls.FileKinds", "FIFOs, devices and the shell's /dev/fd pipes are POSIX"),
    ("test_run.RunTest.test_child_gets_exact_arguments_and_environment",
     "wine adds WINE*, SystemDrive and SystemRoot to every child's environment "
     "(the environment block is unit-tested)"),
    ("test_run.RunTest.test_child_holds_only_the_standard_streams", _POSIX_CHILD),
    ("test_run.RunTest.test_exit_status_reported_when_started_with_sigchld_ignored",
     "SIGCHLD is POSIX"),
    ("test_run.RunTest.test_how_the_child_ended_is_reported_after_its_output", _POSIX_CHILD),
    ("test_run.RunTest.test_ignore_if_fail_runs_without_secrets_when_loading_fails",
     _POSIX_CHILD),
    ("test_run.RunTest.test_nul_in_a_secret_starts_nothing", _POSIX_CHILD),
    ("test_run.RunTest.test_program_lookup", "the POSIX lookup; the Windows lookup is in "
                                             "test_windows and unit-tested"),
    ("test_run.RunTest.test_child_status_passed_on_with_nothing_of_our_own", _POSIX_CHILD),
    ("test_run.RunTest.test_child_status_keeps_our_own_failures",
     "the POSIX lookup's text; test_windows passes a Windows child's status on"),
    ("test_run.SignalTest", "POSIX signals; Ctrl-C and Ctrl-Break reach a Windows child "
                            "through the console it shares"),
    ("test_run.FirstProcessTest", "process 1 of a PID namespace, with POSIX children, is a "
                                  "Linux container's entry point"),
    ("test_env_file.EnvFileTest.test_new_file_is_private_and_existing_file_keeps_its_mode",
     _POSIX_FILES),
    ("test_env_file.EnvFileTest.test_refuses_a_link_or_anything_but_a_regular_file",
     _POSIX_FILES),
    ("test_env_file.EnvFileTest.test_failed_write_keeps_the_old_file_whole",
     "the file size limit (RLIMIT_FSIZE) is POSIX"),
    ("test_env_file.EnvFileTest.test_file_of_another_user", _POSIX_FILES),
    ("test_env_file.InterruptedWriteTest", "POSIX signals, delivered by strace"),
    ("test_env_file.DirectorySyncTest", "POSIX system calls, failed by strace"),
    ("test_faults.LocalFaults.test_full_disk_keeps_the_old_file",
     "the expected reason is the POSIX text for a full disk"),
    ("test_faults.LocalFaults.test_unreadable_project_file",
     "FIFOs are POSIX, and the program names the file by its Windows path (Z:\\...)"),
    ("test_hygiene.HeavyAnswers.test_running_out_of_memory_is_an_error",
     "the address-space limit (RLIMIT_AS) is POSIX"),
    ("test_hygiene.KeptPrivate.test_envhatch_is_not_dumpable_but_its_child_is",
     "core dumps and ptrace are POSIX (the Windows process's access rights are unit-tested "
     "on Windows)"),
    ("test_hygiene.KeptPrivate.test_secret_id_is_hidden_from_the_argument_list",
     "/proc shows wine's own copy of the command line"),
    ("test_loading.CollectionTest.test_only_blank_paths_give_nothing_after_the_login",
     _POSIX_VAULT),
    ("test_loading.DispatchTest.test_no_credential_runs_the_vault_program", _POSIX_VAULT),
    ("test_loading.VaultProgramTest", _POSIX_VAULT),
    ("test_loading.RevokeTokenTest.test_only_a_login_token_is_revoked_after_the_reads",
     _POSIX_VAULT),
    ("test_loading.RevokeTokenTest.test_revoked_before_the_child_starts_and_after_a_failed_read",
     _POSIX_CHILD),
    ("test_loading.RevokeTokenTest.test_failed_revocation_is_one_warning_line", _POSIX_CHILD),
    ("test_hygiene.KeptPrivate.test_answers_and_replaced_values_are_wiped_once_read",
     _POSIX_CHILD),
    ("test_loading.ProjectFileTest.test_file_of_another_user", _POSIX_FILES),
    ("test_loading.ProjectFileTest.test_refuses_a_file_that_is_not_safe_to_read",
     _POSIX_FILES),
)


# The arm64 program under qemu-user (build-release-arm64/): what the emulator cannot host.
QEMU = bool(os.environ.get("ENVHATCH_QEMU"))
QEMU_CANNOT_HOST = (
    ("test_hygiene.HeavyAnswers.test_running_out_of_memory_is_an_error",
     "the emulator itself needs more address space than the limit leaves"),
    ("test_hygiene.KeptPrivate.test_secret_id_is_hidden_from_the_argument_list",
     "/proc shows the emulator's own copy of the command line"),
    ("test_run.RunTest.test_child_gets_exact_arguments_and_environment",
     "the emulator hands the program its environment in reverse order"),
    ("test_run.RunTest.test_ignore_if_fail_runs_without_secrets_when_loading_fails",
     "the emulator hands the program its environment in reverse order"),
)


def cannot_host(table, test_id):
    """The reason why the host that the table describes cannot host the test with this id,
    or None."""
    for prefix, reason in table:
        if test_id == prefix or test_id.startswith(prefix + "."):
            return reason
    return None


# ---------------------------------------------------------------------------------------------
# Running the binary
# ---------------------------------------------------------------------------------------------

def make_env(home, **extra):
    """A child environment built from nothing: PATH, HOME, VAULT_MAX_RETRIES=0, plus extra.
    A value of None removes the variable (e.g. VAULT_MAX_RETRIES=None)."""
    env = {"PATH": "/usr/bin:/bin", "HOME": home, "VAULT_MAX_RETRIES": "0"}
    for name, value in extra.items():
        if value is None:
            env.pop(name, None)
        else:
            env[name] = str(value)
    return env


def run(args, env, cwd, timeout=30, input=None):
    """Runs args; returns CompletedProcess with bytes stdout/stderr. input may be str or bytes."""
    if isinstance(input, str):
        input = input.encode("utf-8")
    return subprocess.run(list(args), env=env, cwd=cwd, timeout=timeout, input=input,
                          stdin=None if input is not None else subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)


class E2ETestCase(expect.Checks, unittest.TestCase):
    """self.tmp: a fresh temp dir (the child's working directory); self.home: HOME inside it.
    The checks of a run come from expect.Checks."""

    def setUp(self):
        super().setUp()
        for hosted, table in ((WINE_PREFIX, WINE_CANNOT_HOST), (QEMU, QEMU_CANNOT_HOST)):
            if hosted and cannot_host(table, self.id()):
                self.skipTest(cannot_host(table, self.id()))
        self.tmp = tempfile.mkdtemp(prefix="envhatch-e2e-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.home = os.path.join(self.tmp, "home")
        os.mkdir(self.home)

    def envhatch(self, args, *, input=None, timeout=30, cwd=None, **env):
        """Runs ENVHATCH_BIN with args in self.tmp (or cwd) and make_env(self.home, **env)."""
        return run([envhatch_bin(), *args], make_env(self.home, **env),
                   cwd=cwd or self.tmp, timeout=timeout, input=input)

    def standin(self, seed=None, **options):
        """A started fixtures.StandIn, stopped when the test ends."""
        return self.enterContext(fixtures.StandIn(seed, **options))


# ---------------------------------------------------------------------------------------------
# Planted secrets
# ---------------------------------------------------------------------------------------------

def canary_seed(token, role_id, secret_id):
    """The stand-in's default seed plus a token and an AppRole login (role_id, secret_id) that
    gives it."""
    seed = json.loads(json.dumps(fixtures.DEFAULT_SEED))
    seed["tokens"].append(token)
    seed["approle"].append({"role_id": role_id, "secret_id": secret_id, "token": token,
                            "role_name": "app"})
    return seed


_asan = None


def built_with_asan():
    """Whether the binary under test carries AddressSanitizer (its runtime reserves terabytes
    of address space and keeps freed memory for a while, so memory limits mean nothing)."""
    global _asan
    if _asan is None:
        with open(envhatch_bin(), "rb") as f:
            _asan = b"__asan_init" in f.read()
    return _asan
