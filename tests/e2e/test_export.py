"""The export subcommand end to end: export lines from the stand-in, and the paths error."""

import unittest

import fixtures
import harness
from expect import EXPORT_USAGE, PATHS_REQUIRED, error_path


class ExportTest(harness.E2ETestCase):

    def test_prints_sorted_export_lines_from_two_paths(self):
        vault = self.standin()
        vault.put_secret("a", {"one": "1", "shared": "from a", "bad-name": "skipped"})
        vault.put_secret("b", {"two": "it's", "Shared": "from b", "línea": "x\ny"})
        result = self.envhatch(["export", "--path", "a,b"], **vault.client_env())
        self.assertEqual(result.stderr, b"")
        self.assertEqual(result.returncode, 0)
        self.assertEqual(result.stdout.decode(),
                         "export ONE='1'\n"
                         "export SHARED='from b'\n"
                         "export TWO='it'\\''s'\n")
        log = vault.log()
        self.assertEqual([(r["method"], r["path"]) for r in log],
                         [("GET", "/v1/kv/data/a"), ("GET", "/v1/kv/data/b")])
        self.assertEqual({r["headers"].get("x-vault-token") for r in log}, {fixtures.TOKEN})

    def test_values_keep_their_json_text(self):
        vault = self.standin()
        # A raw answer, so that the numbers reach the client exactly as written here.
        vault.script("/v1/kv/data/app", [{"status": 200, "headers": {
            "Content-Type": "application/json"}, "body": (
                '{"request_id":"r","lease_id":"","renewable":false,"lease_duration":0,'
                '"data":{"data":{"f":1.50,"e":1e3,"z":-0,"big":12345678901234567890,'
                '"b":true,"n":null,"l":["a b",2,null],"o":{"y":1,"x":"q"},"caf\u00e9":"c",'
                '"stra\u00dfe":"s"},"metadata":{"version":1,"created_time":'
                '"2024-01-01T00:00:00Z","deletion_time":"","destroyed":false}},'
                '"wrap_info":null,"warnings":null,"auth":null,"mount_type":"kv"}\n')}],
            method="GET")
        result = self.envhatch(["export", "-p", "app"], **vault.client_env())
        self.assertEqual(result.stderr, b"")
        self.assertEqual(result.stdout.decode(),
                         "export B='true'\n"
                         "export BIG='12345678901234567890'\n"
                         "export E='1e3'\n"
                         "export F='1.50'\n"
                         "export L='[a b 2 <nil>]'\n"
                         "export N='<nil>'\n"
                         "export O='map[x:q y:1]'\n"
                         "export Z='-0'\n")

    def test_paths_required_with_nothing_contacted(self):
        vault = self.standin()
        result = self.envhatch(["export"], **vault.client_env())
        self.assertOutput(result, "", error_path(PATHS_REQUIRED, EXPORT_USAGE), 1)
        self.assertEqual(vault.log(), [])


if __name__ == "__main__":
    unittest.main()
