#include "vault/client.h"

#include <gtest/gtest.h>

#include <deque>

#include "vault/client_internal.h"

namespace envhatch::vault {
namespace {

using namespace std::chrono_literals;

// Records the requests and answers from a queue; no time passes.
struct FakeServer {
  std::vector<HttpRequest> requests;
  std::deque<Exchange> answers;
  std::vector<std::chrono::nanoseconds> sleeps;
  std::map<std::string, std::vector<platform::SrvRecord>> srv;
  std::vector<std::string> srvQueries;

  Result<std::unique_ptr<VaultClient>> client(std::vector<std::string> environment) {
    ClientHooks hooks{[] { return std::chrono::steady_clock::time_point{}; },
                      [this](std::chrono::nanoseconds wait) { sleeps.push_back(wait); },
                      [] { return 0.0; },
                      [this](const std::string& name) -> Result<std::vector<platform::SrvRecord>> {
                        srvQueries.push_back(name);
                        auto found = srv.find(name);
                        if (found == srv.end()) return fail("lookup " + name + ": server failure");
                        return found->second;
                      }};
    return newVaultClientWithTransport(platform::Environment(std::move(environment)), hooks,
                                       [this](const HttpRequest& request) -> Exchange {
                                         requests.push_back(request);
                                         if (answers.empty()) return HttpResponse{204, {}, ""};
                                         Exchange next = answers.front();
                                         answers.pop_front();
                                         return next;
                                       });
  }
};

std::string headerOf(const HttpRequest& request, std::string_view name) {
  for (const Header& header : request.headers) {
    if (header.name == name) return header.value;
  }
  return "<none>";
}

HttpResponse answer(int status, std::string body) { return HttpResponse{status, {}, std::move(body)}; }

TEST(NewVaultClient, ReportsMalformedSettingsInReadingOrder) {
  struct Case {
    const char* what;
    std::vector<std::string> environment;
    const char* error;
  };
  const Case cases[] = {
      {"retries", {"VAULT_MAX_RETRIES=abc", "VAULT_CLIENT_TIMEOUT=abc"},
       "error encountered setting up default configuration: strconv.ParseUint: parsing \"abc\": "
       "invalid syntax"},
      {"retries out of range", {"VAULT_MAX_RETRIES=4294967296"},
       "error encountered setting up default configuration: strconv.ParseUint: parsing "
       "\"4294967296\": value out of range"},
      {"timeout before redirects", {"VAULT_CLIENT_TIMEOUT=abc", "VAULT_DISABLE_REDIRECTS=yes"},
       "error encountered setting up default configuration: could not parse "
       "\"VAULT_CLIENT_TIMEOUT\""},
      {"redirects before address", {"VAULT_DISABLE_REDIRECTS=yes", "VAULT_ADDR=127.0.0.1:8200"},
       "error encountered setting up default configuration: could not parse "
       "VAULT_DISABLE_REDIRECTS"},
      {"address unchanged", {"VAULT_ADDR=127.0.0.1:8200"},
       "parse \"127.0.0.1:8200\": first path segment in URL cannot contain colon"},
      {"agent address wins", {"VAULT_ADDR=http://ok:1", "VAULT_AGENT_ADDR=:1"},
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
  EXPECT_EQ(server.requests[0].timeout, 60001ms);
}

TEST(NewVaultClient, AppliesEnvironment) {
  FakeServer server;
  auto client = server.client({"VAULT_ADDR=http://ignored:1", "VAULT_AGENT_ADDR=http://agent:8100/vault",
                               "VAULT_MAX_RETRIES=1", "VAULT_CLIENT_TIMEOUT=1m30s",
                               "VAULT_TOKEN=t1", "VAULT_NAMESPACE=team", "VAULT_WRAP_TTL=5m"});
  ASSERT_TRUE(client) << client.error().text;
  server.answers = {answer(503, ""), answer(503, ""), answer(503, "")};
  static_cast<void>((*client)->readKvSecret("kv/", "/my app/"));
  ASSERT_EQ(server.requests.size(), 2u);
  const HttpRequest& request = server.requests[0];
  EXPECT_EQ(request.url, "http://agent:8100/vault/v1/kv/data/my%20app");
  EXPECT_EQ(request.timeout, 90001ms);
  EXPECT_EQ(headerOf(request, "Host"), "agent:8100");
  EXPECT_EQ(headerOf(request, "X-Vault-Token"), "t1");
  EXPECT_EQ(headerOf(request, "X-Vault-Namespace"), "team");
  EXPECT_EQ(headerOf(request, "X-Vault-Wrap-TTL"), "5m");
}

TEST(NewVaultClient, TimeoutForms) {
  struct Case {
    const char* value;
    std::chrono::milliseconds timeout;
  };
  const Case cases[] = {{"0", 60001ms}, {"-1", 0ms}, {"30", 30001ms}, {"2d", 172800001ms}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    FakeServer server;
    auto client = server.client({std::string("VAULT_CLIENT_TIMEOUT=") + c.value});
    ASSERT_TRUE(client);
    static_cast<void>((*client)->readKvSecret("kv", "a"));
    EXPECT_EQ(server.requests.at(0).timeout, c.timeout);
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

Outcome outcomeOf(int status, std::string body, bool apiError) {
  Outcome outcome;
  outcome.response = HttpResponse{status, {}, std::move(body)};
  if (apiError) outcome.error = Error{"API ERROR"};
  return outcome;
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
      {"404 errors alone", outcomeOf(404, "{\"errors\":[]}\n", true), "secret not found: at kv/data/app"},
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
    Result<KvSecret> secret = finishKvRead("kv/data/app", c.outcome);
    if (c.error == nullptr) {
      ASSERT_TRUE(secret) << secret.error().text;
      EXPECT_FALSE(secret->data);
      EXPECT_EQ(secret->metadata.version, c.version);
    } else {
      ASSERT_FALSE(secret);
      EXPECT_EQ(secret.error().text, c.error);
    }
  }
  Outcome transport;
  transport.error = Error{"context deadline exceeded"};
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
      {"400", outcomeOf(400, R"({"errors":["invalid role or secret ID"]})", true), "API ERROR", false},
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
