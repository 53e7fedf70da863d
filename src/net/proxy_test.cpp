#include "net/proxy.h"

#include <gtest/gtest.h>

namespace envhatch::net {
namespace {

Url url(const char* text) { return *parseUrl(text); }

TEST(ProxyFor, ChoosesByVariableSchemeAndHost) {
  ProxySettings usual;
  usual.httpProxy = "http://plain-proxy:3128";
  usual.httpsProxy = "tls-proxy:3129";  // a value without scheme is read as http://
  usual.noProxy =
      "skip.test, .sub.test,*.star.test,10.1.0.0/16,192.0.2.7,[2001:db8::1]:8200,"
      "ported.test:9000";
  struct Case {
    const char* target;
    const char* proxy;  // "" for none
  };
  const Case cases[] = {
      {"http://vault.test:8200", "http://plain-proxy:3128"},
      {"https://vault.test:8200", "http://tls-proxy:3129"},
      {"https://VAULT.test", "http://tls-proxy:3129"},
      // Loopback hosts never use the usual variables.
      {"http://localhost:8200", ""},
      {"http://LocalHost:8200", ""},
      {"http://127.0.0.1:8200", ""},
      {"http://127.9.8.7:8200", ""},
      {"https://[::1]:8200", ""},
      {"http://[::ffff:127.0.0.1]:8200", ""},
      {"http://128.0.0.1:8200", "http://plain-proxy:3128"},
      // NO_PROXY: a name and its subdomains, subdomains only, networks, addresses, ports.
      {"http://skip.test:1", ""},
      {"http://a.skip.test:1", ""},
      {"http://noskip.test:1", "http://plain-proxy:3128"},
      {"http://sub.test:1", "http://plain-proxy:3128"},
      {"http://a.sub.test:1", ""},
      {"http://star.test:1", "http://plain-proxy:3128"},
      {"http://a.star.test:1", ""},
      {"http://10.1.200.3:1", ""},
      {"http://10.2.0.1:1", "http://plain-proxy:3128"},
      {"http://192.0.2.7", ""},
      {"https://[2001:db8::1]:8200", ""},
      {"https://[2001:db8::1]:8201", "http://tls-proxy:3129"},
      {"http://ported.test:9000", ""},
      {"http://ported.test", "http://plain-proxy:3128"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Result<std::optional<Url>> proxy = proxyFor(checkProxies(usual), url(c.target));
    ASSERT_TRUE(proxy) << proxy.error().text;
    EXPECT_EQ(*proxy ? urlText(**proxy, Password::Shown) : "", c.proxy);
  }
}

TEST(ProxyFor, NoProxyNetworksFromNoBitsToFullLength) {
  struct Case {
    const char* noProxy;
    const char* target;
    bool direct;
  };
  const Case cases[] = {
      // The full length names one address.
      {"192.0.2.7/32", "http://192.0.2.7", true},
      {"192.0.2.7/32", "http://192.0.2.6", false},
      {"2001:db8::1/128", "http://[2001:db8::1]", true},
      {"2001:db8::1/128", "http://[2001:db8::2]", false},
      // A prefix that ends inside a byte.
      {"192.0.2.6/31", "http://192.0.2.7", true},
      {"192.0.2.6/31", "http://192.0.2.8", false},
      // No bits: every address of the same family.
      {"0.0.0.0/0", "http://203.0.113.9", true},
      {"0.0.0.0/0", "http://[2001:db8::1]", false},
      {"::/0", "http://[2001:db8::1]", true},
      {"::/0", "http://203.0.113.9", false},
      {"::/0", "http://vault.test", false},
      // Longer than the address, negative or not a number: the entry is skipped.
      {"192.0.2.7/33", "http://192.0.2.7", false},
      {"2001:db8::1/129", "http://[2001:db8::1]", false},
      {"0.0.0.0/-1", "http://203.0.113.9", false},
      {"0.0.0.0/x", "http://203.0.113.9", false},
      {"0.0.0.0/+-0", "http://203.0.113.9", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.noProxy) + " " + c.target);
    ProxySettings settings;
    settings.httpProxy = "http://proxy.test:3128";
    settings.noProxy = c.noProxy;
    Result<std::optional<Url>> proxy = proxyFor(checkProxies(settings), url(c.target));
    ASSERT_TRUE(proxy) << proxy.error().text;
    EXPECT_EQ(!proxy->has_value(), c.direct);
  }
}

TEST(ProxyFor, ProxyForEveryRequestWinsEverywhere) {
  ProxySettings settings;
  settings.forEveryRequest = "http://user:pw@vault-proxy:8080";
  settings.httpProxy = "http://other:1";
  settings.noProxy = "*";
  for (const char* target : {"http://127.0.0.1:8200", "https://localhost", "http://vault.test"}) {
    SCOPED_TRACE(target);
    Result<std::optional<Url>> proxy = proxyFor(checkProxies(settings), url(target));
    ASSERT_TRUE(proxy && *proxy);
    EXPECT_EQ(urlText(**proxy, Password::Shown), "http://user:pw@vault-proxy:8080");
  }
}

TEST(ProxyFor, StarNoProxyAndMissingVariables) {
  ProxySettings settings;
  settings.httpProxy = "http://p:1";
  EXPECT_FALSE(*proxyFor(checkProxies(settings), url("https://vault.test")));  // no HTTPS_PROXY
  settings.noProxy = "*";
  EXPECT_FALSE(*proxyFor(checkProxies(settings), url("http://vault.test")));
  // A value the HTTP layer would refuse is the error of the requests that choose it alone.
  settings.httpProxy = "%zz";
  settings.noProxy = "skip.test";
  const Proxies proxies = checkProxies(settings);
  Result<std::optional<Url>> bad = proxyFor(proxies, url("http://vault.test"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text,
            "invalid proxy address: parse \"http://%zz\": invalid URL escape \"%zz\"");
  for (const char* direct : {"http://skip.test", "http://127.0.0.1", "https://vault.test"}) {
    SCOPED_TRACE(direct);
    Result<std::optional<Url>> proxy = proxyFor(proxies, url(direct));
    ASSERT_TRUE(proxy) << proxy.error().text;
    EXPECT_FALSE(*proxy);
  }
}

TEST(CheckProxyUrl, ReadsProxiesAsTheHttpLayerDoes) {
  struct Case {
    const char* value;
    const char* proxy;  // urlText, password shown
  };
  const Case cases[] = {
      {"http://proxy:3128", "http://proxy:3128"},
      {"HTTPS://Proxy.Test:443/", "https://Proxy.Test:443"},
      // Without "scheme:/" a value is an http proxy's host and port, user information too.
      {"proxy.test:3128", "http://proxy.test:3128"},
      {"127.0.0.1:3128", "http://127.0.0.1:3128"},
      {"puser:pw@127.0.0.1:3128", "http://puser:pw@127.0.0.1:3128"},
      {"socks5h://u:p%2Fw@[::1]:1080", "socks5h://u:p%2Fw@[::1]:1080"},
      {"socks5://h", "socks5://h"},
      {"socks4a://h:1", "socks4a://h:1"},
      {"socks4://h:1", "socks4://h:1"},
      {"socks://h:1", "socks://h:1"},
      {"http://user@h:1", "http://user@h:1"},
      // What a proxy does not use is dropped.
      {"http://h:8080/path?query#fragment", "http://h:8080"},
      {"http://[fe80::1%25eth0]:3128", "http://[fe80::1%25eth0]:3128"},
      {"http://h_1.test:65535", "http://h_1.test:65535"},
      {"http://h:", "http://h:"},
      // One to three "/" after the scheme read alike.
      {"http:/127.0.0.1:1", "http://127.0.0.1:1"},
      {"http:///h:1", "http://h:1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Result<Url> proxy = checkProxyUrl(c.value);
    ASSERT_TRUE(proxy) << proxy.error().text;
    EXPECT_EQ(urlText(*proxy, Password::Shown), c.proxy);
  }
  Result<Url> decoded = checkProxyUrl("http://p%40user:p%3Aw@h:1");
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->user, "p@user");
  EXPECT_EQ(decoded->password, "p:w");
}

TEST(CheckProxyUrl, RefusesWhatTheHttpLayerWouldWithThePasswordMasked) {
  struct Case {
    const char* value;
    const char* error;
  };
  const Case cases[] = {
      {"puser:PXPW@127.0.0.1:bad",
       "invalid proxy address: parse \"http://puser:xxxxx@127.0.0.1:bad\": invalid port \":bad\" "
       "after host"},
      {"ftp://puser:PXPW@127.0.0.1:1",
       "invalid proxy address \"ftp://puser:xxxxx@127.0.0.1:1\": unsupported proxy scheme \"ftp\""},
      {"foo:/puser:PXPW@h",
       "invalid proxy address \"foo://puser:xxxxx@h\": unsupported proxy scheme \"foo\""},
      {"http:/puser:PXPW@h//x%zz",
       "invalid proxy address: parse \"http://puser:xxxxx@h//x%zz\": invalid URL escape \"%zz\""},
      {"http://puser:PXPW@127.0.0.1:65536",
       "invalid proxy address \"http://puser:xxxxx@127.0.0.1:65536\": invalid port"},
      {"http://puser:PXPW@:1", "invalid proxy address \"http://puser:xxxxx@:1\": no valid host"},
      {"http://puser:PXPW@a*b:1",
       "invalid proxy address \"http://puser:xxxxx@a*b:1\": no valid host"},
      {"http://puser:PXPW@[::1%25]:1",
       "invalid proxy address \"http://puser:xxxxx@[::1%25]:1\": no valid host"},
      {"http:////h:1", "invalid proxy address \"http:///h:1\": no valid host"},
      {"http:proxy:3128", "invalid proxy address \"http://http:proxy:3128\": no valid host"},
      // The HTTP layer would drop such a proxy and connect directly.
      {"http://puser:PX%0APW@127.0.0.1:1",
       "invalid proxy address \"http://puser:xxxxx@127.0.0.1:1\": control character in the user "
       "information"},
      {"http://pu%7Fser@127.0.0.1:1",
       "invalid proxy address \"http://pu%7Fser@127.0.0.1:1\": control character in the user "
       "information"},
      // A "/", "?" or "#" ends the host early; the port would be a piece of the password.
      {"http://puser:12/PXPW@127.0.0.1:1",
       "invalid proxy address \"http://puser:xxxxx@127.0.0.1:1\": \"@\" after the host; a \"/\", "
       "\"?\" or \"#\" in a password must be percent-encoded"},
      {"http://puser:12?PXPW@127.0.0.1:1",
       "invalid proxy address \"http://puser:xxxxx@127.0.0.1:1\": \"@\" after the host; a \"/\", "
       "\"?\" or \"#\" in a password must be percent-encoded"},
      {"puser:12#PXPW@127.0.0.1:1",
       "invalid proxy address \"http://puser:xxxxx@127.0.0.1:1\": \"@\" after the host; a \"/\", "
       "\"?\" or \"#\" in a password must be percent-encoded"},
      {"puser:12//PXPW@127.0.0.1:1",
       "invalid proxy address \"http://puser:xxxxx@127.0.0.1:1\": \"@\" after the host; a \"/\", "
       "\"?\" or \"#\" in a password must be percent-encoded"},
      {"http://puser:PX/PW@127.0.0.1:1",
       "invalid proxy address: parse \"http://puser:xxxxx@127.0.0.1:1\": invalid port \"xxxxx\" "
       "after host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Result<Url> proxy = checkProxyUrl(c.value);
    ASSERT_FALSE(proxy);
    EXPECT_EQ(proxy.error().text, c.error);
    EXPECT_EQ(proxy.error().text.find("PX"), std::string::npos);
  }
}

}  // namespace
}  // namespace envhatch::net
