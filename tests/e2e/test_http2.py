"""HTTP/2 when the server offers it in the TLS handshake, and one connection for all the
requests of a run, seen from an nginx front of the stand-in."""

import unittest

import fixtures
import harness


class Http2(harness.E2ETestCase):

    def test_login_and_reads_share_one_connection(self):
        upstream = self.devvault()
        for path in ("a", "b", "c"):
            upstream.put_secret(path, {path: path})
        certs = fixtures.certificates()
        for http2, protocol in ((True, "HTTP/2.0"), (False, "HTTP/1.1")):
            with self.subTest(protocol), fixtures.Nginx(upstream.addr, certs.server,
                                                        certs.server_key, http2=http2) as front:
                result = self.envhatch(["export", "--path", "a,b,c"], VAULT_ADDR=front.addr,
                                       VAULT_CACERT=certs.ca, VAULT_ROLE_ID="r1",
                                       VAULT_SECRET_ID="s1")
                self.assertEqual(result.returncode, 0, result.stderr.decode())
                self.assertEqual(result.stdout, b"export A='a'\nexport B='b'\nexport C='c'\n")
                access = front.access(expected=4)
                self.assertEqual([(method, uri) for _, _, method, uri, _, _ in access],
                                 [("PUT", "/v1/auth/approle/login"), ("GET", "/v1/kv/data/a"),
                                  ("GET", "/v1/kv/data/b"), ("GET", "/v1/kv/data/c")])
                self.assertEqual({line[1] for line in access}, {protocol})
                self.assertEqual(len({line[0] for line in access}), 1, access)


if __name__ == "__main__":
    unittest.main()
