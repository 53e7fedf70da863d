"""The Vault client end to end: requests as the stand-in sees them, retries, redirects, the
time limit, error texts, one connection per run and the Unix socket."""

import base64
import time
import unittest

import fixtures
import harness
from expect import READ_PREFIX, api_error


class VaultClientCase(harness.E2ETestCase):

    def setUp(self):
        super().setUp()
        self.vault = self.standin()
        self.vault.put_secret("app", {"key": "value"})

    def export(self, *paths, vault=None, **env):
        vault = vault or self.vault
        return self.envhatch(["export", "--path", ",".join(paths or ["app"])],
                             **vault.client_env(**env))

    def reads(self):
        return [entry for entry in self.vault.log() if entry["path"].startswith("/v1/kv/")]


class RequestShape(VaultClientCase):

    def test_read_carries_vault_headers_and_no_content_type(self):
        result = self.export(VAULT_NAMESPACE="team", VAULT_WRAP_TTL="5m")
        # A wrapped read has no data map, so the load finds no secret.
        self.assertFailsWith(result, "no secrets found at path: app")
        [entry] = self.reads()
        headers = entry["headers"]
        self.assertEqual(entry["method"], "GET")
        self.assertEqual(entry["path"], "/v1/kv/data/app")
        self.assertEqual(headers["x-vault-request"], "true")
        self.assertEqual(headers["x-vault-token"], fixtures.TOKEN)
        self.assertEqual(headers["x-vault-namespace"], "team")
        self.assertEqual(headers["x-vault-wrap-ttl"], "5m")
        self.assertEqual(headers["host"], self.vault.addr[len("http://"):])
        self.assertNotIn("content-type", headers)
        self.assertNotIn("authorization", headers)
        # Compressed answers are not asked for: a small one could expand without bound.
        self.assertNotIn("accept-encoding", headers)

    def test_path_prefix_cleaning_and_basic_authentication(self):
        addr = self.vault.addr.replace("http://", "http://user:pa%3Ass@") + "/vault"
        self.vault.script("/vault/v1/kv/data/my%20app", [{"status": 403,
                                                         "body": '{"errors":["denied"]}'}])
        result = self.envhatch(["export", "--engine", "kv/", "--path", "/my app/"],
                               VAULT_ADDR=addr, VAULT_TOKEN=fixtures.TOKEN)
        # The location is built from the two texts as passed; the URL masks the password.
        masked = self.vault.addr.replace("http://", "http://user:xxxxx@")
        self.assertFailsWith(result, (
            "failed to read secrets from path /my app/: error encountered while reading secret "
            "at kv//data//my app/: " + api_error("GET", masked + "/vault/v1/kv/data/my%20app",
                                                 403, "denied")))
        [entry] = self.vault.log()
        self.assertEqual(entry["path"], "/vault/v1/kv/data/my%20app")
        self.assertEqual(entry["headers"]["authorization"],
                         "Basic " + base64.b64encode(b"user:pa:ss").decode())
        self.assertEqual(entry["headers"]["x-vault-token"], fixtures.TOKEN)

    def test_login_write_sends_sorted_compact_json_without_content_type(self):
        result = self.export(token=None, VAULT_ROLE_ID="r1", VAULT_SECRET_ID="s1")
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        login = self.vault.log()[0]
        self.assertEqual(login["method"], "PUT")
        self.assertEqual(login["path"], "/v1/auth/approle/login")
        self.assertEqual(login["body"], '{"role_id":"r1","secret_id":"s1"}')
        self.assertNotIn("content-type", login["headers"])
        self.assertNotIn("expect", login["headers"])

    def test_one_connection_for_every_request_of_a_run(self):
        self.vault.put_secret("app/b", {"b": "2"})
        self.vault.put_secret("app/c", {"c": "3"})
        result = self.export("app", "app/b", "app/c", token=None,
                             VAULT_ROLE_ID="r1", VAULT_SECRET_ID="s1")
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        log = self.vault.log()
        self.assertEqual(len(log), 4)
        self.assertEqual({entry["connection"] for entry in log}, {log[0]["connection"]})

    def test_unix_socket(self):
        vault = self.standin(unix=True)
        vault.put_secret("app", {"over": "socket"})
        result = self.export(vault=vault)
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        self.assertEqual(result.stdout, b"export OVER='socket'\n")
        [entry] = vault.log()
        self.assertEqual(entry["path"], "/v1/kv/data/app")
        self.assertEqual(entry["headers"]["host"], "localhost")


class Retries(VaultClientCase):

    def test_retried_statuses_then_success(self):
        for status in (503, 412):
            with self.subTest(status=status):
                self.vault.reset_log()
                self.vault.script("/v1/kv/data/app", [{"status": status, "body": "{\"errors\":[]}"}])
                started = time.monotonic()
                result = self.export(VAULT_MAX_RETRIES="1")
                waited = time.monotonic() - started
                self.assertEqual(result.returncode, 0, result.stderr.decode())
                self.assertEqual(result.stdout, b"export KEY='value'\n")
                self.assertEqual(len(self.reads()), 2)
                self.assertGreaterEqual(waited, 1.0)
                # A short retried answer is read whole, so its connection is used again.
                self.assertEqual(len({entry["connection"] for entry in self.reads()}), 1)

    def test_final_statuses_are_not_retried(self):
        for status in (501, 429, 404, 400):
            with self.subTest(status=status):
                self.vault.reset_log()
                self.vault.script("/v1/kv/data/app",
                                  [{"status": status, "body": "{\"errors\":[\"no %d\"]}" % status}])
                result = self.export(VAULT_MAX_RETRIES="1")
                self.assertEqual(result.returncode, 1)
                self.assertEqual(len(self.reads()), 1)

    def test_last_answer_of_exhausted_retries_is_reported(self):
        self.vault.script("/v1/kv/data/app", [
            {"status": 503, "body": "{\"errors\":[\"first\"]}"},
            {"status": 502, "body": "<html>bad gateway</html>"}])
        result = self.export(VAULT_MAX_RETRIES="1")
        self.assertFailsWith(result, READ_PREFIX + api_error(
            "GET", self.vault.addr + "/v1/kv/data/app", 502, raw="<html>bad gateway</html>"))
        self.assertEqual(len(self.reads()), 2)

    def test_long_body_of_retried_answer_is_not_read_whole(self):
        long_text = "x" * 200000
        self.vault.script("/v1/kv/data/app", [
            {"status": 503, "body": long_text},
            {"status": 502, "body": "<html>%s</html>" % long_text}])
        result = self.export(VAULT_MAX_RETRIES="1")
        # The last answer is read whole, and its first 64 KiB shown; the retried one is read
        # only in part, so its connection cannot carry the next attempt.
        body = "<html>%s</html>" % long_text
        self.assertFailsWith(result, READ_PREFIX + api_error(
            "GET", self.vault.addr + "/v1/kv/data/app", 502,
            raw="%s\n... (%d more bytes not shown)" % (body[:65536], len(body) - 65536)))
        first, second = self.reads()
        self.assertNotEqual(first["connection"], second["connection"])

    def test_unsupported_scheme_fails_once(self):
        addr = self.vault.addr.replace("http://", "ftp://")
        result = self.envhatch(["export", "--path", "app"], VAULT_ADDR=addr,
                               VAULT_TOKEN=fixtures.TOKEN, VAULT_MAX_RETRIES="2")
        self.assertFailsWith(result, READ_PREFIX + 'Get "%s/v1/kv/data/app": '
                             'unsupported protocol scheme "ftp"' % addr)
        self.assertEqual(self.vault.log(), [])

    def test_refused_connection_names_method_and_url(self):
        addr = "http://127.0.0.1:%d" % fixtures.free_port()
        result = self.envhatch(["export", "--path", "app"], VAULT_ADDR=addr,
                               VAULT_TOKEN=fixtures.TOKEN)
        self.assertEqual(result.returncode, 1)
        self.assertIn("\n" + READ_PREFIX + 'Get "%s/v1/kv/data/app": ' % addr,
                      result.stderr.decode())

    def test_time_limit_covers_slow_answer(self):
        # The answer comes far later than the limit plus a slow start of the program (under
        # wine on a busy machine, seconds), so that only a limit that works ends it in time.
        self.vault.script("/v1/kv/data/app", [{"status": 200, "delay": 20, "body": "{}"}])
        started = time.monotonic()
        result = self.export(VAULT_CLIENT_TIMEOUT="1")
        self.assertLess(time.monotonic() - started, 10)
        self.assertFailsWith(result, READ_PREFIX + "context deadline exceeded")


class Redirects(VaultClientCase):

    def test_one_redirect_followed_keeping_host_header(self):
        target = self.standin()
        target.put_secret("app", {"moved": "yes"})
        self.vault.script("/v1/kv/data/app", [
            {"status": 307, "headers": {"Location": target.addr + "/v1/kv/data/app?x=1"}}])
        result = self.export()
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        self.assertEqual(result.stdout, b"export MOVED='yes'\n")
        [entry] = target.log()
        self.assertEqual(entry["path"], "/v1/kv/data/app")
        self.assertEqual(entry["headers"]["host"], self.vault.addr[len("http://"):])
        self.assertEqual(entry["headers"]["x-vault-token"], fixtures.TOKEN)

    def test_second_redirect_is_an_answer_without_body(self):
        self.vault.script("/v1/kv/data/app", [
            {"status": 307, "headers": {"Location": "/v1/kv/data/moved"}}])
        self.vault.script("/v1/kv/data/moved", [
            {"status": 307, "headers": {"Location": "/v1/kv/data/again"}}])
        result = self.export()
        self.assertFailsWith(result, "failed to read secrets from path app: "
                             "secret not found: at kv/data/app")
        self.assertEqual([e["path"] for e in self.vault.log()],
                         ["/v1/kv/data/app", "/v1/kv/data/moved"])

    def test_redirects_disabled(self):
        self.vault.script("/v1/kv/data/app", [
            {"status": 307, "headers": {"Location": "/v1/kv/data/moved"}}])
        result = self.export(VAULT_DISABLE_REDIRECTS="true")
        self.assertEqual(result.returncode, 1)
        self.assertEqual(len(self.vault.log()), 1)

    def test_missing_location(self):
        self.vault.script("/v1/kv/data/app", [{"status": 302}])
        result = self.export()
        self.assertFailsWith(result, READ_PREFIX + "http: no Location header in response")


class ErrorTexts(VaultClientCase):

    def test_api_error_text_exactly(self):
        self.vault.script("/v1/kv/data/app", [
            {"status": 400, "body": "{\"errors\":[\"a\",\"b\"]}\n"}])
        result = self.export()
        self.assertFailsWith(result, READ_PREFIX + (
            "Error making API request.\n\nURL: GET %s/v1/kv/data/app\n"
            "Code: 400. Errors:\n\n* a* b" % self.vault.addr))

    def test_namespace_line(self):
        result = self.export(token="not-a-token", VAULT_NAMESPACE="team/")
        self.assertFailsWith(result, READ_PREFIX + (
            "Error making API request.\n\nNamespace: team/\nURL: GET %s/v1/kv/data/app\n"
            "Code: 403. Errors:\n\n* permission denied" % self.vault.addr))

    def test_deleted_and_destroyed_versions(self):
        self.vault.delete_secret("app")
        self.assertFailsWith(self.export(), "no secrets found at path: app")
        self.vault.put_secret("app", {"key": "again"})
        self.vault.delete_secret("app", destroy=True)
        self.assertFailsWith(self.export(), "no secrets found at path: app")

    def test_unknown_path(self):
        result = self.export("nothing/here")
        self.assertFailsWith(result, "failed to read secrets from path nothing/here: "
                             "secret not found: at kv/data/nothing/here")

    def test_non_printable_token_sends_nothing(self):
        result = self.export(token="dev-token\n")
        self.assertFailsWith(result, READ_PREFIX + "configured Vault token contains "
                             "non-printable characters and cannot be used")
        self.assertEqual(self.vault.log(), [])

    def test_plain_http_server_behind_https_address(self):
        addr = self.vault.addr.replace("http://", "https://")
        result = self.envhatch(["export", "--path", "app"], VAULT_ADDR=addr,
                               VAULT_TOKEN=fixtures.TOKEN)
        self.assertEqual(result.returncode, 1)
        stderr = result.stderr.decode()
        self.assertIn(READ_PREFIX + 'Get "%s/v1/kv/data/app": ' % addr, stderr)
        self.assertIn("tls: oversized", stderr)
        self.assertTrue(stderr.endswith(
            "\n\nThis error usually means that the server is running with TLS disabled\n"
            "but the client is configured to use TLS. Please either enable TLS\n"
            "on the server or run the client with -address set to an address\n"
            "that uses the http protocol:\n\n"
            "    vault <command> -address http://<address>\n\n"
            "You can also set the VAULT_ADDR environment variable:\n\n\n"
            "    VAULT_ADDR=http://<address> vault <command>\n\n"
            "where <address> is replaced by the actual address to the server.\n"), stderr)

    def test_creation_errors(self):
        cases = [
            ({"VAULT_ADDR": "127.0.0.1:8200"}, "failed to create Vault client: parse "
             "\"127.0.0.1:8200\": first path segment in URL cannot contain colon"),
            ({"VAULT_MAX_RETRIES": "abc"}, "failed to create Vault client: error encountered "
             "setting up default configuration: strconv.ParseUint: parsing \"abc\": "
             "invalid syntax"),
            ({"VAULT_CLIENT_TIMEOUT": "abc"}, "failed to create Vault client: error encountered "
             "setting up default configuration: could not parse \"VAULT_CLIENT_TIMEOUT\""),
        ]
        for env, text in cases:
            with self.subTest(env=env):
                self.assertFailsWith(self.export(**env), text)
        self.assertEqual(self.vault.log(), [])


if __name__ == "__main__":
    unittest.main()
