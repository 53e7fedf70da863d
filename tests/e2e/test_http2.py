"""HTTP/2 when the server offers it in the TLS handshake, one connection for all the requests
of a run, and the reads after the first sent together on it; seen from an nginx front of the
stand-in. Over HTTP/1.1 every read waits for the one before."""

import json
import unittest

import fixtures
import harness
import pki

PROTOCOLS = ((True, "HTTP/2.0"), (False, "HTTP/1.1"))


def kv_answer(data, status=200, delay=0.0):
    """A scripted KV version 2 read answer."""
    return {"status": status, "delay": delay,
            "body": json.dumps({"data": {"data": data, "metadata": {"version": 1}}})}


# The first answer of a run takes this long to begin: long enough for the reads after it to
# go out up to 100 at once. A server that answers at once gets them four at a time.
FIRST_WAIT = 0.05


def api_error(status, text, delay=0.0):
    return {"status": status, "delay": delay, "body": json.dumps({"errors": [text]})}


class Http2(harness.E2ETestCase):

    def front(self, upstream, http2):
        certs = pki.certificates()
        return fixtures.Nginx(upstream.addr, certs.server, certs.server_key, http2=http2), certs

    def run_front(self, upstream, http2, paths, requests, **env):
        """Runs export through a fresh front; gives the result and the access log lines."""
        front, certs = self.front(upstream, http2)
        with front:
            result = self.envhatch(["export", "--path", paths], VAULT_ADDR=front.addr,
                                   VAULT_CACERT=certs.ca, **env)
            return result, front.access(expected=requests)

    def test_login_and_reads_share_one_connection(self):
        upstream = self.devvault()
        for path in ("a", "b", "c"):
            upstream.put_secret(path, {path: path})
        for http2, protocol in PROTOCOLS:
            with self.subTest(protocol):
                result, access = self.run_front(upstream, http2, "a,b,c", 4,
                                                VAULT_ROLE_ID="r1", VAULT_SECRET_ID="s1")
                self.assertEqual(result.returncode, 0, result.stderr.decode())
                self.assertEqual(result.stdout, b"export A='a'\nexport B='b'\nexport C='c'\n")
                requests = [(method, uri) for _, _, method, uri, _, _ in access]
                self.assertEqual(requests[:2], [("PUT", "/v1/auth/approle/login"),
                                                ("GET", "/v1/kv/data/a")])
                self.assertCountEqual(requests[2:], [("GET", "/v1/kv/data/b"),
                                                     ("GET", "/v1/kv/data/c")])
                self.assertEqual({line[1] for line in access}, {protocol})
                self.assertEqual(len({line[0] for line in access}), 1, access)

    def test_reads_after_the_first_go_out_together_over_http2_only(self):
        # b answers late: sent together (once the handshake chose HTTP/2, without waiting for
        # a's slow answer), c and d are logged before a and b; one after another, in path
        # order. Either way the output is merged in path order.
        upstream = self.devvault()
        for http2, protocol in PROTOCOLS:
            with self.subTest(protocol):
                upstream.script("/v1/kv/data/a", [kv_answer({"x": "a"}, delay=FIRST_WAIT)])
                upstream.script("/v1/kv/data/b", [kv_answer({"x": "b", "b": "1"}, delay=0.6)])
                upstream.script("/v1/kv/data/c", [kv_answer({"x": "c"})])
                upstream.script("/v1/kv/data/d", [kv_answer({"d": "1"})])
                result, access = self.run_front(upstream, http2, "a,b,c,d", 4,
                                                VAULT_TOKEN=harness.TOKEN, VAULT_MAX_RETRIES="0")
                self.assertEqual(result.returncode, 0, result.stderr.decode())
                self.assertEqual(result.stdout, b"export B='1'\nexport D='1'\nexport X='c'\n")
                uris = [line[3] for line in access]
                if http2:
                    self.assertCountEqual(uris[0:2], ["/v1/kv/data/c", "/v1/kv/data/d"])
                    self.assertEqual(uris[2:], ["/v1/kv/data/a", "/v1/kv/data/b"])
                else:
                    self.assertEqual(uris, ["/v1/kv/data/%s" % p for p in "abcd"])
                self.assertEqual({line[1] for line in access}, {protocol})
                self.assertEqual(len({line[0] for line in access}), 1, access)

    def test_first_failing_path_and_retries_as_one_after_another(self):
        # b fails late, c fails at once: the error is b's, as when read one after another.
        # Over HTTP/1.1 nothing after b is sent; over HTTP/2, c and d went out with b.
        for http2, protocol in PROTOCOLS:
            with self.subTest(protocol):
                upstream = self.devvault()
                upstream.script("/v1/kv/data/a", [kv_answer({"a": "1"}, delay=FIRST_WAIT)])
                upstream.put_secret("d", {"d": "1"})
                upstream.script("/v1/kv/data/b", [api_error(403, "permission denied", 0.5)])
                upstream.script("/v1/kv/data/c", [api_error(400, "bad c")])
                result, access = self.run_front(upstream, http2, "a,b,c,d", 4 if http2 else 2,
                                                VAULT_TOKEN=harness.TOKEN, VAULT_MAX_RETRIES="0")
                self.assertEqual(result.returncode, 1)
                stderr = result.stderr.decode()
                self.assertIn("failed to read secrets from path b", stderr)
                self.assertIn("permission denied", stderr)
                self.assertNotIn("bad c", stderr)
                self.assertEqual(result.stdout, b"")
                uris = [line[3] for line in access]
                expected = ["/v1/kv/data/%s" % p for p in ("abcd" if http2 else "ab")]
                self.assertCountEqual(uris, expected)

        # A read that gets a 503 is retried after its wait, while the others go on; it still
        # wins over the paths before it and loses to the ones after it.
        upstream.put_secret("b", {"a": "from b", "d": "from b"})
        upstream.script("/v1/kv/data/a", [kv_answer({"a": "1"}, delay=FIRST_WAIT)])
        upstream.script("/v1/kv/data/b", [api_error(503, "busy")])
        result, access = self.run_front(upstream, True, "a,b,d", 4, VAULT_TOKEN=harness.TOKEN,
                                        VAULT_MAX_RETRIES="1")
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        self.assertEqual(result.stdout, b"export A='from b'\nexport D='1'\n")
        uris = [line[3] for line in access]
        self.assertCountEqual(uris[0:2], ["/v1/kv/data/b", "/v1/kv/data/d"])
        self.assertEqual(uris[2:], ["/v1/kv/data/a", "/v1/kv/data/b"])
        self.assertEqual({line[1] for line in access}, {"HTTP/2.0"})

    def test_a_stalled_read_is_named_as_one_after_another(self):
        # The stand-in does not answer one path within the time limit: the error names that
        # path, whether it is the first of those sent together or one after it.
        upstream = self.devvault()
        for path in "abcde":
            upstream.put_secret(path, {path: "1"})
        for stalled in ("b", "d"):
            for http2, protocol in PROTOCOLS:
                with self.subTest(protocol, stalled=stalled):
                    upstream.script("/v1/kv/data/" + stalled,
                                    [kv_answer({"x": "late"}, delay=30)])
                    front, certs = self.front(upstream, http2)
                    with front:
                        result = self.envhatch(
                            ["export", "--path", "a,b,c,d,e"], VAULT_ADDR=front.addr,
                            VAULT_CACERT=certs.ca, VAULT_TOKEN=harness.TOKEN,
                            VAULT_MAX_RETRIES="0", VAULT_CLIENT_TIMEOUT="2")
                    self.assertEqual(result.returncode, 1)
                    self.assertEqual(result.stdout, b"")
                    self.assertIn("failed to read secrets from path %s: error encountered while "
                                  "reading secret at kv/data/%s: context deadline exceeded"
                                  % (stalled, stalled), result.stderr.decode())

    def test_at_most_100_reads_under_way_at_once(self):
        # 150 paths whose answers each take a while: the 149 after the first go out together,
        # and the stand-in never holds more than 100 of them at once. They all still come back,
        # merged in path order.
        upstream = self.devvault()
        paths = ["p%03d" % n for n in range(150)]
        for n, path in enumerate(paths):
            upstream.script("/v1/kv/data/" + path,
                            [kv_answer({"last": path, path: "1"},
                                       delay=FIRST_WAIT if n == 0 else 1.0)])
        result, access = self.run_front(upstream, True, ",".join(paths), len(paths),
                                        VAULT_TOKEN=harness.TOKEN, VAULT_MAX_RETRIES="0")
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        lines = result.stdout.decode().splitlines()
        self.assertEqual(lines, ["export LAST='p149'"]
                         + ["export P%03d='1'" % n for n in range(150)])
        self.assertEqual({line[1] for line in access}, {"HTTP/2.0"})
        most = upstream.most_under_way()
        self.assertLessEqual(most, 100)
        # Many were, or the bound was never put to the test.
        self.assertGreater(most, 50)


if __name__ == "__main__":
    unittest.main()
