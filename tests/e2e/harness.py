"""Helpers for the end-to-end tests: the stand-in Vault, child environments, running envhatch.

    with StandIn() as vault:                      # default seed: DEFAULT_SEED
        vault.put_secret("app", {"KEY": "value"})
        result = self.envhatch(["export", "--path", "app"], **vault.client_env())

The stand-in is tools/standin/standin.py (or the file named by env STANDIN); the binary under
test is named by env ENVHATCH_BIN.
"""

import http.client
import json
import os
import select
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

import expect
import fixtures
import pki

HERE = os.path.dirname(os.path.abspath(__file__))
STANDIN = os.environ.get("STANDIN") or os.path.normpath(
    os.path.join(HERE, "..", "..", "tools", "standin", "standin.py"))

# Demo values for tests; none of them is a real credential.
TOKEN = "dev-token"
APPROLE_TOKEN = "approle-token-1"
JWT_TOKEN = "jwt-token-1"
DEFAULT_SEED = {
    "tokens": [TOKEN, APPROLE_TOKEN, JWT_TOKEN],
    "kv": {"kv": {}, "secret": {}},
    "approle": [{"role_id": "r1", "secret_id": "s1", "token": APPROLE_TOKEN,
                 "role_name": "app"}],
    "jwt": [{"role": "team_app", "jwt": "header.payload.sig", "token": JWT_TOKEN}],
}

START_TIMEOUT = 10.0
CONTROL_TIMEOUT = 10.0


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
WINE_RUN = os.path.normpath(os.path.join(HERE, "..", "..", "cmake", "wine-run.sh"))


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
# Talking HTTP to the stand-in
# ---------------------------------------------------------------------------------------------

class UnixHTTPConnection(http.client.HTTPConnection):
    """http.client connection over a Unix socket (Host header: localhost)."""

    def __init__(self, path, timeout=CONTROL_TIMEOUT):
        super().__init__("localhost", timeout=timeout)
        self.unix_path = path

    def connect(self):
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.settimeout(self.timeout)
        sock.connect(self.unix_path)
        self.sock = sock


def connect(addr, ca_file=None, timeout=CONTROL_TIMEOUT, context=None):
    """An http.client connection to addr (http://, https:// or unix://)."""
    if addr.startswith("unix://"):
        return UnixHTTPConnection(addr[len("unix://"):], timeout=timeout)
    scheme, _, hostport = addr.partition("://")
    hostport = hostport.split("/")[0]
    if scheme == "https":
        if context is None:
            context = ssl.create_default_context(cafile=ca_file)
        return http.client.HTTPSConnection(hostport, timeout=timeout, context=context)
    return http.client.HTTPConnection(hostport, timeout=timeout)


def request(addr, method, path, body=None, headers=None, ca_file=None, context=None):
    """One request on a fresh connection; returns (status, headers as a list of pairs, body)."""
    conn = connect(addr, ca_file=ca_file, context=context)
    try:
        if isinstance(body, (dict, list)):
            body = json.dumps(body)
        conn.request(method, path, body=body, headers=headers or {})
        response = conn.getresponse()
        return response.status, response.getheaders(), response.read()
    finally:
        conn.close()


# ---------------------------------------------------------------------------------------------
# The stand-in server
# ---------------------------------------------------------------------------------------------

class StandIn(fixtures.ServerProcess):
    """Runs standin.py as a child process; a context manager: __enter__ starts it and waits
    until it has printed its address, __exit__ stops it by its pid. A start that fails leaves
    nothing behind.

    seed: a dict (the seed file's content), a path to a seed file, or None for DEFAULT_SEED.
    tls: HTTPS with a certificate for 127.0.0.1/localhost; ca_file names the CA's PEM,
         client_cert/client_key a client certificate signed by the same CA.
    tls_client_auth: with tls, the server demands a client certificate from that CA.
    unix: listen on a Unix socket in the temp dir (addr is unix:///...).
    tmp: directory for the seed, socket and server stderr (default: a fresh one, removed
         when the server stops).
    listen: host:port to listen on (default 127.0.0.1:0, a free port).
    server_cert: with tls, (certificate, key) to serve instead of the 127.0.0.1/localhost pair;
         the control calls then do not verify the server.
    """

    name = "standin"
    path = "/usr/bin:/bin"
    output_name = "standin-stderr.txt"

    def __init__(self, seed=None, *, tls=False, unix=False, tmp=None, tls_client_auth=False,
                 listen="127.0.0.1:0", server_cert=None):
        super().__init__(tmp)
        self.seed = DEFAULT_SEED if seed is None else seed
        self.tls = tls
        self.listen = listen
        self.server_cert = server_cert
        self.unix = unix
        self.tls_client_auth = tls_client_auth
        self.addr = None
        self.ca_file = None
        self.client_cert = None
        self.client_key = None
        self.socket_path = None
        self._short_dir = None

    # -- lifecycle ----------------------------------------------------------------------------

    def command(self):
        if isinstance(self.seed, str):
            seed_file = self.seed
        else:
            seed_file = os.path.join(self.tmp, "standin-seed.json")
            with open(seed_file, "w", encoding="utf-8") as out:
                json.dump(self.seed, out)
        cmd = [sys.executable, STANDIN, "--seed", seed_file]
        if self.unix:
            # Unix socket paths are limited to about 100 bytes; fall back to a short dir.
            self.socket_path = os.path.join(self.tmp, "vault.sock")
            if len(self.socket_path) > 100:
                self._short_dir = tempfile.mkdtemp(prefix="dv-")
                self.socket_path = os.path.join(self._short_dir, "vault.sock")
            cmd += ["--unix", self.socket_path]
        else:
            cmd += ["--listen", self.listen]
        if self.tls:
            certs = pki.shared()
            self.ca_file = certs.ca
            self.client_cert = certs.client
            self.client_key = certs.client_key
            cert, key = self.server_cert or certs.server_pair
            cmd += ["--tls-cert", cert, "--tls-key", key]
            if self.tls_client_auth:
                cmd += ["--tls-client-ca", self.ca_file]
        return cmd

    def _start(self):
        # The server binds the port it was given (port 0: a free one, so no race) and prints
        # its address once it listens.
        self._spawn(stdout=subprocess.PIPE)
        try:
            self.addr = self._read_address()
        finally:
            # It prints nothing after its address.
            self.process.stdout.close()

    def _read_address(self):
        """The first line the server prints: its address, once it listens."""
        deadline = time.monotonic() + START_TIMEOUT
        output = b""
        while not output.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0:
                raise RuntimeError("standin did not print its address within %ss: %s"
                                   % (START_TIMEOUT, self.stderr_text()))
            ready, _, _ = select.select([self.process.stdout], [], [], left)
            if not ready:
                continue
            chunk = os.read(self.process.stdout.fileno(), 4096)
            if not chunk:
                try:
                    self.process.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    pass
                raise RuntimeError("standin closed its output before printing its address "
                                   "(exit status %s): %s"
                                   % (self.process.returncode, self.stderr_text()))
            output += chunk
        return output.decode("utf-8").strip()

    def __exit__(self, *exc):
        super().__exit__(*exc)
        if self._short_dir:
            shutil.rmtree(self._short_dir, ignore_errors=True)
            self._short_dir = None
        return False

    def stderr_text(self):
        """What the server wrote to stderr so far (it never writes token values)."""
        return self.output()

    # -- client side --------------------------------------------------------------------------

    def client_env(self, token=TOKEN, **extra):
        """VAULT_ADDR (+ VAULT_TOKEN, + VAULT_CACERT with tls) for the envhatch child."""
        env = {"VAULT_ADDR": self.addr}
        if token:
            env["VAULT_TOKEN"] = token
        if self.ca_file:
            env["VAULT_CACERT"] = self.ca_file
        env.update(extra)
        return env

    def request(self, method, path, body=None, headers=None):
        """(status, headers, body bytes) of one request on a fresh connection."""
        context = None
        if self.tls:
            context = ssl.create_default_context(cafile=self.ca_file)
            if self.server_cert:
                context.check_hostname = False
                context.verify_mode = ssl.CERT_NONE
            context.load_cert_chain(self.client_cert, self.client_key)
        return request(self.addr, method, path, body, headers, context=context)

    def _control(self, method, path, body=None):
        status, _, data = self.request(method, "/_standin/" + path, body)
        if status >= 300:
            raise RuntimeError("standin %s failed: %d %s" % (path, status, data[:200]))
        return json.loads(data) if data.strip() else None

    # -- control endpoints --------------------------------------------------------------------

    def script(self, path, answers, method="*"):
        """The next requests for method+path (raw, as the client sends it) get these answers in
        order: {"status": int, "headers": {...}, "body": str, "delay": seconds, "drop": bool}."""
        self._control("POST", "script", {"method": method, "path": path,
                                         "answers": list(answers)})

    def forget_scripts(self, prefix):
        """Drops the scripted answers not yet given for paths that start with prefix."""
        self._control("POST", "forget-scripts", {"prefix": prefix})

    def log(self):
        """Every request so far: method, path (raw), headers (lower-cased names), body (text),
        connection (id counting from 1)."""
        return self._control("GET", "log")

    def reset_log(self):
        self._control("POST", "reset-log")

    def most_under_way(self):
        """The most requests under /v1/ answered at once since the start or the last
        reset_log (a delayed answer counts until it is sent)."""
        return self._control("GET", "under-way")["most"]

    def put_secret(self, path, data, mount="kv"):
        """Adds a version; returns its number."""
        return self._control("POST", "secret", {"mount": mount, "path": path,
                                                "data": data})["version"]

    def delete_secret(self, path, mount="kv", destroy=False):
        """Soft-deletes (or destroys) the latest version."""
        body = {"mount": mount, "path": path, "destroy" if destroy else "delete": True}
        self._control("POST", "secret", body)

    def set_mode(self, sealed=None, standby=None):
        """sealed=True: 503 "Vault is sealed" for every /v1/ request; standby="https://host:port":
        307 to that address + the request's path ("" ends it). None leaves a mode unchanged."""
        body = {}
        if sealed is not None:
            body["sealed"] = sealed
        if standby is not None:
            body["standby"] = standby
        self._control("POST", "mode", body)

    def add_token(self, token):
        self._control("POST", "token", {"token": token})

    def revoke_token(self, token):
        self._control("POST", "token", {"token": token, "revoke": True})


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
        """A started StandIn, stopped when the test ends."""
        return self.enterContext(StandIn(seed, **options))


# ---------------------------------------------------------------------------------------------
# Planted secrets
# ---------------------------------------------------------------------------------------------

def canary_seed(token, role_id, secret_id):
    """DEFAULT_SEED plus a token and an AppRole login (role_id, secret_id) that gives it."""
    seed = json.loads(json.dumps(DEFAULT_SEED))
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
