#include "net/url.h"

#include <gtest/gtest.h>

namespace envhatch::net {
namespace {

TEST(ParseUrl, ReadsAddressParts) {
  Result<Url> url = parseUrl("https://user:p%40ss@vault.example:8200/prefix/x%20y?q=1#frag");
  ASSERT_TRUE(url) << url.error().text;
  EXPECT_EQ(url->scheme, "https");
  EXPECT_TRUE(url->hasUser);
  EXPECT_EQ(url->user, "user");
  EXPECT_EQ(url->password, "p@ss");
  EXPECT_EQ(url->host, "vault.example:8200");
  EXPECT_EQ(url->path, "/prefix/x y");
  EXPECT_EQ(url->rawQuery, "q=1");
}

TEST(ParseUrl, ReportsMalformedAddressesQuotingThem) {
  struct Case {
    const char* what;
    const char* address;
    const char* error;
  };
  const Case cases[] = {
      {"host and port without scheme", "127.0.0.1:8200",
       "parse \"127.0.0.1:8200\": first path segment in URL cannot contain colon"},
      {"leading colon", ":8200", "parse \":8200\": missing protocol scheme"},
      {"control character", "http://a\nb",
       "parse \"http://a\\nb\": net/url: invalid control character in URL"},
      {"port not a number", "http://host:80a",
       "parse \"http://host:80a\": invalid port \":80a\" after host"},
      {"space in host", "http://a b:1",
       "parse \"http://a b:1\": invalid character \" \" in host name"},
      {"bad escape in path", "http://h/%zz", "parse \"http://h/%zz\": invalid URL escape \"%zz\""},
      {"bad user info", "http://a b@h", "parse \"http://a b@h\": net/url: invalid userinfo"},
      {"unclosed IPv6", "http://[::1", "parse \"http://[::1\": missing ']' in host"},
      // A password never shows, not even in pieces that the cause quotes.
      {"password with bad port", "https://admin:s3cret@vault:82OO",
       "parse \"https://admin:xxxxx@vault:82OO\": invalid port \":82OO\" after host"},
      {"password with raw slash", "https://admin:ab/cd@vault:8200",
       "parse \"https://admin:xxxxx@vault:8200\": invalid port \"xxxxx\" after host"},
      {"password with raw hash", "https://admin:ab#cd@vault:8200",
       "parse \"https://admin:xxxxx\": invalid port \"xxxxx\" after host"},
      {"password with bad escape", "https://admin:a%zzb@vault:8200",
       "parse \"https://admin:xxxxx@vault:8200\": invalid URL escape \"xxxxx\""},
      {"one slash after the scheme, two after the host", "http:/admin:s3cret@vault//x%zz",
       "parse \"http:xxxxx@vault//x%zz\": invalid URL escape \"%zz\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<Url> url = parseUrl(c.address);
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error().text, c.error);
  }
}

TEST(ParseUrl, HostWithoutSchemeReadsAsOpaqueScheme) {
  // "localhost:8200" is a URL of scheme "localhost"; it fails only when a request is sent.
  Result<Url> url = parseUrl("localhost:8200");
  ASSERT_TRUE(url) << url.error().text;
  EXPECT_EQ(url->scheme, "localhost");
  EXPECT_EQ(url->opaque, "8200");
  EXPECT_EQ(url->host, "");
}

TEST(ParseUrl, ReadsUnixSocketAddress) {
  Result<Url> url = parseUrl("unix:///run/vault.sock");
  ASSERT_TRUE(url) << url.error().text;
  EXPECT_EQ(url->scheme, "unix");
  EXPECT_EQ(url->host, "");
  EXPECT_EQ(url->path, "/run/vault.sock");
}

TEST(CleanPath, FollowsPathRules) {
  struct Case {
    const char* path;
    const char* clean;
  };
  const Case cases[] = {
      {"/v1/kv//data//app/", "/v1/kv/data/app"},
      {"/v1/./kv/../secret/x", "/v1/secret/x"},
      {"/../a", "/a"},
      {"", "."},
      {"a/../../b", "../b"},
      {"/", "/"},
      {"/v1/kv/data/.", "/v1/kv/data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(cleanPath(c.path), c.clean);
  }
  EXPECT_EQ(joinPath("/vault", "/v1/kv/data/team/app"), "/vault/v1/kv/data/team/app");
  EXPECT_EQ(joinPath("", "/v1/kv//data//app/"), "/v1/kv/data/app");
  EXPECT_EQ(joinPath("", ""), "");
}

TEST(EscapePath, EncodesWhatAPathMustNotHoldRaw) {
  EXPECT_EQ(escapePath("/v1/kv/data/my app"), "/v1/kv/data/my%20app");
  EXPECT_EQ(escapePath("/a?b#c%d"), "/a%3Fb%23c%25d");
  EXPECT_EQ(escapePath("/keep-_.~$&+,:;=@"), "/keep-_.~$&+,:;=@");
  EXPECT_EQ(escapePath("/é!*"), "/%C3%A9%21%2A");
}

TEST(UrlText, MasksPassword) {
  Result<Url> url = parseUrl("http://user:secret-pass@h:1/p");
  ASSERT_TRUE(url);
  EXPECT_EQ(urlText(*url, Password::Masked), "http://user:xxxxx@h:1/p");
  EXPECT_EQ(urlText(*url, Password::Shown), "http://user:secret-pass@h:1/p");
  EXPECT_EQ(urlTextWithoutUser(*url), "http://h:1/p");
  Result<Url> userOnly = parseUrl("http://user@h:1/p");
  ASSERT_TRUE(userOnly);
  EXPECT_EQ(urlText(*userOnly, Password::Masked), "http://user@h:1/p");
}

TEST(ResolveReference, ResolvesLocationAgainstRequest) {
  Result<Url> base = parseUrl("https://u:p@vault:8200/v1/kv/data/app");
  ASSERT_TRUE(base);
  struct Case {
    const char* location;
    const char* resolved;
  };
  const Case cases[] = {
      {"https://other:8300/v1/kv/data/app?x=1", "https://other:8300/v1/kv/data/app?x=1"},
      {"/v1/other", "https://u:xxxxx@vault:8200/v1/other"},
      {"sibling", "https://u:xxxxx@vault:8200/v1/kv/data/sibling"},
      {"../up/./x", "https://u:xxxxx@vault:8200/v1/kv/up/x"},
      {"//third/v1/a", "https://third/v1/a"},
      {"http://plain:8200/v1/kv/data/app", "http://plain:8200/v1/kv/data/app"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    Result<Url> resolved = resolveReference(*base, c.location);
    ASSERT_TRUE(resolved) << resolved.error().text;
    EXPECT_EQ(urlText(*resolved, Password::Masked), c.resolved);
  }
  Result<Url> bad = resolveReference(*base, "http://a b/");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "parse \"http://a b/\": invalid character \" \" in host name");
}

TEST(UrlText, WritesTheHostEncodedSoThatItReadsBack) {
  for (const char* text :
       {"http://a%25b:8200/v1", "http://h%C3%A9llo/x", "https://[::1]:8200/v1"}) {
    SCOPED_TRACE(text);
    Result<Url> url = parseUrl(text);
    ASSERT_TRUE(url);
    EXPECT_EQ(urlText(*url, Password::Shown), text);
  }
}

TEST(LookalikePassword, MaskedWhereverTheAddressShows) {
  struct Case {
    const char* address;
    const char* message;  // a text that shows the parsed address
    const char* shown;    // "" when no mask applies
  };
  const Case cases[] = {
      {"http://alice:1234/S3cr3t@host",
       "Get \"http://alice:1234/S3cr3t@host/v1/kv/data/app\": Failed to connect to alice port "
       "1234 after 0 ms",
       "Get \"http://alice:xxxxx@host/v1/kv/data/app\": Failed to connect to alice port xxxxx "
       "after 0 ms"},
      {"https://bob:99/a/b@vault:8200/prefix", "URL: GET https://bob:99/a/b@vault:8200/prefix/v1/x",
       "URL: GET https://bob:xxxxx@vault:8200/prefix/v1/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    Result<Url> url = parseUrl(c.address);
    ASSERT_TRUE(url);
    std::optional<LookalikePassword> lookalike = findLookalikePassword(c.address, *url);
    ASSERT_TRUE(lookalike);
    EXPECT_EQ(hideLookalikePassword(c.message, *lookalike), c.shown);
  }
  // Real user information is masked by urlText itself; addresses without "@" after a ":" hold
  // no password at all.
  for (const char* address : {"http://alice:pw@host:8200", "http://127.0.0.1:8200/v1",
                              "http://host:8200/path@x", "https://h:1?q=a:b@c", "http://h:1#a@b"}) {
    SCOPED_TRACE(address);
    Result<Url> url = parseUrl(address);
    ASSERT_TRUE(url);
    std::optional<LookalikePassword> lookalike = findLookalikePassword(address, *url);
    if (std::string_view(address) == "http://host:8200/path@x") {
      // The port's colon comes first: an address with "@" in its path is masked from there on,
      // erring on the side of hiding.
      ASSERT_TRUE(lookalike);
      EXPECT_EQ(lookalike->masked, "http://host:xxxxx@x");
    } else {
      EXPECT_FALSE(lookalike);
    }
  }
}

}  // namespace
}  // namespace envhatch::net
