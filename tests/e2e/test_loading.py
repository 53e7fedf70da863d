"""Loading secrets end to end: the credential dispatch, the logins, the vault program, the
project file and collection, against the stand-in Vault."""

import json
import os
import stat
import unittest

import fixtures
import harness
from expect import PATHS_REQUIRED, api_error

ID_TOKEN = "header.payload.sig"  # the stand-in's JWT for the role team_app


class LoadingCase(harness.E2ETestCase):

    def setUp(self):
        super().setUp()
        self.vault = self.standin()
        self.vault.put_secret("app/a", {"key": "from a", "only_a": "1"})
        self.vault.put_secret("app/b", {"key": "from b"})
        self.vault.put_secret("team/app", {"team": "yes"})
        self.bin = os.path.join(self.tmp, "bin")
        os.mkdir(self.bin)

    def env(self, **extra):
        """VAULT_ADDR, a PATH that starts with our bin directory, and extra."""
        base = {"VAULT_ADDR": self.vault.addr, "PATH": self.bin + ":/usr/bin:/bin"}
        base.update(extra)
        return base

    def fake_vault(self, output, status=0):
        """A vault program in self.bin that records its call into a fresh directory (returned)
        and prints `output`."""
        self.calls = getattr(self, "calls", 0) + 1
        record = os.path.join(self.tmp, "vault-call-%d" % self.calls)
        os.mkdir(record)
        script = os.path.join(self.bin, "vault")
        with open(script, "w", encoding="utf-8") as f:
            f.write("#!/bin/sh\n"
                    "printf '%%s\\n' \"$@\" > '%s/args'\n"
                    "pwd > '%s/cwd'\n"
                    "cat > '%s/stdin'\n"
                    "printf '%%s' \"$VAULT_ADDR\" > '%s/addr'\n"
                    "echo 'vault says something on its standard error' >&2\n"
                    "printf '%%s' '%s'\n"
                    "exit %d\n" % (record, record, record, record, output, status))
        os.chmod(script, stat.S_IRWXU)
        return record

    def called(self, record):
        return os.path.exists(os.path.join(record, "args"))

    def read(self, record, name):
        with open(os.path.join(record, name), encoding="utf-8") as f:
            return f.read()

    def requests(self):
        return [(r["method"], r["path"], r["headers"].get("x-vault-token"), r["body"])
                for r in self.vault.log()]


class DispatchTest(LoadingCase):

    def test_id_token_wins_over_token_and_approle_pair(self):
        result = self.envhatch(["export", "-p", "app/a", "--role", "team_app"],
                               **self.env(VAULT_ID_TOKEN=ID_TOKEN, VAULT_TOKEN=fixtures.TOKEN,
                                          VAULT_ROLE_ID="r1", VAULT_SECRET_ID="s1"))
        self.assertEqual(result.stderr, b"")
        self.assertEqual(result.stdout, b"export KEY='from a'\nexport ONLY_A='1'\n")
        self.assertEqual(self.requests(), [
            ("PUT", "/v1/auth/jwt/login", ID_TOKEN,
             '{"jwt":"header.payload.sig","role":"team_app"}'),
            ("GET", "/v1/kv/data/app/a", fixtures.JWT_TOKEN, ""),
        ])

    def test_approle_wins_over_token_and_carries_it(self):
        result = self.envhatch(["export", "-p", "app/a", "--role-id", "r1"],
                               **self.env(VAULT_TOKEN=fixtures.TOKEN, VAULT_SECRET_ID="s1"))
        self.assertEqual(result.stderr, b"")
        self.assertEqual(result.returncode, 0)
        self.assertEqual(self.requests(), [
            ("PUT", "/v1/auth/approle/login", fixtures.TOKEN,
             '{"role_id":"r1","secret_id":"s1"}'),
            ("GET", "/v1/kv/data/app/a", fixtures.APPROLE_TOKEN, ""),
        ])

    def test_approle_without_token_sends_no_token_header(self):
        result = self.envhatch(["export", "-p", "app/a", "--role-id", "r1", "--secret-id", "s1"],
                               **self.env())
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.requests()[0][:3], ("PUT", "/v1/auth/approle/login", None))

    def test_half_pair_selects_nothing(self):
        record = self.fake_vault('{"data":{"id":"dev-token"}}')
        for half in ({"VAULT_ROLE_ID": "r1"}, {"VAULT_SECRET_ID": "s1"}):
            with self.subTest(half=half):
                self.vault.reset_log()
                result = self.envhatch(["export", "-p", "app/a"], **self.env(**half))
                self.assertErrorPath(
                    result, "failed to read secrets from path app/a: error encountered while "
                    "reading secret at kv/data/app/a: " + api_error(
                        "GET", self.vault.addr + "/v1/kv/data/app/a", 403, "permission denied"))
                self.assertEqual(self.requests(), [("GET", "/v1/kv/data/app/a", None, "")])
        self.assertFalse(self.called(record))

    def test_half_pair_with_token_uses_the_token(self):
        result = self.envhatch(["export", "-p", "app/a"],
                               **self.env(VAULT_TOKEN=fixtures.TOKEN, VAULT_ROLE_ID="r1"))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.requests(), [("GET", "/v1/kv/data/app/a", fixtures.TOKEN, "")])

    def test_no_credential_runs_the_vault_program(self):
        record = self.fake_vault('{\n  "data": {\n    "id": "dev-token",\n    "ttl": 0\n  }\n}\n')
        result = self.envhatch(["export", "-p", "app/b"], **self.env())
        self.assertEqual(result.stderr, b"")
        self.assertEqual(result.stdout, b"export KEY='from b'\n")
        self.assertEqual(self.read(record, "args"), "token\nlookup\n-format=json\n")
        self.assertEqual(self.read(record, "cwd").strip(), os.path.realpath(self.tmp))
        self.assertEqual(self.read(record, "stdin"), "")
        self.assertEqual(self.read(record, "addr"), self.vault.addr)
        self.assertEqual(self.requests(), [("GET", "/v1/kv/data/app/b", fixtures.TOKEN, "")])


class RevokeTokenTest(LoadingCase):
    """ENVHATCH_REVOKE_TOKEN=1: a login's token is revoked once the reads are done."""

    SOURCES = {
        # source: (credentials, token used for the reads, revoked)
        "AppRole": ({"VAULT_ROLE_ID": "r1", "VAULT_SECRET_ID": "s1"}, fixtures.APPROLE_TOKEN,
                    True),
        "JWT": ({"VAULT_ID_TOKEN": ID_TOKEN, "ENVHATCH_ROLE": "team_app"}, fixtures.JWT_TOKEN,
                True),
        "VAULT_TOKEN": ({"VAULT_TOKEN": fixtures.TOKEN}, fixtures.TOKEN, False),
        "vault program": ({}, fixtures.TOKEN, False),
    }

    def token_works(self, token):
        status, _, _ = self.vault.request("GET", "/v1/kv/data/app/b", headers={"X-Vault-Token": token})
        return status == 200

    def test_only_a_login_token_is_revoked_after_the_reads(self):
        self.fake_vault('{"data": {"id": "%s"}}' % fixtures.TOKEN)
        for source, (credentials, token, revoked) in self.SOURCES.items():
            with self.subTest(source):
                self.vault.reset_log()
                result = self.envhatch(["export", "-p", "app/a,app/b"], ENVHATCH_REVOKE_TOKEN="1",
                                       **self.env(**credentials))
                self.assertOutput(result, b"export KEY='from b'\nexport ONLY_A='1'\n")
                reads = [("GET", "/v1/kv/data/app/a", token, ""),
                         ("GET", "/v1/kv/data/app/b", token, "")]
                revocation = [("PUT", "/v1/auth/token/revoke-self", token, "")]
                self.assertEqual(self.requests()[-3 if revoked else -2:],
                                 reads + (revocation if revoked else []))
                self.assertEqual(self.token_works(token), not revoked)
                self.vault.add_token(token)

    def test_unset_keeps_the_login_token(self):
        result = self.envhatch(["env", "-p", "app/b"], **self.env(VAULT_ROLE_ID="r1",
                                                                  VAULT_SECRET_ID="s1"))
        self.assertOutput(result, b"")
        self.assertNotIn("/v1/auth/token/revoke-self", [r[1] for r in self.requests()])
        self.assertTrue(self.token_works(fixtures.APPROLE_TOKEN))

    def test_revoked_before_the_child_starts_and_after_a_failed_read(self):
        login = {"VAULT_ROLE_ID": "r1", "VAULT_SECRET_ID": "s1", "ENVHATCH_REVOKE_TOKEN": "1"}
        # The child asks the server whether the token still works.
        probe = ("import sys, urllib.request, urllib.error\n"
                 "request = urllib.request.Request(sys.argv[1] + '/v1/kv/data/app/b',"
                 " headers={'X-Vault-Token': sys.argv[2]})\n"
                 "try:\n    print(urllib.request.urlopen(request, timeout=10).status)\n"
                 "except urllib.error.HTTPError as error:\n    print(error.code)\n")
        result = self.envhatch(["run", "-p", "app/b", "--", "python3", "-c", probe,
                                self.vault.addr, fixtures.APPROLE_TOKEN], **self.env(**login))
        self.assertOutput(result, b"403\n")

        self.vault.add_token(fixtures.APPROLE_TOKEN)
        result = self.envhatch(["export", "-p", "missing"], **self.env(**login))
        self.assertErrorPath(result, "failed to read secrets from path missing: secret not "
                                     "found: at kv/data/missing")
        self.assertFalse(self.token_works(fixtures.APPROLE_TOKEN))

    def test_failed_revocation_is_one_warning_line(self):
        login = {"VAULT_ROLE_ID": "r1", "VAULT_SECRET_ID": "s1", "ENVHATCH_REVOKE_TOKEN": "1"}
        self.vault.script("/v1/auth/token/revoke-self",
                          [{"status": 500, "body": '{"errors":["internal error"]}\n'}])
        result = self.envhatch(["export", "-p", "app/b"], **self.env(**login))
        self.assertEqual((result.returncode, result.stdout), (0, b"export KEY='from b'\n"))
        stderr = result.stderr.decode()
        self.assertRegex(stderr, r"\Awarning: failed to revoke the login token: [^\n]*"
                                 r"internal error[^\n]*\n\Z")
        self.assertNotIn(fixtures.APPROLE_TOKEN, stderr)

        # A server that closes the connection (a reused connection is tried once more): the
        # same warning, the same outcome.
        self.vault.script("/v1/auth/token/revoke-self", [{"drop": True}, {"drop": True}])
        result = self.envhatch(["run", "-p", "app/b", "--", "sh", "-c", "echo \"$KEY\""],
                               **self.env(**login))
        self.assertEqual((result.returncode, result.stdout), (0, b"from b\n"))
        self.assertRegex(result.stderr.decode(),
                         r"\Awarning: failed to revoke the login token: [^\n]+\n\Z")

    def test_other_values_fail_before_anything_is_loaded(self):
        self.vault.reset_log()
        result = self.envhatch(["export", "-p", "app/b"], ENVHATCH_REVOKE_TOKEN="true",
                               **self.env(VAULT_TOKEN=fixtures.TOKEN))
        self.assertErrorPath(result, 'unknown ENVHATCH_REVOKE_TOKEN "true": use 1, or leave it '
                                     'unset')
        self.assertEqual(self.vault.log(), [])


class VaultProgramTest(LoadingCase):

    def test_failures(self):
        cases = [
            ("exit status", "", 2, "failed to get token from vault CLI: exit status 2"),
            ("empty output", "", 0, "failed to parse vault CLI output: unexpected end of JSON input"),
            ("not JSON", "Error", 0, "failed to parse vault CLI output: invalid character 'E' "
             "looking for beginning of value"),
            ("id not text", '{"data":{"id":1}}', 0,
             "failed to parse vault CLI output: cannot read number into data.id: expected string"),
        ]
        for what, output, status, text in cases:
            with self.subTest(what):
                record = self.fake_vault(output, status)
                result = self.envhatch(["export", "-p", "app/a"], **self.env())
                self.assertErrorPath(result, text)
                self.assertNotIn(b"vault says", result.stderr)
                self.assertTrue(self.called(record))
        self.assertEqual(self.vault.log(), [])

    def test_output_without_id_reads_without_token(self):
        self.fake_vault('{"data":null}')
        result = self.envhatch(["export", "-p", "app/a"], **self.env())
        self.assertEqual(result.returncode, 1)
        self.assertEqual(self.requests(), [("GET", "/v1/kv/data/app/a", None, "")])

    def test_not_found(self):
        result = self.envhatch(["export", "-p", "app/a"], **self.env())
        self.assertErrorPath(result, 'failed to get token from vault CLI: exec: "vault": '
                             "executable file not found in $PATH")
        self.assertEqual(self.vault.log(), [])

    def test_match_through_relative_path_entry_is_refused(self):
        self.fake_vault('{"data":{"id":"dev-token"}}')
        for path in ("bin:/usr/bin:/bin", ":/usr/bin:/bin"):
            with self.subTest(path=path):
                cwd = self.tmp if path.startswith("bin") else self.bin
                result = self.envhatch(["export", "-p", "app/a"], cwd=cwd,
                                       **self.env(PATH=path))
                self.assertErrorPath(result, 'failed to get token from vault CLI: exec: "vault": '
                                     "cannot run executable found relative to current "
                                     "directory")
        self.assertEqual(self.vault.log(), [])


class LoginTest(LoadingCase):

    def test_role_derived_from_first_path(self):
        result = self.envhatch(["export", "-p", "team/app,app/a"],
                               **self.env(VAULT_ID_TOKEN=ID_TOKEN))
        self.assertEqual(result.stderr.decode(),
                         "No role specified, using calculated role name: team_app\n")
        self.assertEqual(result.stdout, b"export KEY='from a'\nexport ONLY_A='1'\n"
                         b"export TEAM='yes'\n")
        self.assertEqual(self.requests()[0][3], '{"jwt":"header.payload.sig","role":"team_app"}')

    def test_jwt_api_error_after_the_note(self):
        result = self.envhatch(["export", "-p", "other/x"], **self.env(VAULT_ID_TOKEN=ID_TOKEN))
        text = ("failed to resolve ID token: " + api_error(
            "PUT", self.vault.addr + "/v1/auth/jwt/login", 400,
            'role "other_x" could not be found'))
        self.assertErrorPath(result, text,
                             before="No role specified, using calculated role name: other_x\n")
        self.assertEqual(len(self.vault.log()), 1)

    def test_id_token_with_line_break_is_not_sent(self):
        result = self.envhatch(["export", "-p", "app/a", "-r", "team_app"],
                               **self.env(VAULT_ID_TOKEN=ID_TOKEN + "\n"))
        self.assertErrorPath(result, "failed to resolve ID token: configured Vault token "
                             "contains non-printable characters and cannot be used")
        self.assertEqual(self.vault.log(), [])

    def test_approle_api_error(self):
        result = self.envhatch(["export", "-p", "app/a"],
                               **self.env(VAULT_ROLE_ID="r1", VAULT_SECRET_ID="wrong"))
        self.assertErrorPath(result, "failed to authenticate with AppRole: " + api_error(
            "PUT", self.vault.addr + "/v1/auth/approle/login", 400, "invalid role or secret ID"))
        self.assertEqual(len(self.vault.log()), 1)

    def test_success_without_token_object(self):
        answers = [
            ("empty body", {"status": 204}, "the login returned no answer"),
            ("no auth", {"status": 200, "body": '{"data":{"x":"y"},"auth":null}\n'},
             "the login answer holds no auth"),
            ("404 of white space", {"status": 404, "body": " \n"}, "the login returned no answer"),
        ]
        logins = [("approle", {"VAULT_ROLE_ID": "r1", "VAULT_SECRET_ID": "s1"},
                   "failed to authenticate with AppRole: "),
                  ("jwt", {"VAULT_ID_TOKEN": ID_TOKEN, "ENVHATCH_ROLE": "team_app"},
                   "failed to resolve ID token: ")]
        for method, env, prefix in logins:
            for what, answer, text in answers:
                with self.subTest(method=method, answer=what):
                    self.vault.reset_log()
                    self.vault.script("/v1/auth/%s/login" % method, [answer], method="PUT")
                    result = self.envhatch(["export", "-p", "app/a"], **self.env(**env))
                    self.assertErrorPath(result, prefix + text)
                    self.assertEqual(len(self.vault.log()), 1)

    def test_auth_without_client_token_reads_without_token(self):
        self.vault.script("/v1/auth/approle/login",
                          [{"status": 200, "body": '{"auth":{"accessor":"x"}}\n'}], method="PUT")
        result = self.envhatch(["export", "-p", "app/a"],
                               **self.env(VAULT_TOKEN=fixtures.TOKEN, VAULT_ROLE_ID="r1",
                                          VAULT_SECRET_ID="s1"))
        self.assertEqual(result.returncode, 1)
        self.assertEqual(self.requests()[1][:3], ("GET", "/v1/kv/data/app/a", None))


class ProjectFileTest(LoadingCase):

    def write_config(self, directory, content):
        os.makedirs(directory, exist_ok=True)
        with open(os.path.join(directory, ".ovix.json"), "w", encoding="utf-8") as f:
            f.write(content)

    def test_found_from_a_subdirectory(self):
        self.vault.put_secret("app/s", {"from": "secret mount"}, mount="secret")
        self.write_config(self.tmp, json.dumps(
            {"secrets": {"paths": ["app/a", "app/b"], "path": "app/s", "engine": "secret"}}))
        sub = os.path.join(self.tmp, "sub", "deeper")
        os.makedirs(sub)
        result = self.envhatch(["export"], cwd=sub, **self.env(VAULT_TOKEN=fixtures.TOKEN,
                                                               ENVHATCH_ENGINE="kv"))
        self.assertEqual(result.stderr, b"")
        self.assertEqual(result.stdout, b"export FROM='secret mount'\n")
        self.assertEqual([r[1] for r in self.requests()], ["/v1/secret/data/app/s"])

    def test_found_in_directories_named_outside_ascii(self):
        # As user profile folders often are; the Windows program must name them in UTF-16 to
        # the system, not in the ANSI code page.
        for name in ("pr\u00f6ject d\u00efr", "\u65e5\u672c"):
            with self.subTest(name):
                project = os.path.join(os.path.realpath(self.tmp), name)
                self.write_config(project, '{"secrets": {"path": "app/b"}}')
                sub = os.path.join(project, "sub")
                os.makedirs(sub)
                for cwd in (project, sub):
                    result = self.envhatch(["export"], cwd=cwd,
                                           **self.env(VAULT_TOKEN=fixtures.TOKEN))
                    self.assertEqual((result.returncode, result.stderr), (0, b""))
                    self.assertEqual(result.stdout, b"export KEY='from b'\n")
                result = self.envhatch(["env"], cwd=sub, **self.env(VAULT_TOKEN=fixtures.TOKEN))
                self.assertEqual((result.returncode, result.stderr), (0, b""))
                with open(os.path.join(sub, ".env"), "rb") as f:
                    self.assertEqual(f.read(), b'KEY="from b"\n')

                # The path in an error is the same text, in UTF-8.
                os.mkdir(os.path.join(sub, ".ovix.json"))
                named = os.path.join(sub, ".ovix.json")
                if harness.WINE_PREFIX:
                    named = harness.windows_path(named)
                result = self.envhatch(["export"], cwd=sub, **self.env(VAULT_TOKEN=fixtures.TOKEN))
                self.assertErrorPath(result, "failed to read config file: " + named +
                                     " is not a regular file")

    def test_paths_list_in_order_later_wins(self):
        self.write_config(self.tmp, '{"Secrets": {"PATHS": ["app/a", "app/b"]}}')
        result = self.envhatch(["export"], **self.env(VAULT_TOKEN=fixtures.TOKEN))
        self.assertEqual(result.stdout, b"export KEY='from b'\nexport ONLY_A='1'\n")

    def test_hidden_by_a_nearer_empty_file(self):
        self.write_config(self.tmp, '{"secrets": {"path": "app/a"}}')
        sub = os.path.join(self.tmp, "sub")
        self.write_config(sub, "{}")
        result = self.envhatch(["export"], cwd=sub, **self.env(VAULT_TOKEN=fixtures.TOKEN))
        self.assertErrorPath(result, PATHS_REQUIRED)
        self.assertEqual(self.vault.log(), [])

    def test_malformed_file_fails_even_with_every_option(self):
        cases = [
            ("empty", "", "unexpected end of JSON input"),
            ("stray character", "{} x", "invalid character 'x' after top-level value"),
            ("path a number", '{"secrets": {"path": 1}}',
             "cannot read number into secrets.path: expected string"),
            ("paths a text", '{"secrets": {"paths": "app/a,app/b"}}',
             "cannot read string into secrets.paths: expected array"),
        ]
        for what, content, text in cases:
            with self.subTest(what):
                self.write_config(self.tmp, content)
                result = self.envhatch(
                    ["export", "-p", "app/a", "-e", "kv", "-r", "x"],
                    **self.env(VAULT_TOKEN=fixtures.TOKEN))
                self.assertErrorPath(result, "failed to parse config file: " + text)
        self.assertEqual(self.vault.log(), [])

    def test_refuses_a_file_that_is_not_safe_to_read(self):
        root = os.path.realpath(self.tmp)
        config = os.path.join(root, ".ovix.json")

        def writable_by_anyone():
            self.write_config(root, "{}")
            os.chmod(config, 0o666)

        cases = [
            # Opening a FIFO that nobody writes would wait for ever.
            ("FIFO", lambda: os.mkfifo(config), config + " is not a regular file"),
            ("too large", lambda: self.write_config(root, "{}" + " " * (1 << 20)),
             config + " is larger than 1 MiB"),
            ("writable by anyone", writable_by_anyone,
             config + " is writable by other users; not reading it"),
        ]
        for what, make, text in cases:
            with self.subTest(what):
                if os.path.lexists(config):
                    os.unlink(config)
                make()
                result = self.envhatch(["export", "-p", "app/a"], timeout=10,
                                       **self.env(VAULT_TOKEN=fixtures.TOKEN))
                self.assertErrorPath(result, "failed to read config file: " + text)
        self.assertEqual(self.vault.log(), [])

    def test_file_of_another_user(self):
        if os.geteuid() != 0:
            self.skipTest("giving a file to another user needs root")
        other = 1000
        # A directory like /tmp, where anyone may add a file above someone else's work.
        shared = os.path.join(os.path.realpath(self.tmp), "shared")
        project = os.path.join(shared, "project")
        os.makedirs(project)
        os.chmod(shared, 0o1777)
        self.write_config(shared, '{"secrets": {"path": "app/b"}}')
        os.chown(os.path.join(shared, ".ovix.json"), other, other)
        result = self.envhatch(["export"], cwd=project, **self.env(VAULT_TOKEN=fixtures.TOKEN))
        self.assertErrorPath(result, "failed to read config file: " + shared + "/.ovix.json "
                             "belongs to another user and is in a directory that other users "
                             "can write; not reading it")
        self.assertEqual(self.vault.log(), [])

        # Root in a container, in a checkout that belongs to the developer: read as usual.
        os.chmod(shared, 0o755)
        os.chown(shared, other, other)
        result = self.envhatch(["export"], cwd=project, **self.env(VAULT_TOKEN=fixtures.TOKEN))
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        self.assertEqual(result.stdout, b"export KEY='from b'\n")

    def test_options_override_the_file(self):
        self.vault.put_secret("app/a", {"mount": "secret"}, mount="secret")
        self.write_config(self.tmp, '{"secrets": {"paths": ["app/b"], "engine": "secret", '
                          '"role": "file_role"}}')
        result = self.envhatch(["export", "-p", "app/a"],
                               **self.env(VAULT_ID_TOKEN=ID_TOKEN, ENVHATCH_ROLE="team_app"))
        # The option's path, the file's engine and the file's role (over ENVHATCH_ROLE).
        self.assertErrorPath(result, "failed to resolve ID token: " + api_error(
            "PUT", self.vault.addr + "/v1/auth/jwt/login", 400,
            'role "file_role" could not be found'))
        result = self.envhatch(["export", "-p", "app/a", "-r", "team_app"],
                               **self.env(VAULT_ID_TOKEN=ID_TOKEN))
        self.assertEqual(result.stdout, b"export MOUNT='secret'\n")


class CollectionTest(LoadingCase):

    def test_environment_paths_trimmed_and_blank_skipped(self):
        result = self.envhatch(["export"], **self.env(VAULT_TOKEN=fixtures.TOKEN,
                                                      ENVHATCH_PATH="app/a , ,\tapp/b"))
        self.assertEqual(result.stderr, b"")
        self.assertEqual(result.stdout, b"export KEY='from b'\nexport ONLY_A='1'\n")
        self.assertEqual([r[1] for r in self.requests()],
                         ["/v1/kv/data/app/a", "/v1/kv/data/app/b"])

    def test_only_blank_paths_give_nothing_after_the_login(self):
        record = self.fake_vault('{"data":{"id":"dev-token"}}')
        result = self.envhatch(["export"], **self.env(ENVHATCH_PATH=","))
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, b"", b""))
        self.assertTrue(self.called(record))
        self.assertEqual(self.vault.log(), [])

    def test_read_failures(self):
        self.vault.delete_secret("app/b")
        cases = [
            ("deleted version", " app/b ", "no secrets found at path: app/b"),
            ("second path missing", "app/a,app/none",
             "failed to read secrets from path app/none: secret not found: at kv/data/app/none"),
        ]
        for what, paths, text in cases:
            with self.subTest(what):
                result = self.envhatch(["export", "-p", paths],
                                       **self.env(VAULT_TOKEN=fixtures.TOKEN))
                self.assertErrorPath(result, text)


if __name__ == "__main__":
    unittest.main()
