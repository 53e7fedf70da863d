"""TLS settings end to end: trust anchors and which of them counts, the system's store,
client certificates, the TLS server name, skipping verification, the handshake time limit, the
https-to-http redirect, and the order in which client creation reports a bad setting."""

import concurrent.futures
import os
import resource
import subprocess
import time
import unittest

import fixtures
import harness
import pki
from expect import READ_PREFIX
CREATE_PREFIX = ("failed to create Vault client: "
                 "error encountered setting up default configuration: ")
TRUE_VALUES = ("1", "t", "T", "TRUE", "true", "True")
FALSE_VALUES = ("0", "f", "F", "FALSE", "false", "False")


def read_file(path):
    with open(path, encoding="ascii") as f:
        return f.read()


class TlsCase(harness.E2ETestCase):

    def setUp(self):
        super().setUp()
        self.certs = pki.certificates()

    def write(self, relative, text):
        path = os.path.join(self.tmp, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="ascii") as f:
            f.write(text)
        return path

    def export(self, vault, **env):
        """export --path app against vault; env entries replace the defaults (token only: no
        trust anchor is set unless env names one)."""
        return self.envhatch(["export", "--path", "app"],
                             **{"VAULT_ADDR": vault.addr, "VAULT_TOKEN": fixtures.TOKEN, **env})

    def assertServed(self, result, vault):
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        self.assertEqual(result.stdout, b"export KEY='value'\n")
        self.assertEqual(len(vault.log()), 1)

    def assertRefused(self, result, vault, addr=None):
        """A transport failure on the first request, and nothing reached the server."""
        self.assertEqual(result.returncode, 1, result.stderr.decode())
        self.assertEqual(result.stdout, b"")
        self.assertIn("\n" + READ_PREFIX + 'Get "%s/v1/kv/data/app": ' % (addr or vault.addr),
                      result.stderr.decode())
        self.assertEqual(vault.log(), [])

    def tls_vault(self, **options):
        vault = self.standin(tls=True, **options)
        vault.put_secret("app", {"key": "value"})
        vault.reset_log()
        return vault


class TrustAnchors(TlsCase):

    def test_each_variable_alone_and_which_one_counts(self):
        vault = self.tls_vault()
        ca_text = read_file(self.certs.ca)
        other_text = read_file(self.certs.other_ca)
        # A tree whose right CA sits in a subdirectory, beside an unrelated one at the top.
        self.write("right/sub/deeper/ca.pem", ca_text)
        self.write("right/other.pem", other_text)
        self.write("wrong/sub/other.pem", other_text)
        right_tree = os.path.join(self.tmp, "right")
        wrong_tree = os.path.join(self.tmp, "wrong")
        empty_tree = os.path.join(self.tmp, "empty")
        os.mkdir(empty_tree)
        missing = os.path.join(self.tmp, "missing")
        cases = [
            ("CACERT", {"VAULT_CACERT": self.certs.ca}, True),
            ("CACERT_BYTES", {"VAULT_CACERT_BYTES": ca_text}, True),
            ("CAPATH with the CA in a subdirectory", {"VAULT_CAPATH": right_tree}, True),
            ("CAPATH with another CA only", {"VAULT_CAPATH": wrong_tree}, False),
            ("CAPATH without files", {"VAULT_CAPATH": empty_tree}, False),
            ("no anchor: the server's CA is not a system one", {}, False),
            ("CACERT wrong wins over CAPATH right",
             {"VAULT_CACERT": self.certs.other_ca, "VAULT_CAPATH": right_tree}, False),
            ("CACERT wrong wins over CACERT_BYTES right",
             {"VAULT_CACERT": self.certs.other_ca, "VAULT_CACERT_BYTES": ca_text}, False),
            ("CACERT right: the others are not read",
             {"VAULT_CACERT": self.certs.ca, "VAULT_CACERT_BYTES": "not PEM",
              "VAULT_CAPATH": missing}, True),
            ("CACERT_BYTES wrong wins over CAPATH right",
             {"VAULT_CACERT_BYTES": other_text, "VAULT_CAPATH": right_tree}, False),
            ("CACERT_BYTES right: CAPATH is not read",
             {"VAULT_CACERT_BYTES": ca_text, "VAULT_CAPATH": missing}, True),
        ]
        for what, env, trusted in cases:
            with self.subTest(what):
                vault.reset_log()
                result = self.export(vault, **env)
                if trusted:
                    self.assertServed(result, vault)
                else:
                    self.assertRefused(result, vault)

    def test_capath_error_texts(self):
        ca_text = read_file(self.certs.ca)
        plain = self.standin()
        self.write("notes/ca.pem", ca_text)
        notes = self.write("notes/sub/readme.txt", "not a certificate\n")
        self.write("dangling/ca.pem", ca_text)
        link = os.path.join(self.tmp, "dangling", "gone.pem")
        os.symlink(os.path.join(self.tmp, "nowhere.pem"), link)
        cases = [
            ("a file without PEM in the tree", os.path.join(self.tmp, "notes"),
             "Error loading CA Path: Couldn't parse PEM in: " + notes),
            ("a file that cannot be opened", os.path.join(self.tmp, "dangling"),
             "Error loading file from CAPath: open %s: no such file or directory" % link),
        ]
        for what, tree, text in cases:
            with self.subTest(what):
                self.assertFailsWith(self.export(plain, VAULT_CAPATH=tree), CREATE_PREFIX + text)
        self.assertEqual(plain.log(), [])


class FileKinds(TlsCase):
    """Trust and client files that are not plain files: FIFOs, devices, a pipe from the shell,
    a tree deeper than the stack would allow a recursive walk."""

    def test_fifo_or_device_ends_with_an_error(self):
        plain = self.standin()
        fifo = os.path.join(self.tmp, "fifo")
        os.mkfifo(fifo)
        waited = "read %s: timed out after 10 seconds waiting for the pipe's writer" % fifo
        cert, key = self.certs.client, self.certs.client_key
        cases = [
            ("CACERT a FIFO without a writer", {"VAULT_CACERT": fifo},
             "Error loading CA File: " + waited),
            ("CLIENT_CERT a FIFO without a writer",
             {"VAULT_CLIENT_CERT": fifo, "VAULT_CLIENT_KEY": key}, waited),
            ("CLIENT_KEY a FIFO without a writer",
             {"VAULT_CLIENT_CERT": cert, "VAULT_CLIENT_KEY": fifo}, waited),
            ("CACERT an endless device", {"VAULT_CACERT": "/dev/zero"},
             "Error loading CA File: /dev/zero is neither a regular file nor a pipe"),
            ("CLIENT_KEY an endless device",
             {"VAULT_CLIENT_CERT": cert, "VAULT_CLIENT_KEY": "/dev/zero"},
             "/dev/zero is neither a regular file nor a pipe"),
            ("CAPATH an endless device", {"VAULT_CAPATH": "/dev/zero"},
             "Error loading file from CAPath: /dev/zero is neither a regular file nor a pipe"),
        ]
        # Each FIFO waits out its time; side by side, the table takes that time once.
        with concurrent.futures.ThreadPoolExecutor(len(cases)) as pool:
            runs = [pool.submit(self.export, plain, **env) for _, env, _ in cases]
            for (what, _, text), run in zip(cases, runs):
                with self.subTest(what):
                    self.assertFailsWith(run.result(), CREATE_PREFIX + text)
        self.assertEqual(plain.log(), [])

    def test_capath_passes_over_fifos_and_devices(self):
        vault = self.tls_vault()
        tree = os.path.join(self.tmp, "tree")
        self.write("tree/ca.pem", read_file(self.certs.ca))
        os.mkfifo(os.path.join(tree, "fifo"))
        os.symlink("/dev/zero", os.path.join(tree, "zero.pem"))
        os.mkdir(os.path.join(tree, "sub"))
        os.mkfifo(os.path.join(tree, "sub", "fifo.pem"))
        self.assertServed(self.export(vault, VAULT_CAPATH=tree), vault)

    def test_process_substitution_of_the_shell(self):
        vault = self.tls_vault(tls_client_auth=True)
        script = ('VAULT_CACERT=<(cat "$CA") VAULT_CLIENT_CERT=<(cat "$CERT") '
                  'VAULT_CLIENT_KEY=<(sleep 1; cat "$KEY") '
                  'exec "$ENVHATCH" export --path app')
        env = harness.make_env(self.home, CA=self.certs.ca, CERT=self.certs.client,
                               KEY=self.certs.client_key, ENVHATCH=harness.envhatch_bin(),
                               VAULT_ADDR=vault.addr, VAULT_TOKEN=fixtures.TOKEN)
        result = subprocess.run(["bash", "-c", script], env=env, cwd=self.tmp,
                                stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
        self.assertServed(result, vault)

    def test_tree_deeper_than_a_small_stack_allows_to_recurse(self):
        vault = self.tls_vault()
        # 2,000 levels, the CA at the bottom: a relative path just short of PATH_MAX names it.
        deep = os.path.join(self.tmp, "deep")
        os.mkdir(deep)
        # Python's own removal of the test's directory would recurse as deep.
        self.addCleanup(subprocess.run, ["rm", "-rf", deep], timeout=60)
        level = os.open(deep, os.O_RDONLY | os.O_DIRECTORY)
        try:
            for _ in range(2000):
                os.mkdir("d", dir_fd=level)
                below = os.open("d", os.O_RDONLY | os.O_DIRECTORY, dir_fd=level)
                os.close(level)
                level = below
            ca = os.open("ca.pem", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=level)
            with os.fdopen(ca, "w", encoding="ascii") as f:
                f.write(read_file(self.certs.ca))
        finally:
            os.close(level)
        stack = 1024 * 1024
        env = harness.make_env(self.home, VAULT_ADDR=vault.addr, VAULT_TOKEN=fixtures.TOKEN,
                               VAULT_CAPATH="deep")
        result = subprocess.run(
            [harness.envhatch_bin(), "export", "--path", "app"], env=env, cwd=self.tmp,
            stdin=subprocess.DEVNULL, capture_output=True, timeout=60,
            preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_STACK, (stack, stack)))
        self.assertServed(result, vault)


class ClientCertificate(TlsCase):

    def test_server_demanding_a_client_certificate(self):
        vault = self.tls_vault(tls_client_auth=True)
        self.assertRefused(self.export(vault, VAULT_CACERT=self.certs.ca), vault)
        result = self.export(vault, VAULT_CACERT=self.certs.ca,
                             VAULT_CLIENT_CERT=self.certs.client,
                             VAULT_CLIENT_KEY=self.certs.client_key)
        self.assertServed(result, vault)


class ServerName(TlsCase):

    def test_name_sent_and_verified_while_connecting_to_the_address(self):
        upstream = self.standin()
        upstream.put_secret("app", {"key": "value"})
        upstream.reset_log()
        front = fixtures.Nginx(upstream.addr, self.certs.internal, self.certs.internal_key)
        self.enterContext(front)
        hostport = front.addr[len("https://"):]

        # The certificate names only vault.internal, not the address's 127.0.0.1.
        for name in (None, "other.internal"):
            with self.subTest(server_name=name):
                result = self.export(front, VAULT_CACERT=self.certs.ca,
                                     VAULT_TLS_SERVER_NAME=name)
                self.assertRefused(result, upstream, addr=front.addr)
                self.assertEqual(front.access(), [])

        result = self.export(front, VAULT_CACERT=self.certs.ca,
                             VAULT_TLS_SERVER_NAME="vault.internal")
        self.assertServed(result, upstream)
        [[_, _, method, uri, sent_name, host]] = front.access(expected=1)
        self.assertEqual((method, uri, sent_name, host),
                         ("GET", "/v1/kv/data/app", "vault.internal", hostport))
        self.assertEqual(upstream.log()[0]["headers"]["host"], hostport)


class SkipVerify(TlsCase):

    def test_values_that_turn_verification_off_and_on(self):
        unrelated = self.tls_vault(server_cert=(self.certs.other_server,
                                                self.certs.other_server_key))
        misnamed = self.tls_vault(server_cert=(self.certs.internal, self.certs.internal_key))
        cases = [(value, unrelated, {}, True) for value in TRUE_VALUES]
        cases += [("true", misnamed, {"VAULT_CACERT": self.certs.ca}, True)]
        cases += [(value, unrelated, {}, False) for value in FALSE_VALUES]
        cases += [("false", misnamed, {"VAULT_CACERT": self.certs.ca}, False)]
        for value, vault, env, accepted in cases:
            name = "misnamed" if vault is misnamed else "unrelated CA"
            with self.subTest(value=value, server=name):
                vault.reset_log()
                result = self.export(vault, VAULT_SKIP_VERIFY=value, **env)
                if accepted:
                    self.assertServed(result, vault)
                else:
                    self.assertRefused(result, vault)


class Transport(TlsCase):

    def test_handshake_gives_up_long_before_the_request_limit(self):
        with fixtures.SilentListener() as silent:
            addr = "https://127.0.0.1:%d" % silent.port
            started = time.monotonic()
            result = self.envhatch(["export", "--path", "app"], timeout=90, VAULT_ADDR=addr,
                                   VAULT_TOKEN=fixtures.TOKEN, VAULT_CACERT=self.certs.ca)
            took = time.monotonic() - started
        self.assertEqual(result.returncode, 1, result.stderr.decode())
        self.assertEqual(result.stdout, b"")
        last = result.stderr.decode().rstrip("\n").rsplit("\n", 1)[-1]
        self.assertTrue(last.startswith(READ_PREFIX + 'Get "%s/v1/kv/data/app": ' % addr), last)
        self.assertIn("TLS handshake timeout", last)
        self.assertGreaterEqual(took, 8)
        self.assertLess(took, 30)

    def test_redirect_from_https_to_http_is_refused(self):
        vault = self.tls_vault()
        plain = self.standin()
        plain.put_secret("app", {"key": "plain"})
        plain.reset_log()
        vault.set_mode(standby=plain.addr)
        result = self.export(vault, VAULT_CACERT=self.certs.ca)
        self.assertFailsWith(result, READ_PREFIX + "redirect would cause protocol downgrade")
        self.assertEqual(len(vault.log()), 1)
        self.assertEqual(plain.log(), [])


class CreationErrors(TlsCase):

    def test_first_bad_setting_in_order_wins(self):
        vault = self.standin()
        missing_cert = os.path.join(self.tmp, "missing-cert.pem")
        missing_file = os.path.join(self.tmp, "missing-ca.pem")
        missing_dir = os.path.join(self.tmp, "missing-dir")
        # Each step breaks one setting; a step's run also carries every later step's break, so
        # its text shows that it is checked before them.
        steps = [
            ({"VAULT_MAX_RETRIES": "abc"},
             CREATE_PREFIX + 'strconv.ParseUint: parsing "abc": invalid syntax'),
            ({"VAULT_RATE_LIMIT": "abc"},
             CREATE_PREFIX + "VAULT_RATE_LIMIT was provided but incorrectly formatted"),
            ({"VAULT_CLIENT_TIMEOUT": "abc"},
             CREATE_PREFIX + 'could not parse "VAULT_CLIENT_TIMEOUT"'),
            ({"VAULT_SKIP_VERIFY": "yes"}, CREATE_PREFIX + "could not parse VAULT_SKIP_VERIFY"),
            ({"VAULT_SRV_LOOKUP": "yes"}, CREATE_PREFIX + "could not parse VAULT_SRV_LOOKUP"),
            ({"VAULT_DISABLE_REDIRECTS": "yes"},
             CREATE_PREFIX + "could not parse VAULT_DISABLE_REDIRECTS"),
            ({"VAULT_CLIENT_KEY": None},
             CREATE_PREFIX + "both client cert and client key must be provided"),
            ({"VAULT_CLIENT_CERT": missing_cert,
              "VAULT_CLIENT_KEY": os.path.join(self.tmp, "missing-key.pem")},
             CREATE_PREFIX + "open %s: no such file or directory" % missing_cert),
            ({"VAULT_CACERT": missing_file},
             CREATE_PREFIX + "Error loading CA File: open %s: no such file or directory"
             % missing_file),
            ({"VAULT_CACERT_BYTES": "not PEM"},
             CREATE_PREFIX + "Error appending CA: Couldn't parse PEM"),
            ({"VAULT_CAPATH": missing_dir},
             CREATE_PREFIX + "lstat %s: no such file or directory" % missing_dir),
            ({"VAULT_PROXY_ADDR": ":bad"}, CREATE_PREFIX + 'parse ":bad": missing protocol scheme'),
            ({"VAULT_ADDR": "127.0.0.1:8200"}, "failed to create Vault client: "
             'parse "127.0.0.1:8200": first path segment in URL cannot contain colon'),
        ]
        env = {"VAULT_ADDR": vault.addr, "VAULT_TOKEN": fixtures.TOKEN}
        runs = []
        for step_env, text in reversed(steps):
            env = {**env, **step_env}
            runs.append((env, text))
        for env, text in reversed(runs):
            with self.subTest(text):
                self.assertFailsWith(self.envhatch(["export", "--path", "app"], **env), text)
        self.assertEqual(vault.log(), [])

    def test_client_pair_and_anchor_texts(self):
        vault = self.standin()
        cert, key = self.certs.client, self.certs.client_key
        not_pem = self.write("not.pem", "not PEM\n")
        bad_key = self.write("bad.key", "-----BEGIN PRIVATE KEY-----\nAAAA\n"
                                        "-----END PRIVATE KEY-----\n")
        missing = os.path.join(self.tmp, "missing.key")
        cases = [
            ({"VAULT_CLIENT_CERT": cert}, "both client cert and client key must be provided"),
            ({"VAULT_CLIENT_KEY": key}, "both client cert and client key must be provided"),
            ({"VAULT_CLIENT_CERT": cert, "VAULT_CLIENT_KEY": missing},
             "open %s: no such file or directory" % missing),
            ({"VAULT_CLIENT_CERT": not_pem, "VAULT_CLIENT_KEY": key},
             "tls: failed to find any PEM data in certificate input"),
            ({"VAULT_CLIENT_CERT": cert, "VAULT_CLIENT_KEY": not_pem},
             "tls: failed to find any PEM data in key input"),
            ({"VAULT_CLIENT_CERT": cert, "VAULT_CLIENT_KEY": bad_key},
             "tls: failed to parse private key"),
            ({"VAULT_CLIENT_CERT": cert, "VAULT_CLIENT_KEY": self.certs.server_key},
             "tls: private key does not match public key"),
            # PEM, but no certificate in it.
            ({"VAULT_CACERT": key}, "Error loading CA File: Couldn't parse PEM in: " + key),
            ({"VAULT_CACERT_BYTES": read_file(key)}, "Error appending CA: Couldn't parse PEM"),
            ({"VAULT_HTTP_PROXY": ":bad"}, 'parse ":bad": missing protocol scheme'),
            ({"VAULT_SKIP_VERIFY": "tRUE"}, "could not parse VAULT_SKIP_VERIFY"),
            ({"VAULT_SRV_LOOKUP": "on"}, "could not parse VAULT_SRV_LOOKUP"),
        ]
        for env, text in cases:
            with self.subTest(env=env):
                result = self.export(vault, **env)
                self.assertFailsWith(result, CREATE_PREFIX + text)
        self.assertEqual(vault.log(), [])


class SystemStore(TlsCase):
    """Without a trust variable the system's store counts: the bundle where Debian keeps it,
    or the directory of files named by subject hash. The test's CA takes the store's place
    in a mount namespace of the run's own."""

    def test_bundle_or_hashed_directory(self):
        if harness.WINE_PREFIX:
            self.skipTest("the Windows build reads the system's own store")
        if os.geteuid() != 0:
            self.skipTest("needs root to mount over /etc/ssl/certs (unshare --mount)")
        if not os.path.isdir("/etc/ssl/certs"):
            self.skipTest("no /etc/ssl/certs")
        probe = subprocess.run(["unshare", "--mount", "true"], stdin=subprocess.DEVNULL,
                               capture_output=True, timeout=30)
        if probe.returncode != 0:
            self.skipTest("unshare --mount failed: %s" % probe.stderr.decode().strip())
        subject_hash = subprocess.run(
            ["openssl", "x509", "-hash", "-noout", "-in", self.certs.ca], check=True,
            stdin=subprocess.DEVNULL, capture_output=True, timeout=30).stdout.decode().strip()
        vault = self.tls_vault()
        cases = [
            ("Debian's bundle", "ca-certificates.crt", True),
            ("the directory", subject_hash + ".0", True),
            ("a name the directory lookup does not find", "ca.pem", False),
        ]
        for what, name, trusted in cases:
            with self.subTest(what):
                vault.reset_log()
                result = self.export_with_store(vault, name)
                if trusted:
                    self.assertServed(result, vault)
                else:
                    self.assertRefused(result, vault)

    def export_with_store(self, vault, name):
        """export --path app with a tmpfs on /etc/ssl/certs that holds only the test's CA,
        as `name`."""
        script = ('set -e\n'
                  'mount -t tmpfs tmpfs /etc/ssl/certs\n'
                  'cp "$CA" "/etc/ssl/certs/$NAME"\n'
                  'exec "$ENVHATCH" export --path app\n')
        env = harness.make_env(self.home, CA=self.certs.ca, NAME=name,
                               ENVHATCH=harness.envhatch_bin(), VAULT_ADDR=vault.addr,
                               VAULT_TOKEN=fixtures.TOKEN)
        return subprocess.run(["unshare", "--mount", "sh", "-c", script], env=env, cwd=self.tmp,
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=60)


if __name__ == "__main__":
    unittest.main()
