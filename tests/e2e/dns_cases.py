"""Cases that need names of their own: SRV lookup of the address and the usual proxy variables
for non-loopback hosts. They change /etc/hosts and /etc/resolv.conf and serve DNS on
127.0.0.1:53, so they only run inside a private network and mount namespace: test_dns starts
them with `unshare --net --mount`, and they skip themselves anywhere else.

In the namespace: lo is up with 192.0.2.1 added, /etc/hosts maps the names below to
127.0.0.1, and /etc/resolv.conf sends every query to dnsmasq on 127.0.0.1:53."""

import os
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

import expect
import fixtures
import harness
import pki
from expect import PROXY_PASSWORD_CANARIES, READ_PREFIX, refused_proxies

OUTER_NAMESPACES = "ENVHATCH_OUTER_NAMESPACES"
HOSTS = ("127.0.0.1 localhost\n"
         "127.0.0.1 vault.test sub.vault.test plain.test plain.other\n")
RESOLV_CONF = "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n"
NAMED_ADDRESS = "192.0.2.1"


def namespaces():
    return "%s %s" % (os.readlink("/proc/self/ns/net"), os.readlink("/proc/self/ns/mnt"))


def setUpModule():
    outer = os.environ.get(OUTER_NAMESPACES)
    if not outer:
        raise unittest.SkipTest("run through test_dns, which makes a private network and "
                                "mount namespace for these cases")
    # Both namespaces must differ from the starting ones before /etc is touched.
    if any(mine == theirs for mine, theirs in zip(namespaces().split(), outer.split())):
        raise RuntimeError("not in a private network and mount namespace: %s" % namespaces())
    tmp = tempfile.mkdtemp(prefix="envhatch-netns-")
    unittest.addModuleCleanup(shutil.rmtree, tmp, True)
    for command in (["ip", "link", "set", "lo", "up"],
                    ["ip", "address", "add", NAMED_ADDRESS + "/32", "dev", "lo"]):
        subprocess.run(command, check=True, timeout=30, stdin=subprocess.DEVNULL)
    for name, text in (("hosts", HOSTS), ("resolv.conf", RESOLV_CONF)):
        path = os.path.join(tmp, name)
        with open(path, "w", encoding="ascii") as f:
            f.write(text)
        subprocess.run(["mount", "--bind", path, "/etc/" + name], check=True, timeout=30,
                       stdin=subprocess.DEVNULL)
        unittest.addModuleCleanup(subprocess.run, ["umount", "/etc/" + name], timeout=30,
                                  stdin=subprocess.DEVNULL)


def start(cls, fixture):
    """fixture started for the class, stopped after its last test."""
    return cls.enterClassContext(fixture)


def start_vault(cls, where, **options):
    vault = start(cls, fixtures.StandIn(**options))
    vault.where = where
    vault.put_secret("app", {"where": where})
    vault.reset_log()
    return vault


def port_of(vault):
    return int(vault.addr.rsplit(":", 1)[1])


class SrvLookup(harness.E2ETestCase):
    """Stand-ins a and b on free ports, and one on port 80 (the address as written)."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.a = start_vault(cls, "a")
        cls.b = start_vault(cls, "b")
        cls.at_80 = start_vault(cls, "port 80", listen="127.0.0.1:80")
        a, b = port_of(cls.a), port_of(cls.b)
        cls.dns = start(cls, fixtures.Dnsmasq(
            srv=[("_http._tcp.vault.test", "node-a.test", a, 10, 0),
                 ("_http._tcp.prio.test", "node-b.test", b, 20, 0),
                 ("_http._tcp.prio.test", "node-a.test", a, 10, 0),
                 ("_http._tcp.weight.test", "node-b.test", b, 10, 0),
                 ("_http._tcp.weight.test", "node-a.test", a, 10, 65535)],
            hosts=[("node-a.test", "127.0.0.1"), ("node-b.test", "127.0.0.1")]))

    def test_where_requests_go(self):
        b_port = port_of(self.b)
        srv = {"VAULT_SRV_LOOKUP": "true"}
        # (what, address, env, stand-in, Host header, name whose SRV records are asked or None)
        cases = [
            ("record's target and port", "http://vault.test", srv, self.a, "vault.test",
             "vault.test"),
            ("lowest priority value", "http://prio.test", srv, self.a, "prio.test",
             "prio.test"),
            ("weight among equal priorities", "http://weight.test", srv, self.a,
             "weight.test", "weight.test"),
            ("no record: the address", "http://plain.test", srv, self.at_80, "plain.test",
             "plain.test"),
            ("DNS refuses: the address", "http://plain.other", srv, self.at_80, "plain.other",
             "plain.other"),
            ("port in the address: no lookup", "http://vault.test:%d" % b_port, srv, self.b,
             "vault.test:%d" % b_port, None),
            ("off by default", "http://vault.test", {}, self.at_80, "vault.test", None),
            ("turned off", "http://vault.test", {"VAULT_SRV_LOOKUP": "0"}, self.at_80,
             "vault.test", None),
        ]
        for what, addr, env, expected, host, asked in cases:
            with self.subTest(what):
                asked_name = "_http._tcp." + (asked or "vault.test")
                before = self.dns.srv_queries(asked_name)
                # dnsmasq rotates the order of its answers, so a client that takes the first
                # record gets the wrong one in at least one of these runs.
                for _ in range(3):
                    for vault in (self.a, self.b, self.at_80):
                        vault.reset_log()
                    result = self.envhatch(["export", "--path", "app"], VAULT_ADDR=addr,
                                           VAULT_ROLE_ID="r1", VAULT_SECRET_ID="s1", **env)
                    self.assertEqual(result.returncode, 0, result.stderr.decode())
                    log = expected.log()
                    self.assertEqual([(e["method"], e["path"], e["headers"]["host"])
                                      for e in log],
                                     [("PUT", "/v1/auth/approle/login", host),
                                      ("GET", "/v1/kv/data/app", host)])
                    for vault in {self.a, self.b, self.at_80} - {expected}:
                        self.assertEqual(vault.log(), [])
                if asked:
                    self.assertGreaterEqual(self.dns.srv_queries(asked_name) - before, 3)
                else:
                    self.assertEqual(self.dns.srv_queries(asked_name), before)


class SrvLookupOverTls(harness.E2ETestCase):
    """An SRV record only says where to connect: the certificate must still name the
    address's host (or VAULT_TLS_SERVER_NAME), never just the record's target."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        certs = pki.certificates()
        cls.ca = certs.ca
        # Signed by the trusted CA, but for the target's own name only.
        evil = pki.make_certificate(certs.directory, "evil", certs.ca_pair, "/CN=test server",
                                    alt_names=["DNS:evil.test"])
        cls.evil = start_vault(cls, "evil", tls=True, server_cert=evil)
        cls.named = start_vault(cls, "named", tls=True,
                                server_cert=(certs.named, certs.named_key))
        cls.internal = start_vault(cls, "internal", tls=True,
                                   server_cert=(certs.internal, certs.internal_key))
        cls.dns = start(cls, fixtures.Dnsmasq(
            srv=[("_http._tcp.bank.test", "evil.test", port_of(cls.evil), 10, 0),
                 ("_http._tcp.vault.test", "node-a.test", port_of(cls.named), 10, 0),
                 ("_http._tcp.other.test", "node-a.test", port_of(cls.internal), 10, 0)],
            hosts=[("evil.test", "127.0.0.1"), ("node-a.test", "127.0.0.1")]))

    def export(self, addr, **env):
        return self.envhatch(["export", "--path", "app"], VAULT_ADDR=addr,
                             VAULT_TOKEN=fixtures.TOKEN, VAULT_CACERT=self.ca,
                             VAULT_SRV_LOOKUP="true", **env)

    def test_certificate_for_the_target_alone_gets_no_token(self):
        result = self.export("https://bank.test")
        self.assertEqual(result.returncode, 1, result.stderr.decode())
        self.assertEqual(result.stdout, b"")
        last = result.stderr.decode().rstrip("\n").rsplit("\n", 1)[-1]
        self.assertTrue(last.startswith(
            expect.READ_PREFIX + 'Get "https://bank.test/v1/kv/data/app": '), last)
        self.assertIn("certificate", last)
        self.assertEqual(self.evil.log(), [])

    def test_certificate_for_the_server_name_is_served_at_the_target(self):
        # (what, address, env, stand-in behind the record's target)
        cases = [
            ("the address's host", "https://vault.test", {}, self.named),
            ("VAULT_TLS_SERVER_NAME", "https://other.test",
             {"VAULT_TLS_SERVER_NAME": "vault.internal"}, self.internal),
        ]
        for what, addr, env, vault in cases:
            with self.subTest(what):
                vault.reset_log()
                result = self.export(addr, **env)
                self.assertEqual(result.returncode, 0, result.stderr.decode())
                self.assertEqual(result.stdout, b"export WHERE='%s'\n" % vault.where.encode())
                self.assertEqual([(e["method"], e["path"], e["headers"]["host"])
                                  for e in vault.log()],
                                 [("GET", "/v1/kv/data/app", addr.split("://", 1)[1])])


class SrvLookupTimeLimit(harness.E2ETestCase):
    """A DNS server that never answers: the SRV lookup must end with the request's time
    limit, not with the resolver's own (here its defaults: 5 seconds, two tries)."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # Bound to the resolver's address, so queries are taken in and never answered.
        silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        cls.addClassCleanup(silent.close)
        silent.bind(("127.0.0.1", 53))

    def test_lookup_counts_against_the_time_limit(self):
        started = time.monotonic()
        result = self.envhatch(["export", "--path", "app"], timeout=60,
                               VAULT_ADDR="http://vault.test", VAULT_TOKEN=fixtures.TOKEN,
                               VAULT_SRV_LOOKUP="true", VAULT_CLIENT_TIMEOUT="2",
                               RES_OPTIONS="timeout:5 attempts:2")
        took = time.monotonic() - started
        self.assertEqual(result.returncode, 1, result.stderr.decode())
        last = result.stderr.decode().rstrip("\n").rsplit("\n", 1)[-1]
        self.assertEqual(last, expect.READ_PREFIX + "context deadline exceeded")
        # A bound on correctness: the resolver alone would take 10 seconds or more.
        self.assertLess(took, 8)


class ProxyByName(harness.E2ETestCase):
    """HTTP_PROXY, HTTPS_PROXY and NO_PROXY (and their lower-case forms) for hosts that are
    not loopback names: vault.test, sub.vault.test and 192.0.2.1."""

    canaries = PROXY_PASSWORD_CANARIES

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.proxy = start(cls, fixtures.TinyProxy())
        cls.plain = start_vault(cls, "plain")
        cls.by_ip = start_vault(cls, "by ip", listen=NAMED_ADDRESS + ":0")
        certs = pki.certificates()
        cls.ca = certs.ca
        cls.tls = start_vault(cls, "tls", tls=True, server_cert=(certs.named, certs.named_key))
        cls.closed = "http://127.0.0.1:%d" % fixtures.free_port()

    def check(self, cases):
        """cases: (what, vault, address, env, "proxy" | "direct" | "fail")."""
        for what, vault, addr, env, expected in cases:
            with self.subTest(what, addr=addr):
                vault.reset_log()
                before = len(self.proxy.requests())
                if addr.startswith("https:"):
                    env = {"VAULT_CACERT": self.ca, **env}
                result = self.envhatch(["export", "--path", "app"], VAULT_ADDR=addr,
                                       VAULT_TOKEN=fixtures.TOKEN, **env)
                through_proxy = self.proxy.requests()[before:]
                if expected == "fail":
                    self.assertEqual(result.returncode, 1, result.stderr.decode())
                    self.assertEqual(vault.log(), [])
                    continue
                self.assertEqual(result.returncode, 0, result.stderr.decode())
                hostport = addr.split("://", 1)[1]
                [entry] = vault.log()
                self.assertEqual(entry["headers"]["host"], hostport)
                if expected == "direct":
                    self.assertEqual(through_proxy, [])
                elif addr.startswith("https:"):
                    self.assertEqual(through_proxy, ["CONNECT " + hostport])
                else:
                    self.assertEqual(through_proxy, ["GET %s/v1/kv/data/app" % addr])

    def test_plain_http_by_name(self):
        addr = "http://vault.test:%d" % port_of(self.plain)
        sub = "http://sub.vault.test:%d" % port_of(self.plain)
        proxy = {"HTTP_PROXY": self.proxy.url}

        def no_proxy(value, name="NO_PROXY"):
            return {**proxy, name: value}

        vault = self.plain
        self.check([
            ("HTTP_PROXY", vault, addr, proxy, "proxy"),
            ("http_proxy", vault, addr, {"http_proxy": self.proxy.url}, "proxy"),
            ("upper case wins", vault, addr,
             {"HTTP_PROXY": self.proxy.url, "http_proxy": self.closed}, "proxy"),
            ("upper case wins even when it fails", vault, addr,
             {"HTTP_PROXY": self.closed, "http_proxy": self.proxy.url}, "fail"),
            ("HTTPS_PROXY is for https only", vault, addr,
             {"HTTPS_PROXY": self.closed, "https_proxy": self.closed}, "direct"),
            ("ALL_PROXY is not read", vault, addr,
             {"ALL_PROXY": self.closed, "all_proxy": self.closed}, "direct"),
            ("client setting ignores NO_PROXY", vault, addr,
             {"VAULT_PROXY_ADDR": self.proxy.url, "NO_PROXY": "vault.test"}, "proxy"),
            ("NO_PROXY name", vault, addr, no_proxy("vault.test"), "direct"),
            ("no_proxy name", vault, addr, no_proxy("vault.test", "no_proxy"), "direct"),
            ("NO_PROXY wins over no_proxy", vault, addr,
             {**no_proxy("other.test"), "no_proxy": "vault.test"}, "proxy"),
            ("NO_PROXY *", vault, addr, no_proxy("*"), "direct"),
            ("NO_PROXY parent domain", vault, addr, no_proxy("test"), "direct"),
            ("NO_PROXY list with spaces", vault, addr, no_proxy("other.test, vault.test"),
             "direct"),
            ("NO_PROXY name and port", vault, addr,
             no_proxy("vault.test:%d" % port_of(vault)), "direct"),
            ("NO_PROXY name and another port", vault, addr, no_proxy("vault.test:1"), "proxy"),
            ("NO_PROXY leading dot: subdomains only", vault, addr, no_proxy(".vault.test"),
             "proxy"),
            ("NO_PROXY is not a text suffix", vault, addr, no_proxy("ault.test"), "proxy"),
            ("NO_PROXY other name", vault, addr, no_proxy("other.test"), "proxy"),
            ("subdomain, leading dot", vault, sub, no_proxy(".vault.test"), "direct"),
            ("subdomain of a listed name", vault, sub, no_proxy("vault.test"), "direct"),
        ])

    def test_plain_http_by_address(self):
        addr = "http://%s:%d" % (NAMED_ADDRESS, port_of(self.by_ip))
        proxy = {"HTTP_PROXY": self.proxy.url}
        vault = self.by_ip
        self.check([
            ("HTTP_PROXY", vault, addr, proxy, "proxy"),
            ("NO_PROXY address", vault, addr, {**proxy, "NO_PROXY": NAMED_ADDRESS}, "direct"),
            ("NO_PROXY network", vault, addr, {**proxy, "NO_PROXY": "192.0.2.0/24"}, "direct"),
            ("NO_PROXY other network", vault, addr, {**proxy, "NO_PROXY": "192.0.3.0/24"},
             "proxy"),
        ])

    def test_refused_proxies_show_no_password(self):
        closed_port = fixtures.free_port()
        plain = "http://vault.test:%d" % port_of(self.plain)
        tls = "https://vault.test:%d" % port_of(self.tls)
        variables = (("HTTP_PROXY", self.plain, plain), ("http_proxy", self.plain, plain),
                     ("HTTPS_PROXY", self.tls, tls), ("https_proxy", self.tls, tls))
        for name, vault, addr in variables:
            for what, value, cause in refused_proxies(closed_port):
                with self.subTest(what, variable=name):
                    vault.reset_log()
                    result = self.envhatch(["export", "--path", "app"], VAULT_ADDR=addr,
                                           VAULT_TOKEN=fixtures.TOKEN, VAULT_CACERT=self.ca,
                                           **{name: value})
                    self.assertFailsWith(result, READ_PREFIX + 'Get "%s/v1/kv/data/app": %s'
                                         % (addr, cause))
                    self.assertEqual(vault.log(), [])

    def test_https_by_name(self):
        addr = "https://vault.test:%d" % port_of(self.tls)
        vault = self.tls
        self.check([
            ("HTTPS_PROXY", vault, addr, {"HTTPS_PROXY": self.proxy.url}, "proxy"),
            ("https_proxy", vault, addr, {"https_proxy": self.proxy.url}, "proxy"),
            ("HTTP_PROXY is for http only", vault, addr,
             {"HTTP_PROXY": self.closed, "http_proxy": self.closed}, "direct"),
            ("NO_PROXY", vault, addr,
             {"HTTPS_PROXY": self.proxy.url, "NO_PROXY": "vault.test"}, "direct"),
        ])


if __name__ == "__main__":
    unittest.main()
