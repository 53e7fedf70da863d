"""Self-tests of the stand-in Vault: it must answer like Vault for the e2e tests to mean much."""

import http.client
import importlib
import json
import os
import re
import ssl
import sys
import threading
import unittest

import fixtures
from fixtures import StandIn

TOKEN_HEADER = {"X-Vault-Token": fixtures.TOKEN}
UUID = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$")
ENVELOPE = ["request_id", "lease_id", "renewable", "lease_duration", "data", "wrap_info",
            "warnings", "auth"]


def load_standin_modules():
    """The stand-in's values and vault modules (beside standin.py), imported in this process."""
    directory = os.path.dirname(fixtures.STANDIN)
    if directory not in sys.path:
        sys.path.insert(0, directory)
    return importlib.import_module("standin.values"), importlib.import_module("standin.vault")


def ordered(body):
    return json.loads(body, object_pairs_hook=lambda pairs: pairs)


def keys(pairs):
    return [k for k, _ in pairs]


class Encoding(unittest.TestCase):
    def test_numbers_go_through_float64_and_html_is_escaped(self):
        values, _ = load_standin_modules()
        cases = [("8080", "8080"), ("1.50", "1.5"), ("1e3", "1000"), ("-0.0", "-0"),
                 ("12345678901234567890", "12345678901234567000"), ("1e21", "1e+21"),
                 ("1.5e-7", "1.5e-7"), ("0.000001", "0.000001"), ("123456789.125", "123456789.125")]
        for text, want in cases:
            with self.subTest(text=text):
                self.assertEqual(values.go_json(values.load_vault_json(text)), want)
        self.assertEqual(values.go_json({"b": "<a&b>\u2028", "a": [True, None]}),
                         '{"a":[true,null],"b":"\\u003ca\\u0026b\\u003e\\u2028"}')


class WithoutSockets(unittest.TestCase):
    """The stand-in's behaviour called directly: a Request in, an Answer out."""

    def setUp(self):
        _, self.vault_module = load_standin_modules()
        self.vault = self.vault_module.Vault({
            "tokens": [fixtures.TOKEN],
            "kv": {"kv": {"app": {"KEY": "value"}}},
            "approle": [{"role_id": "r1", "secret_id": "s1", "token": fixtures.APPROLE_TOKEN}],
        })

    def handle(self, method, path, headers=(), body=b"", connection=None):
        request = self.vault_module.Request(method, path, headers, body, connection)
        return self.vault.handle(request)

    def test_read_answer_with_its_headers(self):
        answer = self.handle("GET", "/v1/kv/data/app", [("X-Vault-Token", fixtures.TOKEN),
                                                        ("X-Vault-Namespace", "team/")])
        self.assertEqual(answer.status, 200)
        self.assertEqual(list(answer.headers.items()),
                         [("Cache-Control", "no-store"), ("Content-Type", "application/json"),
                          ("X-Vault-Namespace", "team/")])
        self.assertEqual(json.loads(answer.body)["data"]["data"], {"KEY": "value"})
        self.assertEqual((answer.delay, answer.drop, answer.cut), (0, False, None))

    def test_token_from_the_first_header_of_either_kind(self):
        cases = [
            ("none", [], 403),
            ("X-Vault-Token, any case", [("x-vault-token", fixtures.TOKEN)], 200),
            ("bearer", [("Authorization", "bearer  " + fixtures.TOKEN)], 200),
            ("X-Vault-Token wins", [("X-Vault-Token", "bogus"),
                                    ("Authorization", "Bearer " + fixtures.TOKEN)], 403),
            ("first of two", [("X-Vault-Token", fixtures.TOKEN), ("X-Vault-Token", "bogus")], 200),
        ]
        for what, headers, status in cases:
            with self.subTest(what):
                self.assertEqual(self.handle("GET", "/v1/kv/data/app", headers).status, status)

    def test_login_makes_its_token_valid(self):
        token = [("X-Vault-Token", fixtures.APPROLE_TOKEN)]
        self.assertEqual(self.handle("GET", "/v1/kv/data/app", token).status, 403)
        answer = self.handle("PUT", "/v1/auth/approle/login",
                             body=b'{"role_id":"r1","secret_id":"s1"}')
        self.assertEqual(json.loads(answer.body)["auth"]["client_token"], fixtures.APPROLE_TOKEN)
        self.assertEqual(self.handle("GET", "/v1/kv/data/app", token).status, 200)

    def test_revoke_self_ends_the_token_that_comes_with_it(self):
        token = [("X-Vault-Token", fixtures.APPROLE_TOKEN)]
        self.handle("PUT", "/v1/auth/approle/login", body=b'{"role_id":"r1","secret_id":"s1"}')
        self.assertEqual(self.handle("GET", "/v1/auth/token/revoke-self", token).status, 405)
        for method in ("PUT", "POST"):
            with self.subTest(method):
                self.handle("PUT", "/v1/auth/approle/login",
                            body=b'{"role_id":"r1","secret_id":"s1"}')
                answer = self.handle(method, "/v1/auth/token/revoke-self", token)
                self.assertEqual((answer.status, answer.body), (204, b""))
                self.assertEqual(self.handle("GET", "/v1/kv/data/app", token).status, 403)
                # A revoked token cannot revoke itself again.
                again = self.handle(method, "/v1/auth/token/revoke-self", token)
                self.assertEqual(again.status, 403)
        # Other tokens live on.
        other = [("X-Vault-Token", fixtures.TOKEN)]
        self.assertEqual(self.handle("GET", "/v1/kv/data/app", other).status, 200)

    def test_log_numbers_connections_by_their_first_logged_request(self):
        first, second = self.vault_module.Connection(), self.vault_module.Connection()
        self.handle("POST", "/_standin/reset-log", connection=second)
        self.handle("GET", "/v1/kv/data/app", [("X-Vault-Token", "t"), ("X-A", "1"),
                                               ("x-a", "2")], connection=first)
        self.handle("PUT", "/v1/auth/approle/login", body=b"{}", connection=second)
        self.handle("GET", "/v1/kv/data/app", connection=first)
        log = json.loads(self.handle("GET", "/_standin/log").body)
        self.assertEqual([(e["method"], e["connection"]) for e in log],
                         [("GET", 1), ("PUT", 2), ("GET", 1)])
        self.assertEqual(log[0]["headers"], {"x-vault-token": "t", "x-a": "1, 2"})
        self.assertEqual(log[1]["body"], "{}")

    def test_scripted_answers_come_in_order_then_vault_answers(self):
        script = {"method": "GET", "path": "/v1/kv/data/app", "answers": [
            {"status": 200, "body": "partial", "cut": 3, "stall": 1.5, "delay": 0.5},
            {"drop": True},
            {"status": 429, "headers": {"X-Vault-Namespace": "", "Retry-After": "1"}}]}
        answer = self.handle("POST", "/_standin/script", body=json.dumps(script).encode())
        self.assertEqual(answer.status, 204)
        namespace = [("X-Vault-Namespace", "ns1/")]
        answer = self.handle("GET", "/v1/kv/data/app", namespace)
        self.assertEqual((answer.status, answer.body, answer.cut, answer.stall, answer.delay),
                         (200, b"partial", 3, 1.5, 0.5))
        self.assertEqual(answer.headers, {"Content-Type": "application/json",
                                          "Cache-Control": "no-store",
                                          "X-Vault-Namespace": "ns1/"})
        self.assertTrue(self.handle("GET", "/v1/kv/data/app").drop)
        answer = self.handle("GET", "/v1/kv/data/app", namespace)
        self.assertEqual((answer.status, answer.headers),
                         (429, {"Cache-Control": "no-store", "Retry-After": "1"}))
        self.assertEqual(self.handle("GET", "/v1/kv/data/app").status, 403)

    def test_forgotten_scripts_leave_vault_answers(self):
        for path in ("/v1/kv/data/run1/a", "/v1/kv/data/run1/b", "/v1/kv/data/run2/a"):
            script = {"path": path, "answers": [{"status": 500}]}
            self.handle("POST", "/_standin/script", body=json.dumps(script).encode())
        answer = self.handle("POST", "/_standin/forget-scripts",
                             body=b'{"prefix": "/v1/kv/data/run1/"}')
        self.assertEqual(answer.status, 204)
        self.assertEqual([self.handle("GET", path).status for path in (
            "/v1/kv/data/run1/a", "/v1/kv/data/run1/b", "/v1/kv/data/run2/a")], [403, 403, 500])

    def test_standby_sends_the_raw_path_to_the_active_node(self):
        self.handle("POST", "/_standin/mode", body=b'{"standby": "https://active:8200/"}')
        answer = self.handle("GET", "/v1//kv/data/app?x=%2F")
        self.assertEqual((answer.status, answer.headers["Location"], answer.body),
                         (307, "https://active:8200/v1//kv/data/app?x=%2F", b""))

    def test_requests_from_many_threads_each_add_one_version(self):
        body = json.dumps({"data": {"K": "v"}}).encode()
        headers = [("X-Vault-Token", fixtures.TOKEN)]

        def write():
            for _ in range(50):
                self.handle("PUT", "/v1/kv/data/many", headers, body)

        threads = [threading.Thread(target=write) for _ in range(8)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(30)
        answer = self.handle("GET", "/v1/kv/data/many", headers)
        self.assertEqual(json.loads(answer.body)["data"]["metadata"]["version"], 400)
        log = json.loads(self.handle("GET", "/_standin/log").body)
        self.assertEqual(sorted({e["connection"] for e in log}), list(range(1, 402)))


class Reads(unittest.TestCase):
    def setUp(self):
        self.vault = self.enterContext(StandIn())

    def test_live_version_has_the_full_envelope(self):
        self.vault.put_secret("app", {"KEY": "a value", "N": 8080})
        status, headers, body = self.vault.request("GET", "/v1/kv/data/app", headers=TOKEN_HEADER)
        self.assertEqual(status, 200)
        headers = dict(headers)
        self.assertEqual(headers["Content-Type"], "application/json")
        self.assertEqual(headers["Cache-Control"], "no-store")
        self.assertTrue(body.endswith(b"}\n"))
        envelope = ordered(body)
        self.assertEqual(keys(envelope), ENVELOPE + ["mount_type"])
        values = dict(envelope)
        self.assertRegex(values["request_id"], UUID)
        self.assertEqual(values["lease_duration"], 0)
        data = dict(values["data"])
        self.assertEqual(dict(data["data"]), {"KEY": "a value", "N": 8080})
        self.assertEqual(keys(data["metadata"]), ["created_time", "custom_metadata",
                                                  "deletion_time", "destroyed", "version"])
        self.assertRegex(dict(data["metadata"])["created_time"],
                         r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?Z$")
        second = json.loads(self.vault.request("GET", "/v1/kv/data/app", headers=TOKEN_HEADER)[2])
        self.assertNotEqual(second["request_id"], values["request_id"])

    def test_deleted_or_destroyed_latest_version_is_a_raw_404_without_fallback(self):
        for destroy in (False, True):
            with self.subTest(destroy=destroy):
                self.vault.put_secret("app", {"V": "1"})
                self.vault.put_secret("app", {"V": "2"})
                self.vault.delete_secret("app", destroy=destroy)
                status, headers, body = self.vault.request("GET", "/v1/kv/data/app",
                                                           headers=TOKEN_HEADER)
                self.assertEqual(status, 404)
                self.assertEqual(dict(headers)["Content-Type"], "application/json")
                self.assertFalse(body.endswith(b"\n"))
                envelope = ordered(body)
                self.assertEqual(keys(envelope), ENVELOPE)
                data = json.loads(body)["data"]
                self.assertIsNone(data["data"])
                self.assertEqual(data["metadata"]["destroyed"], destroy)
                self.assertEqual(data["metadata"]["deletion_time"] != "", not destroy)

    def test_errors_and_token_checks(self):
        self.vault.put_secret("app", {"K": "v"})
        cases = [
            ("no token", "/v1/kv/data/app", {}, 403, b'{"errors":["permission denied"]}\n'),
            ("unknown token, unknown path", "/v1/kv/data/nope", {"X-Vault-Token": "bogus"},
             403, b'{"errors":["permission denied"]}\n'),
            ("unknown path", "/v1/kv/data/nope", TOKEN_HEADER, 404, b'{"errors":[]}\n'),
            ("bearer token", "/v1/kv/data/app", {"Authorization": "Bearer " + fixtures.TOKEN},
             200, None),
            ("X-Vault-Token wins", "/v1/kv/data/app",
             {"X-Vault-Token": "bogus", "Authorization": "Bearer " + fixtures.TOKEN}, 403, None),
            ("bad wrap TTL before token check", "/v1/kv/data/app", {"X-Vault-Wrap-TTL": "abc"},
             400, b'{"errors":["error parsing X-Vault-Wrap-TTL header: strconv.ParseInt: '
                  b'parsing \\"abc\\": invalid syntax"]}\n'),
        ]
        for what, path, headers, want_status, want_body in cases:
            with self.subTest(what):
                status, _, body = self.vault.request("GET", path, headers=headers)
                self.assertEqual(status, want_status)
                if want_body is not None:
                    self.assertEqual(body, want_body)
        status, _, body = self.vault.request("GET", "/v1/kv/app", headers=TOKEN_HEADER)
        self.assertEqual(status, 404)
        self.assertIn("Invalid path for a versioned K/V secrets engine",
                      json.loads(body)["warnings"][0])

    def test_sealed_and_standby_modes(self):
        self.vault.set_mode(sealed=True)
        self.assertEqual(self.vault.request("GET", "/v1/kv/data/app")[::2],
                         (503, b'{"errors":["Vault is sealed"]}\n'))
        self.vault.set_mode(sealed=False, standby="https://active.example:8200")
        status, headers, body = self.vault.request("GET", "/v1//kv/data/app?x=1")
        self.assertEqual((status, dict(headers)["Location"], body),
                         (307, "https://active.example:8200/v1//kv/data/app?x=1", b""))
        self.vault.set_mode(standby="")
        self.assertEqual(self.vault.request("GET", "/v1/kv/data/app")[0], 403)

    def test_wrapping_and_namespace_echo(self):
        self.vault.put_secret("app", {"K": "v"})
        status, headers, body = self.vault.request(
            "GET", "/v1/kv/data/app",
            headers={**TOKEN_HEADER, "X-Vault-Wrap-TTL": "5m", "X-Vault-Namespace": "team/"})
        self.assertEqual(status, 200)
        self.assertEqual(dict(headers)["X-Vault-Namespace"], "team/")
        answer = json.loads(body)
        self.assertEqual((answer["request_id"], answer["data"], answer["auth"]), ("", None, None))
        self.assertEqual(answer["wrap_info"]["ttl"], 300)
        self.assertEqual(answer["wrap_info"]["creation_path"], "kv/data/app")


class Logins(unittest.TestCase):
    def setUp(self):
        self.vault = self.enterContext(StandIn())

    def login(self, path, body, method="PUT", headers=None):
        status, _, data = self.vault.request(method, "/v1/auth/%s/login" % path, body=body,
                                             headers=headers)
        return status, data

    def test_successful_logins_give_a_usable_token(self):
        cases = [("approle", {"role_id": "r1", "secret_id": "s1"}, "PUT",
                  fixtures.APPROLE_TOKEN, {"role_name": "app"}),
                 ("jwt", {"role": "team_app", "jwt": "header.payload.sig"}, "POST",
                  fixtures.JWT_TOKEN, {"role": "team_app"})]
        self.vault.put_secret("app", {"K": "v"})
        for path, body, method, token, metadata in cases:
            with self.subTest(path):
                # A token sent along (the JWT login sends the ID token) is not checked.
                status, data = self.login(path, body, method, {"X-Vault-Token": "ignored"})
                self.assertEqual(status, 200)
                envelope = ordered(data)
                self.assertEqual(keys(envelope), ENVELOPE + ["mount_type"])
                answer = json.loads(data)
                self.assertEqual(answer["mount_type"], "")
                auth = answer["auth"]
                self.assertEqual(auth["client_token"], token)
                self.assertEqual(auth["metadata"], metadata)
                self.assertEqual((auth["token_type"], auth["orphan"], auth["mfa_requirement"]),
                                 ("service", True, None))
                status, _, _ = self.vault.request("GET", "/v1/kv/data/app",
                                                  headers={"X-Vault-Token": token})
                self.assertEqual(status, 200)

    def test_failures_carry_vault_texts(self):
        cases = [
            ("approle", {"secret_id": "s1"}, 400, "missing role_id"),
            ("approle", {"role_id": "r1"}, 400, "missing secret_id"),
            ("approle", {"role_id": "r1", "secret_id": "nope"}, 400, "invalid role or secret ID"),
            ("approle", {"role_id": "nope", "secret_id": "s1"}, 400, "invalid role or secret ID"),
            ("jwt", {"jwt": "header.payload.sig"}, 400, "missing role"),
            ("jwt", {"role": "x", "jwt": "a.b.c"}, 400, 'role "x" could not be found'),
            ("jwt", {"role": "team_app"}, 400, "missing token"),
            ("jwt", {"role": "team_app", "jwt": "a.b.c"}, 400, "error validating token: "),
        ]
        for path, body, want_status, want_text in cases:
            with self.subTest(path=path, body=body):
                status, data = self.login(path, body)
                self.assertEqual(status, want_status)
                [message] = json.loads(data)["errors"]
                self.assertTrue(message.startswith(want_text), message)
        for path in ("approle", "jwt"):
            self.assertEqual(self.login(path, None, "GET")[0], 405)


class ScriptAndLog(unittest.TestCase):
    def check_script_and_log(self, vault):
        vault.script("/v1//kv/data/app", [
            {"status": 503, "body": '{"errors":["Vault is sealed"]}\n'},
            {"status": 307, "headers": {"Location": "http://127.0.0.1:1/v1/kv/data/app"}}])
        conn = fixtures.connect(vault.addr, ca_file=vault.ca_file)
        answers = []
        for _ in range(3):  # one keep-alive connection
            conn.request("GET", "/v1//kv/data/app", headers=TOKEN_HEADER)
            response = conn.getresponse()
            answers.append((response.status, response.getheader("Location"), response.read()))
        conn.close()
        self.assertEqual(answers[0], (503, None, b'{"errors":["Vault is sealed"]}\n'))
        self.assertEqual(answers[1], (307, "http://127.0.0.1:1/v1/kv/data/app", b""))
        self.assertEqual(answers[2][0], 404)  # script used up: normal behaviour
        vault.request("PUT", "/v1/auth/approle/login", body='{"role_id":"r1"}')
        log = vault.log()
        self.assertEqual([(e["method"], e["path"], e["connection"]) for e in log],
                         [("GET", "/v1//kv/data/app", 1)] * 3
                         + [("PUT", "/v1/auth/approle/login", 2)])
        self.assertEqual(log[0]["headers"]["x-vault-token"], fixtures.TOKEN)
        self.assertEqual(log[3]["body"], '{"role_id":"r1"}')
        vault.reset_log()
        self.assertEqual(vault.log(), [])
        self.assertNotIn(fixtures.TOKEN, vault.stderr_text())

    def test_over_tcp(self):
        with StandIn() as vault:
            self.assertRegex(vault.addr, r"^http://127\.0\.0\.1:\d+$")
            self.check_script_and_log(vault)

    def test_dropped_answer_and_namespace_echo(self):
        with StandIn() as vault:
            vault.script("/v1/kv/data/app", [{"drop": True}, {"status": 429, "body": "{}"}],
                         method="GET")
            with self.assertRaises(http.client.RemoteDisconnected):
                vault.request("GET", "/v1/kv/data/app")
            status, headers, _ = vault.request("GET", "/v1/kv/data/app",
                                               headers={"X-Vault-Namespace": "ns1/"})
            self.assertEqual((status, dict(headers).get("X-Vault-Namespace")), (429, "ns1/"))
            self.assertEqual([e["connection"] for e in vault.log()], [1, 2])

    def test_over_unix_socket(self):
        with StandIn(unix=True) as vault:
            self.assertTrue(vault.addr.startswith("unix:///"))
            self.check_script_and_log(vault)

    def test_over_tls(self):
        with StandIn(tls=True) as vault:
            self.assertTrue(vault.addr.startswith("https://127.0.0.1:"))
            self.check_script_and_log(vault)
            # The certificate also names localhost.
            port = int(vault.addr.rsplit(":", 1)[1])
            context = ssl.create_default_context(cafile=vault.ca_file)
            conn = http.client.HTTPSConnection("localhost", port, timeout=10, context=context)
            conn.request("GET", "/v1/kv/data/app")
            self.assertEqual(conn.getresponse().status, 403)
            conn.close()


if __name__ == "__main__":
    unittest.main()
