#include "vault/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "vault/client_internal.h"
#include "vault/fake_transport_testing.h"
#include "vault/operation_testing.h"
#include "net/srv.h"

namespace envhatch::vault {
namespace {

using namespace std::chrono_literals;

// Records the requests and answers from a queue (204 once it runs out).
struct FakeServer : testing::FakeTransfers {
  FakeServer() { whenDone = net::HttpResponse{204, {}, ""}; }
  std::map<std::string, std::vector<platform::SrvRecord>> srv;
  std::vector<std::string> srvQueries;

  std::function<void()> duringLookup;  // runs in every SRV lookup (a test's clock moves here)
  net::SrvLookup lookup;               // when set, replaces the lookup of `srv`
  double random = 0.0;

  Result<std::unique_ptr<VaultClient>> client(std::vector<std::string> environment) {
    ClientHooks with = hooks(random);
    with.lookupSrv = [this](const std::string& name) -> Result<std::vector<platform::SrvRecord>> {
      srvQueries.push_back(name);
      if (duringLookup) duringLookup();
      auto found = srv.find(name);
      if (found == srv.end()) return fail("lookup " + name + ": server failure");
      return found->second;
    };
    if (lookup) with.lookupSrv = lookup;
    return newVaultClientWithTransfers(platform::Environment(std::move(environment)), with,
                                       *this);
  }
};

using testing::headerOf;

net::HttpResponse answer(int status, std::string body) {
  return net::HttpResponse{status, {}, std::move(body)};
}

TEST(NewVaultClient, ReportsMalformedSettingsInReadingOrder) {
  struct Case {
    const char* what;
    std::vector<std::string> environment;
    const char* error;
  };
  const Case cases[] = {
      {"retries",
       {"VAULT_MAX_RETRIES=abc", "VAULT_CLIENT_TIMEOUT=abc"},
       "error encountered setting up default configuration: strconv.ParseUint: parsing \"abc\": "
       "invalid syntax"},
      {"retries out of range",
       {"VAULT_MAX_RETRIES=4294967296"},
       "error encountered setting up default configuration: strconv.ParseUint: parsing "
       "\"4294967296\": value out of range"},
      {"timeout before redirects",
       {"VAULT_CLIENT_TIMEOUT=abc", "VAULT_DISABLE_REDIRECTS=yes"},
       "error encountered setting up default configuration: could not parse "
       "\"VAULT_CLIENT_TIMEOUT\""},
      {"redirects before address",
       {"VAULT_DISABLE_REDIRECTS=yes", "VAULT_ADDR=127.0.0.1:8200"},
       "error encountered setting up default configuration: could not parse "
       "VAULT_DISABLE_REDIRECTS"},
      {"retries before rate limit",
       {"VAULT_MAX_RETRIES=-1", "VAULT_RATE_LIMIT=abc"},
       "error encountered setting up default configuration: strconv.ParseUint: parsing \"-1\": "
       "invalid syntax"},
      {"rate limit before timeout",
       {"VAULT_RATE_LIMIT=5:x", "VAULT_CLIENT_TIMEOUT=abc"},
       "error encountered setting up default configuration: VAULT_RATE_LIMIT was provided but "
       "incorrectly formatted"},
      {"timeout before skip verify",
       {"VAULT_CLIENT_TIMEOUT=abc", "VAULT_SKIP_VERIFY=yes"},
       "error encountered setting up default configuration: could not parse "
       "\"VAULT_CLIENT_TIMEOUT\""},
      {"skip verify before SRV lookup",
       {"VAULT_SKIP_VERIFY=yes", "VAULT_SRV_LOOKUP=yes"},
       "error encountered setting up default configuration: could not parse VAULT_SKIP_VERIFY"},
      {"SRV lookup before redirects",
       {"VAULT_SRV_LOOKUP=on", "VAULT_DISABLE_REDIRECTS=yes"},
       "error encountered setting up default configuration: could not parse VAULT_SRV_LOOKUP"},
      {"redirects before client certificate",
       {"VAULT_DISABLE_REDIRECTS=yes", "VAULT_CLIENT_CERT=/nonexistent/cert.pem"},
       "error encountered setting up default configuration: could not parse "
       "VAULT_DISABLE_REDIRECTS"},
      {"client certificate before trust anchors",
       {"VAULT_CLIENT_KEY=/nonexistent/key.pem", "VAULT_CACERT=/nonexistent/ca.pem"},
       "error encountered setting up default configuration: both client cert and client key "
       "must be provided"},
      {"client certificate pair that does not load",
       {"VAULT_CLIENT_CERT=/nonexistent/cert.pem", "VAULT_CLIENT_KEY=/nonexistent/key.pem",
        "VAULT_CACERT=/nonexistent/ca.pem"},
       "error encountered setting up default configuration: open /nonexistent/cert.pem: no such "
       "file or directory"},
      {"trust anchors before proxy",
       {"VAULT_CACERT=/nonexistent/ca.pem", "VAULT_PROXY_ADDR=:bad"},
       "error encountered setting up default configuration: Error loading CA File: open "
       "/nonexistent/ca.pem: no such file or directory"},
      {"proxy before address",
       {"VAULT_HTTP_PROXY=:bad", "VAULT_ADDR=127.0.0.1:8200"},
       "error encountered setting up default configuration: parse \":bad\": missing protocol "
       "scheme"},
      {"address unchanged",
       {"VAULT_ADDR=127.0.0.1:8200"},
       "parse \"127.0.0.1:8200\": first path segment in URL cannot contain colon"},
      {"agent address wins",
       {"VAULT_ADDR=http://ok:1", "VAULT_AGENT_ADDR=:1"},
       "parse \":1\": missing protocol scheme"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeServer server;
    Result<std::unique_ptr<VaultClient>> client = server.client(c.environment);
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().text, c.error);
  }
}

TEST(NewVaultClient, DefaultsSendToLocalHttpsWithoutToken) {
  FakeServer server;
  auto client = server.client({});
  ASSERT_TRUE(client) << client.error().text;
  server.answers = {answer(503, ""), answer(503, ""), answer(503, "")};
  static_cast<void>((*client)->readKvSecret("kv", "app"));
  ASSERT_EQ(server.requests.size(), 3u);
  EXPECT_EQ(server.requests[0].url, "https://127.0.0.1:8200/v1/kv/data/app");
  EXPECT_EQ(headerOf(server.requests[0], "X-Vault-Token"), "<none>");
  EXPECT_EQ(headerOf(server.requests[0], "X-Vault-Request"), "true");
  EXPECT_EQ(headerOf(server.requests[0], "X-Vault-Namespace"), "<none>");
}

TEST(NewVaultClient, AppliesEnvironment) {
  FakeServer server;
  auto client =
      server.client({"VAULT_ADDR=http://ignored:1", "VAULT_AGENT_ADDR=http://agent:8100/vault",
                     "VAULT_MAX_RETRIES=1", "VAULT_CLIENT_TIMEOUT=1m30s", "VAULT_TOKEN=t1",
                     "VAULT_NAMESPACE=team", "VAULT_WRAP_TTL=5m"});
  ASSERT_TRUE(client) << client.error().text;
  server.answers = {answer(503, ""), answer(503, ""), answer(503, "")};
  static_cast<void>((*client)->readKvSecret("kv/", "/my app/"));
  ASSERT_EQ(server.requests.size(), 2u);
  const net::HttpRequest& request = server.requests[0];
  EXPECT_EQ(request.url, "http://agent:8100/vault/v1/kv/data/my%20app");
  EXPECT_EQ(headerOf(request, "Host"), "agent:8100");
  EXPECT_EQ(headerOf(request, "X-Vault-Token"), "t1");
  EXPECT_EQ(headerOf(request, "X-Vault-Namespace"), "team");
  EXPECT_EQ(headerOf(request, "X-Vault-Wrap-TTL"), "5m");
}

// How long a read's request was let run before its time limit ended it; none when nothing
// ended it (its answer came after 1000 hours).
std::optional<std::chrono::nanoseconds> timeLimitOf(FakeServer& server, VaultClient& client) {
  server.takes = [](size_t) { return std::chrono::nanoseconds(1000h); };
  Result<KvSecret> secret = client.readKvSecret("kv", "a");
  if (secret || !secret.error().text.ends_with(kDeadlineExceeded)) return std::nullopt;
  return server.clock - server.sentAt.at(0);
}

TEST(NewVaultClient, TimeoutForms) {
  struct Case {
    const char* value;
    std::optional<std::chrono::nanoseconds> limit;
  };
  const Case cases[] = {
      {"0", 60s}, {"-1", std::nullopt}, {"30", 30s}, {"2d", 48h}, {"1m30s", 90s}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    FakeServer server;
    auto client = server.client({std::string("VAULT_CLIENT_TIMEOUT=") + c.value});
    ASSERT_TRUE(client);
    EXPECT_EQ(timeLimitOf(server, **client), c.limit);
  }
}

TEST(NewVaultClient, UnixSocketAddress) {
  FakeServer server;
  auto client = server.client({"VAULT_ADDR=unix:///run/vault/agent.sock"});
  ASSERT_TRUE(client) << client.error().text;
  static_cast<void>((*client)->readKvSecret("kv", "app"));
  ASSERT_EQ(server.requests.size(), 1u);
  EXPECT_EQ(server.requests[0].url, "http://localhost/v1/kv/data/app");
  EXPECT_EQ(server.requests[0].unixSocket, "/run/vault/agent.sock");
  EXPECT_EQ(headerOf(server.requests[0], "Host"), "localhost");
}

TEST(ConnectionSettings, SrvLookupConnectsToFirstRecordWhileTheUrlNamesTheAddress) {
  using platform::SrvRecord;
  const std::vector<SrvRecord> records = {{20, 5, 8201, "backup.test"},
                                          {10, 5, 8300, "primary.test"}};
  struct Case {
    const char* what;
    std::vector<std::string> environment;
    std::vector<SrvRecord> records;  // answer for _http._tcp.vault.test
    const char* url;                 // also the name sent and verified in a TLS handshake
    std::optional<std::string> connectTo;
    size_t queries;
  };
  const Case cases[] = {
      {"first by priority",
       {"VAULT_SRV_LOOKUP=true"},
       records,
       "https://vault.test/v1/kv/data/app",
       "primary.test:8300",
       1},
      {"TLS server name",
       {"VAULT_SRV_LOOKUP=true", "VAULT_TLS_SERVER_NAME=vault.internal"},
       records,
       "https://vault.internal:443/v1/kv/data/app",
       "primary.test:8300",
       1},
      {"proxy tunnel",
       {"VAULT_SRV_LOOKUP=true", "VAULT_PROXY_ADDR=http://proxy.test:3128"},
       records,
       "https://vault.test/v1/kv/data/app",
       "primary.test:8300",
       1},
      {"no records", {"VAULT_SRV_LOOKUP=1"}, {}, "https://vault.test/v1/kv/data/app", {}, 1},
      {"target with the root's trailing dot",
       {"VAULT_SRV_LOOKUP=true"},
       {{10, 5, 8300, "primary.test."}},
       "https://vault.test/v1/kv/data/app",
       "primary.test:8300",
       1},
      {"service not offered",
       {"VAULT_SRV_LOOKUP=1"},
       {{1, 1, 0, ""}},
       "https://vault.test/v1/kv/data/app",
       {},
       1},
      {"service not offered, the root name with its dot",
       {"VAULT_SRV_LOOKUP=1"},
       {{1, 1, 0, "."}},
       "https://vault.test/v1/kv/data/app",
       {},
       1},
      {"off by default", {}, records, "https://vault.test/v1/kv/data/app", {}, 0},
      {"switched off",
       {"VAULT_SRV_LOOKUP=False"},
       records,
       "https://vault.test/v1/kv/data/app",
       {},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeServer server;
    server.srv["_http._tcp.vault.test"] = c.records;
    std::vector<std::string> environment = c.environment;
    environment.push_back("VAULT_ADDR=https://vault.test");
    auto client = server.client(environment);
    ASSERT_TRUE(client) << client.error().text;
    static_cast<void>((*client)->readKvSecret("kv", "app"));
    ASSERT_EQ(server.requests.size(), 1u);
    EXPECT_EQ(server.requests[0].url, c.url);
    EXPECT_EQ(server.requests[0].connectTo, c.connectTo);
    EXPECT_EQ(headerOf(server.requests[0], "Host"), "vault.test");
    EXPECT_EQ(server.srvQueries.size(), c.queries);
  }

  // A port in the address means no lookup; a failed lookup means the address.
  for (const char* address : {"http://vault.test:8200", "http://failing.test"}) {
    SCOPED_TRACE(address);
    FakeServer server;
    auto client = server.client({"VAULT_SRV_LOOKUP=true", std::string("VAULT_ADDR=") + address});
    ASSERT_TRUE(client);
    static_cast<void>((*client)->readKvSecret("kv", "app"));
    EXPECT_EQ(server.requests.at(0).url, std::string(address) + "/v1/kv/data/app");
    EXPECT_EQ(server.requests.at(0).connectTo, std::nullopt);
  }
}

TEST(ConnectionSettings, SrvTargetServesTheAddressAlone) {
  struct Case {
    const char* what;
    std::vector<std::string> environment;
    const char* location;  // of a 307 to the first request
    std::optional<std::string> connectTo, proxy;
    const char* url;  // of the request after the redirect
  };
  const Case cases[] = {
      {"relative redirect stays with the target",
       {},
       "/v1/other",
       "primary.test:8300",
       "",
       "https://vault.test/v1/other"},
      {"redirect to another server goes there",
       {},
       "https://elsewhere.test/v1/other",
       std::nullopt,
       "",
       "https://elsewhere.test/v1/other"},
      // A proxy that gets the whole URL connects by it: there the URL names the target.
      {"plain HTTP through a proxy",
       {"VAULT_ADDR=http://vault.test", "VAULT_PROXY_ADDR=http://proxy.test:3128"},
       "/v1/other",
       std::nullopt,
       "http://proxy.test:3128",
       "http://primary.test:8300/v1/other"},
      {"proxy left out for the target by NO_PROXY",
       {"VAULT_ADDR=http://vault.test", "HTTP_PROXY=http://proxy.test:3128",
        "NO_PROXY=primary.test"},
       "/v1/other",
       "primary.test:8300",
       "",
       "http://vault.test/v1/other"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeServer server;
    server.srv["_http._tcp.vault.test"] = {{1, 1, 8300, "primary.test"}};
    server.answers.push_back(net::HttpResponse{307, {{"Location", c.location}}, ""});
    // The case's own entries come last and win.
    std::vector<std::string> environment = {"VAULT_SRV_LOOKUP=true",
                                            "VAULT_ADDR=https://vault.test"};
    environment.insert(environment.end(), c.environment.begin(), c.environment.end());
    auto client = server.client(environment);
    ASSERT_TRUE(client) << client.error().text;
    static_cast<void>((*client)->readKvSecret("kv", "app"));
    ASSERT_EQ(server.requests.size(), 2u);
    EXPECT_EQ(server.requests[1].url, c.url);
    EXPECT_EQ(server.requests[1].connectTo, c.connectTo);
    EXPECT_EQ(server.requests[1].proxy, c.proxy);
    EXPECT_EQ(headerOf(server.requests[1], "Host"), "vault.test");
  }
}

TEST(ConnectionSettings, SrvLookupCountsAgainstTheTimeLimit) {
  FakeServer server;
  server.srv["_http._tcp.vault.test"] = {{1, 1, 8300, "primary.test"}};
  server.duringLookup = [&server] { server.clock += 40s; };
  auto client = server.client({"VAULT_SRV_LOOKUP=true", "VAULT_ADDR=https://vault.test"});
  ASSERT_TRUE(client);
  EXPECT_EQ(timeLimitOf(server, **client), 20s);
  ASSERT_EQ(server.requests.size(), 1u);
}

TEST(ConnectionSettings, SrvLookupThatOutlastsTheTimeLimitFailsTheOperation) {
  // The lookup is held until the test lets it go; what it uses is its own.
  struct Held {
    std::mutex lock;
    std::condition_variable changed;
    bool released = false;
  };
  auto held = std::make_shared<Held>();
  FakeServer server;
  server.lookup = [held](const std::string&) -> Result<std::vector<platform::SrvRecord>> {
    std::unique_lock guard(held->lock);
    held->changed.wait_for(guard, 10s, [&] { return held->released; });
    return std::vector<platform::SrvRecord>{{1, 1, 8300, "primary.test"}};
  };
  // The clock stands still: only the lookup's real wait can run out.
  auto client = server.client(
      {"VAULT_SRV_LOOKUP=true", "VAULT_ADDR=https://vault.test", "VAULT_CLIENT_TIMEOUT=1ns"});
  ASSERT_TRUE(client);
  Result<KvSecret> secret = (*client)->readKvSecret("kv", "app");
  {
    std::lock_guard guard(held->lock);
    held->released = true;
  }
  held->changed.notify_all();
  ASSERT_FALSE(secret);
  EXPECT_EQ(secret.error().text,
            "error encountered while reading secret at kv/data/app: context deadline exceeded");
  EXPECT_TRUE(server.requests.empty());
}

TEST(ConnectionSettings, TlsServerNameNamesTheServerWhileConnectingToTheAddress) {
  struct Case {
    const char* address;
    const char* url;
    std::optional<std::string> connectTo;
  };
  const Case cases[] = {
      {"https://127.0.0.1:8200", "https://vault.internal:8200/v1/kv/data/app", "127.0.0.1:8200"},
      {"https://[::1]", "https://vault.internal:443/v1/kv/data/app", "[::1]:443"},
      {"http://127.0.0.1:8200", "http://127.0.0.1:8200/v1/kv/data/app", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    FakeServer server;
    auto client = server.client(
        {"VAULT_TLS_SERVER_NAME=vault.internal", std::string("VAULT_ADDR=") + c.address});
    ASSERT_TRUE(client);
    static_cast<void>((*client)->readKvSecret("kv", "app"));
    ASSERT_EQ(server.requests.size(), 1u);
    EXPECT_EQ(server.requests[0].url, c.url);
    EXPECT_EQ(server.requests[0].connectTo, c.connectTo);
    EXPECT_EQ(headerOf(server.requests[0], "Host"),
              std::string(c.address).substr(std::string(c.address).find("//") + 2));
  }
}

TEST(ConnectionSettings, ProxyPerRequest) {
  struct Case {
    const char* what;
    std::vector<std::string> environment;
    const char* proxy;
    std::optional<std::pair<std::string, std::string>> userAndPassword;
  };
  const Case cases[] = {
      {"proxy address for loopback too", {"VAULT_PROXY_ADDR=http://p:1"}, "http://p:1", {}},
      {"http proxy variable", {"VAULT_HTTP_PROXY=http://q:2"}, "http://q:2", {}},
      // The user information goes beside the URL, which the HTTP layer may quote.
      {"proxy address wins",
       {"VAULT_HTTP_PROXY=http://q:2", "VAULT_PROXY_ADDR=http://u:p%2Fw@p:1"},
       "http://p:1",
       std::pair{"u", "p/w"}},
      {"host and port alone are read as http",
       {"VAULT_PROXY_ADDR=u:pw@p:3"},
       "http://p:3",
       std::pair{"u", "pw"}},
      {"user without password",
       {"VAULT_PROXY_ADDR=socks5h://u@p"},
       "socks5h://p",
       std::pair{"u", ""}},
      {"usual variable not for loopback", {"HTTPS_PROXY=http://r:3"}, "", {}},
      {"nothing set", {}, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeServer server;
    auto client = server.client(c.environment);
    ASSERT_TRUE(client) << client.error().text;
    static_cast<void>((*client)->readKvSecret("kv", "app"));
    const net::HttpRequest& sent = server.requests.at(0);
    EXPECT_EQ(sent.proxy, c.proxy);
    EXPECT_EQ(sent.proxyAuth, c.userAndPassword.has_value());
    if (c.userAndPassword) {
      EXPECT_EQ(sent.proxyUser, c.userAndPassword->first);
      EXPECT_EQ(sent.proxyPassword, c.userAndPassword->second);
    }
  }

  FakeServer server;
  auto client = server.client({"HTTPS_PROXY=http://r:3", "VAULT_ADDR=https://vault.test"});
  ASSERT_TRUE(client);
  static_cast<void>((*client)->readKvSecret("kv", "app"));
  EXPECT_EQ(server.requests.at(0).proxy, "http://r:3");

  FakeServer overSocket;
  auto socketClient = overSocket.client({"VAULT_PROXY_ADDR=http://p:1", "VAULT_ADDR=unix:///s"});
  ASSERT_TRUE(socketClient);
  static_cast<void>((*socketClient)->readKvSecret("kv", "app"));
  EXPECT_EQ(overSocket.requests.at(0).proxy, "");
}

TEST(ConnectionSettings, ProxyTheHttpLayerWouldRefuseFailsTheRequestMasked) {
  // Such a proxy fails where the request would use it, never at creation, and nothing is
  // sent; the texts are the client's own, with the password masked.
  struct Case {
    const char* what;
    std::vector<std::string> environment;
    const char* cause;
  };
  const Case cases[] = {
      {"bad port, no scheme",
       {"VAULT_PROXY_ADDR=puser:PXPW@127.0.0.1:bad"},
       "invalid proxy address: parse \"http://puser:xxxxx@127.0.0.1:bad\": invalid port \":bad\" "
       "after host"},
      {"unknown scheme",
       {"VAULT_HTTP_PROXY=ftp://puser:PXPW@127.0.0.1:1"},
       "invalid proxy address \"ftp://puser:xxxxx@127.0.0.1:1\": unsupported proxy scheme \"ftp\""},
      {"usual variable",
       {"VAULT_ADDR=https://vault.test", "HTTPS_PROXY=ftp://puser:PXPW@127.0.0.1:1"},
       "invalid proxy address \"ftp://puser:xxxxx@127.0.0.1:1\": unsupported proxy scheme \"ftp\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeServer server;
    std::vector<std::string> environment = c.environment;
    environment.push_back("VAULT_MAX_RETRIES=0");
    auto client = server.client(environment);
    ASSERT_TRUE(client) << client.error().text;
    Result<KvSecret> secret = (*client)->readKvSecret("kv", "app");
    ASSERT_FALSE(secret);
    std::string address = c.environment.front().starts_with("VAULT_ADDR=")
                              ? "https://vault.test"
                              : "https://127.0.0.1:8200";
    EXPECT_EQ(secret.error().text, "error encountered while reading secret at kv/data/app: Get \"" +
                                       address + "/v1/kv/data/app\": " + c.cause);
    EXPECT_TRUE(server.requests.empty());
  }
}

TEST(ConnectionSettings, RateLimitWaitsAcrossOperationsWithinTheTimeLimit) {
  // The clock moves only by the waits: each request after the burst owes one second.
  FakeServer server;
  auto client = server.client({"VAULT_RATE_LIMIT=1:2", "VAULT_ADDR=http://h:1"});
  ASSERT_TRUE(client);
  for (int i = 0; i < 4; ++i) static_cast<void>((*client)->readKvSecret("kv", "app"));
  EXPECT_EQ(server.sleeps, (std::vector<std::chrono::nanoseconds>{1s, 1s}));
  EXPECT_EQ(server.requests.size(), 4u);

  // A wait longer than the time limit is skipped: the request goes out at once.
  FakeServer limited;
  auto quick =
      limited.client({"VAULT_RATE_LIMIT=0.5:1", "VAULT_CLIENT_TIMEOUT=1", "VAULT_ADDR=http://h:1"});
  ASSERT_TRUE(quick);
  for (int i = 0; i < 2; ++i) static_cast<void>((*quick)->readKvSecret("kv", "app"));
  EXPECT_TRUE(limited.sleeps.empty());
  EXPECT_EQ(limited.requests.size(), 2u);
}

TEST(VaultClient, SetTokenReplacesToken) {
  FakeServer server;
  auto client = server.client({"VAULT_ADDR=http://h:1", "VAULT_TOKEN=first"});
  ASSERT_TRUE(client);
  (*client)->setToken("second");
  static_cast<void>((*client)->readKvSecret("kv", "a"));
  (*client)->setToken("");
  static_cast<void>((*client)->readKvSecret("kv", "a"));
  EXPECT_EQ(headerOf(server.requests.at(0), "X-Vault-Token"), "second");
  EXPECT_EQ(headerOf(server.requests.at(1), "X-Vault-Token"), "<none>");
}

TEST(VaultClient, ApiWriteSendsSortedCompactBody) {
  FakeServer server;
  auto client = server.client({"VAULT_ADDR=http://h:1"});
  ASSERT_TRUE(client);
  server.answers = {answer(200, R"({"auth":{"client_token":"new"}})")};
  Result<std::optional<VaultAnswer>> written =
      (*client)->apiWrite("auth/approle/login", {{"secret_id", "s"}, {"role_id", "r"}});
  ASSERT_TRUE(written) << written.error().text;
  ASSERT_TRUE(*written);
  EXPECT_TRUE((*written)->auth);
  ASSERT_EQ(server.requests.size(), 1u);
  EXPECT_EQ(server.requests[0].method, "PUT");
  EXPECT_EQ(server.requests[0].url, "http://h:1/v1/auth/approle/login");
  EXPECT_EQ(server.requests[0].body, R"({"role_id":"r","secret_id":"s"})");
}

TEST(VaultClient, RevokeTokenSendsTheTokenToRevokeSelf) {
  FakeServer server;
  auto client = server.client({"VAULT_ADDR=http://h:1"});
  ASSERT_TRUE(client);
  (*client)->setToken("login-token");
  server.answers = {answer(204, ""), answer(403, R"({"errors":["permission denied"]})")};
  Result<> revoked = (*client)->revokeToken();
  ASSERT_TRUE(revoked) << revoked.error().text;
  ASSERT_EQ(server.requests.size(), 1u);
  EXPECT_EQ(server.requests[0].method, "PUT");
  EXPECT_EQ(server.requests[0].url, "http://h:1/v1/auth/token/revoke-self");
  EXPECT_EQ(server.requests[0].body, std::nullopt);
  EXPECT_EQ(headerOf(server.requests[0], "X-Vault-Token"), "login-token");

  Result<> refused = (*client)->revokeToken();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text.find("permission denied"), std::string::npos)
      << refused.error().text;
  EXPECT_EQ(refused.error().text.find("login-token"), std::string::npos);
}

Outcome outcomeOf(int status, std::string body, bool apiError) {
  net::HttpResponse response{status, {}, std::move(body)};
  if (apiError) return std::unexpected(SendFailure{Error{"API ERROR"}, std::move(response)});
  return response;
}

// A KV read answer holding {"k": value}.
// `wait`: how long the answer took to begin, when the transport tells.
net::HttpResponse kvAnswer(std::string_view value, bool multiplexed = true,
                      std::optional<std::chrono::microseconds> wait = std::nullopt) {
  net::HttpResponse response = answer(
      200, R"({"data":{"data":{"k":")" + std::string(value) + R"("},"metadata":{"version":1}}})");
  response.multiplexed = multiplexed;
  response.wait = wait;
  return response;
}

// Reads the paths and gives each result as the value of "k", or the error text; stops after
// the first error as the loading code does.
std::vector<std::string> readAll(VaultClient& client, const std::vector<std::string>& paths) {
  std::vector<std::string> seen;
  client.readKvSecrets("kv", paths, [&](Result<KvSecret> secret) {
    if (!secret) {
      seen.push_back(secret.error().text);
      return false;
    }
    seen.push_back((*secret->data)[0].value.text);
    return true;
  });
  return seen;
}

TEST(ReadKvSecrets, AfterAnHttp2AnswerTheRestGoTogetherAndComeBackInPathOrder) {
  FakeServer server;
  server.answers = {kvAnswer("a"), answer(503, "{}"), kvAnswer("c"), kvAnswer("b")};
  auto client = server.client({"VAULT_ADDR=https://vault:8200", "VAULT_MAX_RETRIES=1"});
  ASSERT_TRUE(client.has_value());
  // b's 503 is retried after its wait, while c's answer waits to be handed on.
  EXPECT_EQ(readAll(**client, {"a", "b", "c"}), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(server.mostUnderWay, 2u);
  ASSERT_EQ(server.requests.size(), 4u);
  std::vector<std::string> urls;
  for (const net::HttpRequest& request : server.requests) urls.push_back(request.url);
  EXPECT_EQ(urls, (std::vector<std::string>{
                      "https://vault:8200/v1/kv/data/a", "https://vault:8200/v1/kv/data/b",
                      "https://vault:8200/v1/kv/data/c", "https://vault:8200/v1/kv/data/b"}));
  EXPECT_EQ(server.sleeps.size(), 1u);
}

TEST(ReadKvSecrets, OneAtATimeUnlessTheConnectionCarriesRequestsSideBySide) {
  struct Case {
    const char* what;
    bool multiplexed;
    std::vector<std::string> environment;
    size_t mostUnderWay;
  };
  const Case cases[] = {
      {"HTTP/2", true, {}, 2},
      {"HTTP/1.1", false, {}, 1},
      {"rate limit", true, {"VAULT_RATE_LIMIT=100"}, 1},
  };
  const std::vector<std::string> paths = {"a", "b", "c"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeServer server;
    for (const std::string& path : paths) server.answers.push_back(kvAnswer(path, c.multiplexed));
    auto client = server.client(c.environment);
    ASSERT_TRUE(client.has_value());
    EXPECT_EQ(readAll(**client, paths), paths);
    EXPECT_EQ(server.mostUnderWay, c.mostUnderWay);
  }
}

TEST(ReadKvSecrets, AServerThatAnswersAtOnceGetsAFewRequestsAtATime) {
  using std::chrono::microseconds;
  struct Case {
    const char* what;
    std::optional<net::Connection> connection;  // shown as soon as a request goes out
    std::optional<microseconds> wait;           // of the first answer
    size_t mostUnderWay;
  };
  const Case cases[] = {
      {"a quick handshake: the first and three more", net::Connection{true, 1ms},
       kNearbyWait - microseconds(1), kNearbyWindow},
      {"a quick handshake, but a round trip to the first answer: wider", net::Connection{true, 1ms},
       kNearbyWait, 6},
      {"a handshake of a round trip: all at once", net::Connection{true, 20ms}, std::nullopt, 10},
      {"answers begin at once", std::nullopt, kNearbyWait - microseconds(1), kNearbyWindow},
      {"answers begin after a round trip", std::nullopt, kNearbyWait, 9},
      {"neither is known", std::nullopt, std::nullopt, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeServer server;
    server.connection = c.connection;
    std::vector<std::string> paths;
    for (char path = 'a'; path <= 'j'; ++path) {
      paths.emplace_back(1, path);
      server.answers.push_back(kvAnswer(paths.back(), true, c.wait));
    }
    auto client = server.client({});
    ASSERT_TRUE(client.has_value());
    EXPECT_EQ(readAll(**client, paths), paths);
    EXPECT_EQ(server.mostUnderWay, c.mostUnderWay);
  }
}

TEST(ReadKvSecrets, TheFirstFailingPathEndsTheReadingAsOneAfterAnother) {
  struct Case {
    const char* what;
    bool multiplexed;
    size_t sent;
  };
  const Case cases[] = {
      {"all under way at once", true, 4},
      {"one at a time: nothing after the failing path is sent", false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeServer server;
    server.answers = {kvAnswer("a", c.multiplexed),
                      answer(403, R"({"errors":["permission denied"]})"),
                      answer(400, R"({"errors":["bad c"]})"), kvAnswer("d")};
    auto client = server.client({"VAULT_ADDR=https://vault:8200", "VAULT_MAX_RETRIES=0"});
    ASSERT_TRUE(client.has_value());
    std::vector<std::string> seen = readAll(**client, {"a", "b", "c", "d"});
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], "a");
    EXPECT_NE(seen[1].find("reading secret at kv/data/b"), std::string::npos) << seen[1];
    EXPECT_NE(seen[1].find("permission denied"), std::string::npos) << seen[1];
    EXPECT_EQ(server.requests.size(), c.sent);
  }
}

TEST(ReadKvSecrets, OneSrvLookupServesEveryRead) {
  FakeServer server;
  server.srv["_http._tcp.vault.test"] = {{1, 1, 8300, "primary.test"}};
  server.connection = net::Connection{true, 20ms};
  auto client = server.client({"VAULT_SRV_LOOKUP=true", "VAULT_ADDR=https://vault.test"});
  ASSERT_TRUE(client);
  server.answers = {kvAnswer("a"), kvAnswer("b"), kvAnswer("c")};
  EXPECT_EQ(readAll(**client, {"a", "b", "c"}), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(server.srvQueries, std::vector<std::string>{"_http._tcp.vault.test"});
  for (const net::HttpRequest& request : server.requests) {
    EXPECT_EQ(request.connectTo, "primary.test:8300");
  }
}

TEST(FinishKvRead, TellsSecretsFromMissingOnes) {
  const std::string deleted =
      R"({"data":{"data":null,"metadata":{"created_time":"2023-12-13T10:02:50Z",)"
      R"("deletion_time":"2023-12-13T10:02:58Z","destroyed":false,"version":2}}})";
  struct Case {
    const char* what;
    Outcome outcome;
    const char* error;  // nullptr: a secret without data
    long long version = 2;
  };
  const Case cases[] = {
      {"404 errors alone", outcomeOf(404, "{\"errors\":[]}\n", true),
       "secret not found: at kv/data/app"},
      {"404 empty", outcomeOf(404, "", true), "secret not found: at kv/data/app"},
      {"404 white space", outcomeOf(404, "  \n", true), "secret not found: at kv/data/app"},
      {"404 html", outcomeOf(404, "<html>", true),
       "error encountered while reading secret at kv/data/app: invalid character '<' looking for "
       "beginning of value"},
      {"404 deleted version", outcomeOf(404, deleted, true), nullptr},
      {"404 with warning", outcomeOf(404, R"({"warnings":["Invalid path"]})", true), nullptr, 0},
      {"403", outcomeOf(403, R"({"errors":["permission denied"]})", true),
       "error encountered while reading secret at kv/data/app: API ERROR"},
      {"200 deleted version", outcomeOf(200, deleted, false), nullptr},
      {"204", outcomeOf(204, "", false), "secret not found: at kv/data/app"},
      {"200 white space", outcomeOf(200, " ", false),
       "error encountered while reading secret at kv/data/app: EOF"},
      {"200 errors beside others", outcomeOf(200, R"({"errors":["x","y"],"z":1})", false),
       "error encountered while reading secret at kv/data/app: x y"},
      {"200 errors alone", outcomeOf(200, R"({"errors":["x"]})", false),
       "secret not found: at kv/data/app"},
      {"200 version 1 answer", outcomeOf(200, R"({"data":{"k":"v"}})", false),
       "error parsing secret at kv/data/app: missing expected 'data' element"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome outcome = c.outcome;
    Result<KvSecret> secret = finishKvRead("kv/data/app", outcome);
    // A successful answer's body is taken.
    if (outcome) {
      EXPECT_TRUE(outcome->body.empty());
    }
    if (c.error == nullptr) {
      ASSERT_TRUE(secret) << secret.error().text;
      EXPECT_FALSE(secret->data);
      EXPECT_EQ(secret->metadata.version, c.version);
    } else {
      ASSERT_FALSE(secret);
      EXPECT_EQ(secret.error().text, c.error);
    }
  }
  Outcome transport = std::unexpected(SendFailure{Error{"context deadline exceeded"}, {}});
  EXPECT_EQ(finishKvRead("kv//data//app/", transport).error().text,
            "error encountered while reading secret at kv//data//app/: context deadline exceeded");
}

TEST(FinishWrite, TellsAnswersFromFailures) {
  struct Case {
    const char* what;
    Outcome outcome;
    const char* error;  // nullptr: success
    bool answered;
  };
  const Case cases[] = {
      {"success", outcomeOf(200, R"({"auth":{"client_token":"t"}})", false), nullptr, true},
      {"empty success", outcomeOf(204, "", false), nullptr, false},
      {"white space success", outcomeOf(200, "\n", false), "EOF", false},
      {"404 white space", outcomeOf(404, " ", true), nullptr, false},
      {"404 empty", outcomeOf(404, "", true), "API ERROR", false},
      {"404 errors", outcomeOf(404, "{\"errors\":[]}", true), "API ERROR", false},
      {"404 with data", outcomeOf(404, R"({"data":{"a":1}})", true), "API ERROR", false},
      {"404 not JSON", outcomeOf(404, "<html>", true),
       "invalid character '<' looking for beginning of value", false},
      {"400", outcomeOf(400, R"({"errors":["invalid role or secret ID"]})", true), "API ERROR",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<std::optional<VaultAnswer>> written = finishWrite(c.outcome);
    if (c.error == nullptr) {
      ASSERT_TRUE(written) << written.error().text;
      EXPECT_EQ(written->has_value(), c.answered);
    } else {
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error().text, c.error);
    }
  }
}

}  // namespace
}  // namespace envhatch::vault
