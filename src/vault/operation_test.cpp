#include "vault/operation.h"

#include "vault/fake_transport_testing.h"
#include "vault/operation_testing.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>

namespace envhatch::vault {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

TEST(RetryWait, GrowsLinearlyWithJitter) {
  struct Case {
    std::uint32_t attempt;
    double random;
    nanoseconds wait;
  };
  const Case cases[] = {
      {0, 0.0, 1s}, {0, 0.5, 1250ms}, {0, 0.999, 1499ms},
      {1, 0.0, 2s}, {1, 0.5, 2500ms}, {2, 1.0 / 3, 3500ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attempt);
    nanoseconds wait = retryWait(c.attempt, 1s, 1500ms, c.random);
    EXPECT_NEAR(static_cast<double>(wait.count()), static_cast<double>(c.wait.count()), 1e6);
  }
  // Without a range the jitter falls away.
  EXPECT_EQ(retryWait(2, 2s, 1s, 0.9), 6s);
  EXPECT_EQ(retryWait(1, 1s, 1s, 0.9), 2s);
}

TEST(RetryDecision, RetriesServerFaultsAndTransportFailures) {
  for (int status : {0, 412, 500, 502, 503, 504, 599}) EXPECT_TRUE(retriesStatus(status)) << status;
  for (int status : {200, 204, 301, 307, 400, 403, 404, 405, 429, 501}) {
    EXPECT_FALSE(retriesStatus(status)) << status;
  }
  EXPECT_TRUE(
      retriesFailure({"Failed to connect to 127.0.0.1 port 1: Couldn't connect to server"}));
  EXPECT_TRUE(retriesFailure({"tls: oversized record received (wrong version number)",
                              net::TransportFailure::Kind::PlainHttpToTls}));
  EXPECT_FALSE(retriesFailure(
      {"unsupported protocol scheme \"ftp\"", net::TransportFailure::Kind::UnsupportedScheme}));
}

// A clock that moves only when the code under test sleeps or the transfers take time.
struct FakeWorld : testing::FakeTransfers {
  FakeWorld() {
    takes = [this](size_t) { return perRequest; };
  }
  nanoseconds perRequest{0};
  double random = 0.5;

  Outcome send(const Operation& operation, const SendSettings& settings) {
    return Sender(settings, hooks(random), *this).send(operation);
  }
};

// The answer and the error of an outcome, as the checks below read them.
std::optional<net::HttpResponse> responseOf(const Outcome& outcome) {
  if (outcome) return *outcome;
  return outcome.error().response;
}
std::optional<Error> errorOf(const Outcome& outcome) {
  if (outcome) return std::nullopt;
  return outcome.error().error;
}

net::HttpResponse status(int code, std::string body = {}, std::vector<net::Header> headers = {}) {
  return net::HttpResponse{code, std::move(headers), std::move(body)};
}

net::Exchange failure(std::string cause) { return std::unexpected(net::TransportFailure{std::move(cause)}); }

Operation readOf(const char* address) {
  Operation op;
  op.method = "GET";
  op.url = *net::parseUrl(address);
  op.host = op.url.host;
  op.headers = {{"X-Vault-Request", "true"}};
  return op;
}

using testing::headerOf;

TEST(SendOperation, RetriesWithGrowingWaitsAndGivesLastAnswer) {
  FakeWorld world;
  world.answers = {status(503, R"({"errors":["sealed 1"]})"),
                   status(503, R"({"errors":["sealed 2"]})"),
                   status(503, R"({"errors":["sealed 3"]})")};
  Outcome outcome = world.send(readOf("http://127.0.0.1:8200/v1/kv/data/app"), SendSettings{});
  EXPECT_EQ(world.requests.size(), 3u);
  EXPECT_EQ(world.sleeps, (std::vector<nanoseconds>{1250ms, 2500ms}));
  // Attempts that another one may follow read little of a retried answer; the last reads all.
  ASSERT_TRUE(world.requests[1].retried);
  EXPECT_TRUE(world.requests[1].retried(503));
  EXPECT_FALSE(world.requests[1].retried(404));
  EXPECT_FALSE(world.requests[2].retried);
  ASSERT_TRUE(responseOf(outcome));
  EXPECT_EQ(responseOf(outcome)->status, 503);
  ASSERT_TRUE(errorOf(outcome));
  EXPECT_EQ(errorOf(outcome)->text,
            "Error making API request.\n\nURL: GET http://127.0.0.1:8200/v1/kv/data/app\n"
            "Code: 503. Errors:\n\n* sealed 3");
}

TEST(SendOperation, StopsRetryingOnFinalAnswers) {
  for (int code : {200, 404, 429, 501}) {
    SCOPED_TRACE(code);
    FakeWorld world;
    world.answers = {status(code), status(200)};
    Outcome outcome = world.send(readOf("http://h:1/v1/x"), SendSettings{});
    EXPECT_EQ(world.requests.size(), 1u);
    EXPECT_TRUE(world.sleeps.empty());
  }
  FakeWorld world;
  world.answers = {status(412), status(204)};
  Outcome outcome = world.send(readOf("http://h:1/v1/x"), SendSettings{});
  EXPECT_EQ(world.requests.size(), 2u);
  EXPECT_FALSE(errorOf(outcome));
}

TEST(SendOperation, ZeroRetriesSendsOnce) {
  FakeWorld world;
  world.answers = {status(503)};
  SendSettings settings;
  settings.maxRetries = 0;
  Outcome outcome = world.send(readOf("http://h:1/v1/x"), settings);
  EXPECT_EQ(world.requests.size(), 1u);
  ASSERT_TRUE(errorOf(outcome));
  EXPECT_TRUE(errorOf(outcome)->text.find("Code: 503.") != std::string::npos);
}

TEST(SendOperation, TransportFailureNamesMethodAndUrl) {
  FakeWorld world;
  world.answers = {failure("a"), failure("b"), failure("connection refused")};
  Operation op = readOf("http://user:pw@127.0.0.1:1/v1/kv/data/app");
  op.method = "PUT";
  Outcome outcome = world.send(op, SendSettings{});
  EXPECT_EQ(world.requests.size(), 3u);
  EXPECT_FALSE(responseOf(outcome));
  ASSERT_TRUE(errorOf(outcome));
  EXPECT_EQ(errorOf(outcome)->text,
            "Put \"http://user:xxxxx@127.0.0.1:1/v1/kv/data/app\": connection refused");
}

TEST(SendOperation, PlainHttpServerGetsTheTlsHint) {
  FakeWorld world;
  world.answers = {
      std::unexpected(net::TransportFailure{"tls: oversized record received (wrong version number)",
                                       net::TransportFailure::Kind::PlainHttpToTls})};
  SendSettings settings;
  settings.maxRetries = 0;
  Outcome outcome = world.send(readOf("https://127.0.0.1:8200/v1/kv/data/app"), settings);
  ASSERT_TRUE(errorOf(outcome));
  EXPECT_EQ(errorOf(outcome)->text,
            std::string("Get \"https://127.0.0.1:8200/v1/kv/data/app\": tls: oversized record "
                        "received (wrong version number)") +
                kTlsHint);
  EXPECT_TRUE(errorOf(outcome)->text.ends_with(
      "\n\n    VAULT_ADDR=http://<address> vault <command>\n\n"
      "where <address> is replaced by the actual address to the server."));
}

// An unsupported scheme, or a token that a header cannot carry: the operation fails at once,
// without a request and without a retry.
TEST(SendOperation, FailsWithoutSendingWhatCannotGo) {
  auto withToken = [](const char* token) {
    Operation op = readOf("http://h:1/v1/x");
    op.token = token;
    return op;
  };
  const std::string badToken =
      "configured Vault token contains non-printable characters and cannot be used";
  struct Case {
    const char* what;
    Operation operation;
    std::string error;
  };
  const Case cases[] = {
      {"unsupported scheme", readOf("ftp://h:1/v1/kv/data/app"),
       "Get \"ftp://h:1/v1/kv/data/app\": unsupported protocol scheme \"ftp\""},
      {"line feed in the token", withToken("abc\n"), badToken},
      {"tab in the token", withToken("a\tb"), badToken},
      {"no-break space in the token", withToken("a\u00a0b"), badToken},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeWorld world;
    Outcome outcome = world.send(c.operation, SendSettings{});
    EXPECT_TRUE(world.requests.empty());
    EXPECT_TRUE(world.sleeps.empty());
    ASSERT_TRUE(errorOf(outcome));
    EXPECT_EQ(errorOf(outcome)->text, c.error);
  }
}

TEST(SendOperation, SendsHeadersAndAuthentication) {
  FakeWorld world;
  Operation op = readOf("http://user:pw@h:1/v1/x");
  op.token = "tok en";
  op.body = "{}";
  Outcome outcome = world.send(op, SendSettings{});
  ASSERT_EQ(world.requests.size(), 1u);
  const net::HttpRequest& request = world.requests[0];
  EXPECT_EQ(request.url, "http://h:1/v1/x");
  EXPECT_TRUE(request.basicAuth);
  EXPECT_EQ(request.user, "user");
  EXPECT_EQ(request.password, "pw");
  EXPECT_EQ(headerOf(request, "Host"), "h:1");
  EXPECT_EQ(headerOf(request, "X-Vault-Token"), "tok en");
  EXPECT_EQ(headerOf(request, "X-Vault-Request"), "true");
  EXPECT_EQ(request.body, "{}");

  FakeWorld noToken;
  noToken.send(readOf("http://h:1/v1/x"), SendSettings{});
  EXPECT_EQ(headerOf(noToken.requests[0], "X-Vault-Token"), "<none>");
  EXPECT_FALSE(noToken.requests[0].basicAuth);
}

TEST(SendOperation, TimeLimitCoversAttemptsAndWaits) {
  struct Case {
    const char* what;
    nanoseconds limit;
    nanoseconds perRequest;
    size_t requests;
    std::vector<nanoseconds> sleeps;
  };
  const Case cases[] = {
      {"expires during an attempt", 5s, 6s, 1, {}},
      {"expires during the first wait", 1s, 100ms, 1, {900ms}},
      {"expires during the second wait", 3s, 100ms, 2, {1250ms, 1550ms}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeWorld world;
    world.perRequest = c.perRequest;
    world.answers = {status(503), status(503), status(503)};
    SendSettings settings;
    settings.timeLimit = c.limit;
    Outcome outcome = world.send(readOf("http://h:1/v1/x"), settings);
    EXPECT_EQ(world.requests.size(), c.requests);
    EXPECT_EQ(world.sleeps, c.sleeps);
    EXPECT_FALSE(responseOf(outcome));
    ASSERT_TRUE(errorOf(outcome));
    EXPECT_EQ(errorOf(outcome)->text, "context deadline exceeded");
  }
}

TEST(SendOperation, NoLimitWhenZeroOrNegative) {
  FakeWorld world;
  world.perRequest = 1000h;
  world.answers = {status(503), status(200)};
  SendSettings settings;
  settings.timeLimit = -1s;
  Outcome outcome = world.send(readOf("http://h:1/v1/x"), settings);
  EXPECT_FALSE(errorOf(outcome));

  // A limit of hundreds of years ("200000d") must not overflow the clock.
  FakeWorld far;
  settings.timeLimit = nanoseconds::max();
  EXPECT_FALSE(errorOf(far.send(readOf("http://h:1/v1/x"), settings)));
  EXPECT_EQ(far.requests.size(), 1u);
}

TEST(SendOperation, FollowsOneRedirectKeepingHostHeader) {
  FakeWorld world;
  world.answers = {status(307, "", {{"Location", "https://other:8300/v1/kv/data/app?x=1"}}),
                   status(503), status(307, "", {{"location", "https://third:1/v1/x"}})};
  Operation op = readOf("https://vault:8200/v1/kv/data/app");
  op.method = "PUT";
  op.body = R"({"a":"b"})";
  Outcome outcome = world.send(op, SendSettings{});
  ASSERT_EQ(world.requests.size(), 3u);
  EXPECT_EQ(world.requests[1].url, "https://other:8300/v1/kv/data/app");
  EXPECT_EQ(world.requests[1].method, "PUT");
  EXPECT_EQ(world.requests[1].body, R"({"a":"b"})");
  EXPECT_EQ(headerOf(world.requests[1], "Host"), "vault:8200");
  // The second redirect is an answer like any other success.
  EXPECT_FALSE(errorOf(outcome));
  ASSERT_TRUE(responseOf(outcome));
  EXPECT_EQ(responseOf(outcome)->status, 307);
}

TEST(SendOperation, RedirectFailures) {
  struct Case {
    const char* what;
    const char* address;
    net::HttpResponse answer;
    const char* error;
  };
  const Case cases[] = {
      {"downgrade", "https://vault:8200/v1/x",
       status(301, "", {{"Location", "http://vault:8201/v1/x"}}),
       "redirect would cause protocol downgrade"},
      {"no location", "http://vault:8200/v1/x", status(302),
       "http: no Location header in response"},
      {"bad location", "http://vault:8200/v1/x", status(307, "", {{"Location", "http://a b/"}}),
       "parse \"http://a b/\": invalid character \" \" in host name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeWorld world;
    world.answers = {c.answer};
    Outcome outcome = world.send(readOf(c.address), SendSettings{});
    EXPECT_EQ(world.requests.size(), 1u);
    ASSERT_TRUE(errorOf(outcome));
    EXPECT_EQ(errorOf(outcome)->text, c.error);
  }
}

TEST(SendOperation, RedirectsOffMakeThemAnswers) {
  FakeWorld world;
  world.answers = {status(307, "", {{"Location", "http://other/v1/x"}})};
  SendSettings settings;
  settings.followRedirects = false;
  Outcome outcome = world.send(readOf("http://vault/v1/x"), settings);
  EXPECT_EQ(world.requests.size(), 1u);
  EXPECT_FALSE(errorOf(outcome));
  EXPECT_EQ(responseOf(outcome)->status, 307);
  // Other 3xx are never followed.
  FakeWorld other;
  other.answers = {status(308, "", {{"Location", "http://other/v1/x"}})};
  Outcome second = other.send(readOf("http://vault/v1/x"), SendSettings{});
  EXPECT_EQ(other.requests.size(), 1u);
  EXPECT_FALSE(errorOf(second));
}

// What reading paths p0, p1, ... side by side gives: each answer's body, or the error that
// ended the reading; and what it took to get there.
struct Reading {
  std::vector<std::string> seen;
  size_t mostHeld = 0;  // the most answer bytes held at once besides the next in turn
};

Reading readTogether(FakeWorld& world, size_t count, const SendSettings& settings) {
  Reading reading;
  size_t handedOn = 0;
  Sender sender(settings, world.hooks(world.random), world);
  std::vector<Operation> operations;
  for (size_t index = 0; index < count; ++index) {
    Operation& op = operations.emplace_back(readOf("https://vault:8200/v1/kv/data/p0"));
    op.url.path.back() = static_cast<char>('0' + index);
  }
  sender.sendMany(
      std::move(operations),
      [&](size_t, Outcome outcome) {
        const net::HttpResponse* answer = answerOf(outcome);
        size_t size = answer != nullptr && outcome ? answer->body.size() : 0;
        reading.mostHeld = std::max(reading.mostHeld, world.delivered - handedOn - size);
        handedOn += size;
        reading.seen.push_back(outcome ? outcome->body : outcome.error().error.text);
        return outcome.has_value();
      });
  return reading;
}

TEST(SendTogether, EachReadAsIfReadOneAfterAnother) {
  using Scripted = testing::FakeTransfers::Scripted;
  auto ok = [](std::string body, nanoseconds takes = 0s) {
    net::HttpResponse response = status(200, std::move(body));
    response.multiplexed = true;
    return Scripted{response, takes};
  };
  auto fault = [](int code, nanoseconds takes = 0s) { return Scripted{status(code), takes}; };
  const net::Connection far{true, 20ms};
  const net::Connection near{true, 1ms};
  const net::Connection plain{false, std::nullopt};
  const std::string big(40, 'x');
  const std::string exceeded = kDeadlineExceeded;
  struct Case {
    const char* what;
    std::optional<net::Connection> connection;  // what each transfer shows once it starts
    std::map<char, std::vector<Scripted>> answers;  // by path; the rest answer "ok" at once
    size_t paths;
    std::vector<std::string> seen;
    size_t mostUnderWay;
    nanoseconds limit = 5s;
    size_t budget = net::kTogetherBudget;
    size_t mostHeld = SIZE_MAX;
  };
  const Case cases[] = {
      {"a far server gets the rest once the handshake chose HTTP/2", far, {}, 4,
       {"ok", "ok", "ok", "ok"}, 4},
      {"a near server four at a time", near, {}, 8,
       {"ok", "ok", "ok", "ok", "ok", "ok", "ok", "ok"}, 4},
      {"HTTP/1.1 one at a time", plain, {}, 3, {"ok", "ok", "ok"}, 1},
      {"without the handshake's word the first answer tells", std::nullopt, {}, 4,
       {"ok", "ok", "ok", "ok"}, 3},
      {"later answers first are handed on in order", far,
       {{'0', {ok("a", 3s)}}, {'1', {ok("b", 2s)}}, {'2', {ok("c", 1s)}}}, 3, {"a", "b", "c"}, 3},
      {"a retry's wait holds up no other read", far,
       {{'1', {fault(500), ok("b")}}, {'2', {fault(500), ok("c")}}}, 3, {"ok", "b", "c"}, 3, 1900ms},
      {"a retry that outlasts its limit names its own path", far,
       {{'1', {fault(500), ok("b", 2s)}}, {'2', {ok("c", 1s)}}}, 3,
       {"ok", exceeded}, 3, 2s},
      {"a stalled read is the one named", far, {{'1', {ok("b", 10s)}}, {'2', {ok("c")}}}, 3,
       {"ok", exceeded}, 3},
      {"time waiting for the paths before does not count", far,
       {{'0', {ok("a", 4s)}}, {'1', {ok("b", 3s)}}, {'2', {ok("c", 2s)}}}, 3, {"a", "b", "c"}, 3},
      {"a redirect is followed at once", far,
       {{'1', {Scripted{status(307, "", {{"Location", "https://other:8300/v1/kv/data/p1"}})}}}},
       3, {"ok", "ok", "ok"}, 3},
      {"large answers behind a small slow first stay within the budget", far,
       {{'0', {ok("a", 50ms)}}, {'1', {ok(big)}}, {'2', {ok(big)}}, {'3', {ok(big)}},
        {'4', {ok(big)}}, {'5', {ok(big)}}},
       6, {"a", big, big, big, big, big}, 6, 5s, 100, 100},
      {"answers held back for the budget keep their time", far,
       {{'0', {ok(big, 4s)}}, {'1', {ok(big, 4s)}}, {'2', {ok(big, 4s)}}, {'3', {ok(big, 4s)}}},
       4, {big, big, big, big}, 4, 5s, 100, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeWorld world;
    world.connection = c.connection;
    net::HttpResponse fine = status(200, "ok");
    fine.multiplexed = c.connection.value_or(far).multiplexed;
    world.whenDone = fine;
    for (const auto& [path, answers] : c.answers) {
      std::string url = std::string("https://vault:8200/v1/kv/data/p") + path;
      world.byUrl[url].assign(answers.begin(), answers.end());
    }
    SendSettings settings;
    settings.timeLimit = c.limit;
    settings.answerBudget = c.budget;
    Reading reading = readTogether(world, c.paths, settings);
    EXPECT_EQ(reading.seen, c.seen);
    EXPECT_EQ(world.mostUnderWay, c.mostUnderWay);
    // The loop waits only for what is due.
    for (nanoseconds sleep : world.sleeps) EXPECT_LT(sleep, 1h);
    EXPECT_LE(reading.mostHeld, c.mostHeld);
  }
}

}  // namespace
}  // namespace envhatch::vault
