"""Proxies for loopback addresses: the client's own proxy setting carries every request (plain
HTTP in absolute form, HTTPS through CONNECT), the usual proxy variables never apply to
loopback hosts. Names that need DNS are covered in test_dns."""

import re
import unittest

import fixtures
import harness
from expect import PROXY_PASSWORD, PROXY_PASSWORD_CANARIES, READ_PREFIX, refused_proxies

class ProxyCase(harness.E2ETestCase):

    def setUp(self):
        super().setUp()
        self.proxy = self.enterContext(fixtures.TinyProxy())
        self.closed = "http://127.0.0.1:%d" % fixtures.free_port()

    def vault(self, **options):
        vault = self.standin(**options)
        vault.put_secret("app", {"key": "value"})
        vault.reset_log()
        return vault

    def export(self, addr, **env):
        return self.envhatch(["export", "--path", "app"], VAULT_ADDR=addr,
                             VAULT_TOKEN=fixtures.TOKEN, **env)

    def assertServed(self, result, vault):
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        self.assertEqual(result.stdout, b"export KEY='value'\n")
        self.assertEqual([entry["path"] for entry in vault.log()], ["/v1/kv/data/app"])


class ClientProxySetting(ProxyCase):

    def test_plain_http_to_loopback_goes_through_the_proxy(self):
        vault = self.vault()
        hostport = vault.addr[len("http://"):]
        cases = [
            ("VAULT_PROXY_ADDR", {"VAULT_PROXY_ADDR": self.proxy.url}),
            ("VAULT_HTTP_PROXY", {"VAULT_HTTP_PROXY": self.proxy.url}),
            ("VAULT_PROXY_ADDR wins", {"VAULT_PROXY_ADDR": self.proxy.url,
                                       "VAULT_HTTP_PROXY": self.closed}),
            ("NO_PROXY does not apply", {"VAULT_PROXY_ADDR": self.proxy.url,
                                         "NO_PROXY": "*", "no_proxy": "*"}),
            ("host and port alone are http", {"VAULT_PROXY_ADDR": "localhost:%d"
                                              % self.proxy.port}),
        ]
        for what, env in cases:
            with self.subTest(what):
                vault.reset_log()
                before = len(self.proxy.requests())
                result = self.export(vault.addr, **env)
                self.assertServed(result, vault)
                self.assertEqual(self.proxy.requests()[before:],
                                 ["GET %s/v1/kv/data/app" % vault.addr])
                headers = vault.log()[0]["headers"]
                self.assertIn("tinyproxy", headers.get("via", ""))
                self.assertEqual(headers["host"], hostport)

    def test_vault_http_proxy_is_not_read_when_the_other_is_set(self):
        vault = self.vault()
        result = self.export(vault.addr, VAULT_PROXY_ADDR=self.closed,
                             VAULT_HTTP_PROXY=self.proxy.url)
        self.assertEqual(result.returncode, 1, result.stderr.decode())
        self.assertIn("\n" + READ_PREFIX + 'Get "%s/v1/kv/data/app": ' % vault.addr,
                      result.stderr.decode())
        self.assertEqual(vault.log(), [])
        self.assertEqual(self.proxy.requests(), [])

    def test_https_goes_through_connect(self):
        vault = self.vault(tls=True)
        hostport = vault.addr[len("https://"):]
        result = self.export(vault.addr, VAULT_CACERT=vault.ca_file,
                             VAULT_PROXY_ADDR=self.proxy.url)
        self.assertServed(result, vault)
        self.assertEqual(self.proxy.requests(), ["CONNECT " + hostport])
        headers = vault.log()[0]["headers"]
        self.assertNotIn("via", headers)
        self.assertEqual(headers["host"], hostport)


class ProxyPasswords(ProxyCase):
    """A proxy URL that cannot be used fails with a text of envhatch's own in which the
    proxy's password is masked; the password reaches the proxy, and no text."""

    canaries = PROXY_PASSWORD_CANARIES

    def test_refused_proxies_show_no_password(self):
        vault = self.vault()
        closed_port = fixtures.free_port()
        for name in ("VAULT_PROXY_ADDR", "VAULT_HTTP_PROXY"):
            for what, value, cause in refused_proxies(closed_port):
                with self.subTest(what, variable=name):
                    result = self.export(vault.addr, **{name: value})
                    self.assertFailsWith(result, READ_PREFIX + 'Get "%s/v1/kv/data/app": %s'
                                         % (vault.addr, cause))
                    self.assertEqual(vault.log(), [])
        # A value that does not parse ends the creation of the client.
        unparsable = [
            ("bad port", "http://puser:%s@127.0.0.1:bad" % PROXY_PASSWORD,
             'parse "http://puser:xxxxx@127.0.0.1:bad": invalid port ":bad" after host'),
            ('one "/" after the scheme, two after the host',
             "http:/puser:%s@127.0.0.1//%%zz" % PROXY_PASSWORD,
             'parse "http:xxxxx@127.0.0.1//%zz": invalid URL escape "%zz"'),
        ]
        for what, value, cause in unparsable:
            with self.subTest(what, variable="VAULT_PROXY_ADDR"):
                self.assertFailsWith(self.export(vault.addr, VAULT_PROXY_ADDR=value),
                                     "failed to create Vault client: error encountered "
                                     "setting up default configuration: " + cause)
        self.assertEqual(vault.log(), [])
        self.assertEqual(self.proxy.requests(), [])

    def test_user_information_reaches_the_proxy(self):
        guarded = self.enterContext(fixtures.TinyProxy(basic_auth=("puser", PROXY_PASSWORD)))
        plain = self.vault()
        tls = self.vault(tls=True)
        hostport = "127.0.0.1:%d" % guarded.port
        encoded = PROXY_PASSWORD.replace("-", "%2D")
        cases = [
            ("http", plain, "http://puser:%s@%s" % (PROXY_PASSWORD, hostport)),
            ("percent-encoded", plain, "http://puser:%s@%s" % (encoded, hostport)),
            ("no scheme", plain, "puser:%s@%s" % (PROXY_PASSWORD, hostport)),
            ("https through CONNECT", tls, "http://puser:%s@%s" % (encoded, hostport)),
        ]
        for what, vault, proxy in cases:
            with self.subTest(what):
                vault.reset_log()
                env = {"VAULT_CACERT": vault.ca_file} if vault is tls else {}
                self.assertServed(self.export(vault.addr, VAULT_PROXY_ADDR=proxy, **env), vault)
        with self.subTest("wrong password"):
            plain.reset_log()
            result = self.export(plain.addr, VAULT_PROXY_ADDR="http://puser:%sx@%s"
                                 % (PROXY_PASSWORD, hostport))
            # tinyproxy refuses with 401.
            self.assertFailsMatching(result, re.escape(
                READ_PREFIX + "Error making API request.\n\nURL: GET %s/v1/kv/data/app\n"
                "Code: 401. " % plain.addr) + ".*")
            self.assertEqual(plain.log(), [])


class UsualProxyVariables(ProxyCase):

    def test_never_used_for_loopback_hosts(self):
        plain = self.vault()
        port_127_2 = self.vault(listen="127.0.0.2:0")
        tls = self.vault(tls=True)
        every = {name: self.proxy.url for name in ("HTTP_PROXY", "http_proxy", "HTTPS_PROXY",
                                                "https_proxy", "ALL_PROXY", "all_proxy")}
        cases = [
            (plain, plain.addr, {}),
            (plain, plain.addr.replace("127.0.0.1", "localhost"), {}),
            (port_127_2, port_127_2.addr, {}),
            (tls, tls.addr, {"VAULT_CACERT": tls.ca_file}),
            (tls, tls.addr.replace("127.0.0.1", "localhost"), {"VAULT_CACERT": tls.ca_file}),
        ]
        for vault, addr, env in cases:
            with self.subTest(addr=addr):
                vault.reset_log()
                before = len(self.proxy.requests())
                self.assertServed(self.export(addr, **every, **env), vault)
                self.assertEqual(self.proxy.requests()[before:], [])


if __name__ == "__main__":
    unittest.main()
