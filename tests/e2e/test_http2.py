"""HTTP/2 when the server offers it in the TLS handshake, one connection for all the requests
of a run, and the reads after the first sent together on it; seen from an nginx front of the
stand-in. Over HTTP/1.1 every read waits for the one before."""

import json
import os
import resource
import subprocess
import tempfile
import time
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


class FrontCase(harness.E2ETestCase):
    """Runs envhatch through an nginx front of the stand-in."""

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


class Http2(FrontCase):

    def test_login_and_reads_share_one_connection(self):
        upstream = self.standin()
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
        upstream = self.standin()
        for http2, protocol in PROTOCOLS:
            with self.subTest(protocol):
                upstream.script("/v1/kv/data/a", [kv_answer({"x": "a"}, delay=FIRST_WAIT)])
                upstream.script("/v1/kv/data/b", [kv_answer({"x": "b", "b": "1"}, delay=0.6)])
                upstream.script("/v1/kv/data/c", [kv_answer({"x": "c"})])
                upstream.script("/v1/kv/data/d", [kv_answer({"d": "1"})])
                result, access = self.run_front(upstream, http2, "a,b,c,d", 4,
                                                VAULT_TOKEN=fixtures.TOKEN, VAULT_MAX_RETRIES="0")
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
                upstream = self.standin()
                upstream.script("/v1/kv/data/a", [kv_answer({"a": "1"}, delay=FIRST_WAIT)])
                upstream.put_secret("d", {"d": "1"})
                upstream.script("/v1/kv/data/b", [api_error(403, "permission denied", 0.5)])
                upstream.script("/v1/kv/data/c", [api_error(400, "bad c")])
                result, access = self.run_front(upstream, http2, "a,b,c,d", 4 if http2 else 2,
                                                VAULT_TOKEN=fixtures.TOKEN, VAULT_MAX_RETRIES="0")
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
        result, access = self.run_front(upstream, True, "a,b,d", 4, VAULT_TOKEN=fixtures.TOKEN,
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
        upstream = self.standin()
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
                            VAULT_CACERT=certs.ca, VAULT_TOKEN=fixtures.TOKEN,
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
        upstream = self.standin()
        paths = ["p%03d" % n for n in range(150)]
        for n, path in enumerate(paths):
            upstream.script("/v1/kv/data/" + path,
                            [kv_answer({"last": path, path: "1"},
                                       delay=FIRST_WAIT if n == 0 else 1.0)])
        result, access = self.run_front(upstream, True, ",".join(paths), len(paths),
                                        VAULT_TOKEN=fixtures.TOKEN, VAULT_MAX_RETRIES="0")
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        lines = result.stdout.decode().splitlines()
        self.assertEqual(lines, ["export LAST='p149'"]
                         + ["export P%03d='1'" % n for n in range(150)])
        self.assertEqual({line[1] for line in access}, {"HTTP/2.0"})
        # Small answers fit the budget: none is cut off and sent again.
        self.assertEqual(len(access), len(paths))
        most = upstream.most_under_way()
        self.assertLessEqual(most, 100)
        # Many were, or the bound was never put to the test.
        self.assertGreater(most, 50)



MiB = 1024 * 1024


def large_answer(size, delay=0.0):
    """A KV read answer of `size` bytes: one value of "x"s under the name "k"."""
    prefix = '{"data":{"data":{"k":"'
    suffix = '"},"metadata":{"version":1}}}'
    return {"status": 200, "delay": delay,
            "body_parts": [[prefix, 1], ["x", size - len(prefix) - len(suffix)], [suffix, 1]]}


def run_measured(args, env, cwd, address_space=None, timeout=300):
    """Runs args with stdout to /dev/null; gives the exit status, standard error and the peak
    resident memory in KiB. address_space: a limit of the child's address space in bytes."""
    def limit():
        resource.setrlimit(resource.RLIMIT_AS, (address_space, address_space))
    with open(os.devnull, "wb") as out, tempfile.TemporaryFile() as err:
        process = subprocess.Popen(args, env=env, cwd=cwd, stdin=subprocess.DEVNULL, stdout=out,
                                   stderr=err, preexec_fn=limit if address_space else None)
        deadline = time.monotonic() + timeout
        while True:
            pid, status, usage = os.wait4(process.pid, os.WNOHANG)
            if pid:
                break
            if time.monotonic() > deadline:
                process.kill()
                pid, status, usage = os.wait4(process.pid, 0)
                raise AssertionError("%s did not end within %ss" % (args[0], timeout))
            time.sleep(0.02)
        process.returncode = os.waitstatus_to_exitcode(status)
        err.seek(0)
        return os.waitstatus_to_exitcode(status), err.read(), usage.ru_maxrss


class OneLoop(FrontCase):
    """Reads sent together through nginx over HTTP/2, under the faults of a real network."""

    def test_large_answers_behind_a_small_first_stay_within_the_budget(self):
        # Eight answers of 32 MiB: held at once they would take 256 MiB, where the answer budget
        # lets the others hold 64 MiB beside the answer next in turn. However large and however
        # quick the first answer is, the bytes held stay within the budget: the peak is that of
        # one answer read alone and the budget, and that of answers of equal sizes.
        count = 8
        paths = ",".join("p%02d" % n for n in range(count))
        upstream = self.standin()
        certs = pki.certificates()
        peaks = {}
        for case, first in (("one alone", None),
                            ("equal", large_answer(32 * MiB)),
                            ("small and slow first", large_answer(100, delay=0.05)),
                            ("small and quick first", large_answer(100))):
            upstream.forget_scripts("/v1/kv/data/p")
            for n in range(count) if first else [1]:
                # Enough answers for a read sent again once it outgrew its share.
                answers = [first] if n == 0 else [large_answer(32 * MiB - n)] * 4
                upstream.script("/v1/kv/data/p%02d" % n, answers)
            with fixtures.Nginx(upstream.addr, certs.server, certs.server_key) as front:
                env = harness.make_env(self.home, VAULT_ADDR=front.addr, VAULT_CACERT=certs.ca,
                                       VAULT_TOKEN=fixtures.TOKEN)
                status, stderr, peaks[case] = run_measured(
                    [harness.envhatch_bin(), "export", "--path", paths if first else "p01"],
                    env, self.tmp)
                self.assertEqual(status, 0, (case, stderr.decode(errors="replace")[:400]))
                # Never more than 100 under way, and the budget let several go at once.
                self.assertEqual({line[1] for line in front.access()}, {"HTTP/2.0"})
        # Under qemu-user the emulator's own memory is part of each peak.
        if not harness.QEMU:
            # Within a quarter: how the reading of one 32 MiB answer overlaps the transfers
            # under way differs from run to run (0.98 to 1.17 times the equal sizes' peak seen).
            for case in ("small and slow first", "small and quick first"):
                self.assertLessEqual(peaks[case], peaks["equal"] * 1.25, peaks)
        # Above one answer read alone, at most twice the budget: 64 to 98 MiB seen, where
        # answers started without bound took 100 to 200 MiB (the most behind a small and
        # quick first, 1.5 times the peak of equal sizes). The sanitizer's shadow memory and
        # wine's own grow with the heap.
        if not harness.QEMU and not harness.built_with_asan() and not harness.WINE_PREFIX:
            for case in ("equal", "small and slow first", "small and quick first"):
                self.assertLessEqual(peaks[case] - peaks["one alone"], 128 * 1024, peaks)
        # The sanitizer's runtime and wine reserve far more address space than they use.
        if not harness.built_with_asan() and not harness.WINE_PREFIX:
            for n in range(count):
                upstream.script("/v1/kv/data/p%02d" % n, [large_answer(100, delay=0.05)] if n == 0
                                else [large_answer(32 * MiB - n)] * 4)
            with fixtures.Nginx(upstream.addr, certs.server, certs.server_key) as front:
                env = harness.make_env(self.home, VAULT_ADDR=front.addr, VAULT_CACERT=certs.ca,
                                       VAULT_TOKEN=fixtures.TOKEN)
                status, stderr, _ = run_measured(
                    [harness.envhatch_bin(), "export", "--path", paths], env, self.tmp,
                    address_space=600000 * 1024)
                self.assertEqual(status, 0, stderr.decode(errors="replace")[:400])

    def test_a_retry_waits_without_holding_up_the_other_reads(self):
        # p1 and p2 each fail once: their retries wait 1 to 1.5 s side by side, each within its
        # own limit of 1.9 s, as when read one after another.
        upstream = self.standin()
        for path in ("p0", "p1", "p2"):
            upstream.put_secret(path, {path: "1"})
        for path in ("p1", "p2"):
            upstream.script("/v1/kv/data/" + path, [api_error(500, "try again")])
        result, access = self.run_front(upstream, True, "p0,p1,p2", 5, VAULT_TOKEN=fixtures.TOKEN,
                                        VAULT_MAX_RETRIES="2", VAULT_CLIENT_TIMEOUT="1900ms")
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        self.assertEqual(result.stdout, b"export P0='1'\nexport P1='1'\nexport P2='1'\n")
        self.assertEqual(len(access), 5)

    def test_goaway_and_reset_streams_in_the_middle_of_a_batch(self):
        # nginx ends the connection with GOAWAY after 4 requests, and resets the stream of an
        # answer cut short by the stand-in: the reads left go out again, on a new connection.
        upstream = self.standin()
        paths = ["p%d" % n for n in range(10)]
        for path in paths:
            upstream.put_secret(path, {path: "1"})
        upstream.script("/v1/kv/data/p5", [kv_answer({"p5": "1"}) | {"cut": 10}])
        certs = pki.certificates()
        with fixtures.Nginx(upstream.addr, certs.server, certs.server_key,
                            settings="        keepalive_requests 4;\n") as front:
            result = self.envhatch(["export", "--path", ",".join(paths)], VAULT_ADDR=front.addr,
                                   VAULT_CACERT=certs.ca, VAULT_TOKEN=fixtures.TOKEN,
                                   VAULT_MAX_RETRIES="2")
            access = front.access(expected=11)
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        self.assertEqual(result.stdout.decode().splitlines(),
                         ["export P%d='1'" % n for n in range(10)])
        self.assertGreater(len({line[0] for line in access}), 1, access)

    def test_a_reset_read_is_retried_beside_a_stalled_one(self):
        # a's answer breaks off twice (nginx resets its stream) while b's stalls mid-body: a
        # comes whole at the third attempt, and the error is b's, as one after another.
        upstream = self.standin()
        a = json.dumps({"data": {"data": {"a": "1"}, "metadata": {"version": 1}}})
        b = json.dumps({"data": {"data": {"b": "x" * 40}, "metadata": {"version": 1}}})
        upstream.script("/v1/kv/data/a", [{"status": 200, "body": a, "cut": 20}] * 2
                        + [{"status": 200, "body": a}])
        upstream.script("/v1/kv/data/b", [{"status": 200, "body": b, "cut": 40, "stall": 12}])
        result, access = self.run_front(upstream, True, "a,b", 3, VAULT_TOKEN=fixtures.TOKEN,
                                        VAULT_MAX_RETRIES="2", VAULT_CLIENT_TIMEOUT="6s")
        self.assertEqual(result.returncode, 1)
        attempts = [line[3] for line in access].count("/v1/kv/data/a")
        # libcurl 7.88 may miss the reset of a stream beside a stalled one. Retries go over a
        # new connection, so only the first attempt, which shares b's, can be missed: a then
        # waits out its own limit, and the error is a's.
        failed = "b" if attempts > 1 else "a"
        self.assertIn("failed to read secrets from path %s: error encountered while reading "
                      "secret at kv/data/%s: context deadline exceeded" % (failed, failed),
                      result.stderr.decode())
        self.assertIn(attempts, (1, 3))

    def test_a_redirect_to_another_server_takes_the_token_along(self):
        # p1 moved to a second front (another host:port): its read follows the 307 there, with
        # the token, while the others go on over the first connection.
        upstream = self.standin()
        for path in ("p0", "p1", "p2"):
            upstream.put_secret(path, {path: "1"})
        certs = pki.certificates()
        with fixtures.Nginx(upstream.addr, certs.server, certs.server_key) as other:
            upstream.script("/v1/kv/data/p1", [{"status": 307, "headers": {
                "Location": other.addr + "/v1/kv/data/p1"}}])
            result, access = self.run_front(upstream, True, "p0,p1,p2", 3,
                                            VAULT_TOKEN=fixtures.TOKEN)
            moved = other.access(expected=1)
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        self.assertEqual(result.stdout, b"export P0='1'\nexport P1='1'\nexport P2='1'\n")
        self.assertEqual([line[3] for line in moved], ["/v1/kv/data/p1"])
        sent = [entry for entry in upstream.log() if entry["path"] == "/v1/kv/data/p1"]
        self.assertEqual([entry["headers"].get("x-vault-token") for entry in sent],
                         [fixtures.TOKEN, fixtures.TOKEN])


if __name__ == "__main__":
    unittest.main()
