#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"
#include "vault/http.h"
#include "vault/proxy.h"
#include "vault/rate_limit.h"
#include "vault/records.h"
#include "vault/url.h"

namespace envhatch::vault {

struct SendSettings {
  std::uint32_t maxRetries = 2;                                   // attempts after the first
  std::chrono::nanoseconds timeLimit = std::chrono::seconds(60);  // zero or less: none
  std::chrono::nanoseconds minWait = std::chrono::seconds(1);
  std::chrono::nanoseconds maxWait = std::chrono::milliseconds(1500);
  bool followRedirects = true;
  ProxySettings proxy;
  std::string tlsServerName;  // sent and verified in the TLS handshake; empty: the URL's host
};

// One request, ready to go.
struct Operation {
  std::string method;  // "GET", "PUT"
  Url url;             // where it goes; its user information is sent as basic authentication
  std::string host;    // the Host header, kept after a redirect
  std::vector<Header> headers;  // the X-Vault headers but the token
  std::string token;            // tested, then sent as X-Vault-Token when not empty
  std::optional<std::string> body;
  std::optional<std::string> unixSocket;
  std::optional<LookalikePassword> lookalike;  // masked in every text shown
  // "host:port" of the server that an SRV record names: requests to the address's host and
  // port connect there, while the URL, the TLS server name and the Host header still name
  // the address (but for plain HTTP through a proxy, whose URL names the target).
  std::optional<std::string> srvTarget;
  // When the operation began, if before startOperation: its time limit runs from then.
  std::optional<std::chrono::steady_clock::time_point> start;
  std::optional<std::string> failure;  // why it fails before anything is sent
};

// The end of the time limit of an operation that began at `start`; none without a limit.
std::optional<std::chrono::steady_clock::time_point> operationDeadline(
    std::chrono::steady_clock::time_point start, const SendSettings& settings);

// Why an operation failed, with the last answer when one came: a status outside 200 to 399
// fails with the API error made from its answer.
struct SendFailure {
  Error error;
  std::optional<HttpResponse> response;
};

// What an operation brought back: a success answer, or its failure.
using Outcome = std::expected<HttpResponse, SendFailure>;

using Transport = std::function<Exchange(const HttpRequest&)>;
// Sends `count` requests side by side as HttpSession::sendTogether does: makes each when its
// turn comes and hands the answers on in order until one is not wanted.
using TogetherTransport =
    std::function<void(std::size_t count, const MakeRequest& make, const TakeAnswer& take)>;

// The wait before retry `attempt` + 1: (attempt + 1) × (min + random × (max − min)).
std::chrono::nanoseconds retryWait(std::uint32_t attempt, std::chrono::nanoseconds minWait,
                                   std::chrono::nanoseconds maxWait, double random);

bool retriesStatus(int status);
bool retriesFailure(const TransportFailure& failure);

// Sends the operation with the time limit, the rate limit (when `limiter` is given), the
// retries and at most one redirect: startOperation, then finishOperation.
Outcome sendOperation(const Operation& operation, const SendSettings& settings,
                      const ClientHooks& hooks, const Transport& transport,
                      RateLimiter* limiter = nullptr);

// An operation under way: its time limit runs from its start, and the rate limit has let it go.
struct StartedOperation {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::optional<std::string> failure;  // why it fails before anything is sent
};

StartedOperation startOperation(const Operation& operation, const SendSettings& settings,
                                const ClientHooks& hooks, RateLimiter* limiter = nullptr);

// The request of the operation's first attempt, to be sent together with others; nullopt when
// that attempt would send nothing.
std::optional<HttpRequest> firstRequest(const Operation& operation, const StartedOperation& started,
                                        const SendSettings& settings, const ClientHooks& hooks);

// Runs the attempts, retries and redirect of a started operation. `firstAnswer`, when given,
// is the answer to its firstRequest, sent before, which then waited `waited` for the answers
// of other operations; that wait does not count against the time limit. Every later attempt
// goes through `transport`.
Outcome finishOperation(const Operation& operation, const StartedOperation& started,
                        const SendSettings& settings, const ClientHooks& hooks,
                        const Transport& transport, std::optional<Exchange> firstAnswer,
                        std::chrono::nanoseconds waited = std::chrono::nanoseconds::zero());

extern const char* const kTlsHint;
// The failure of an operation whose time limit ran out.
extern const char* const kDeadlineExceeded;

}  // namespace envhatch::vault
