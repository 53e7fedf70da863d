#pragma once

// Sending operations to the server, one at a time or many side by side.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"
#include "net/answer_budget.h"
#include "net/http.h"
#include "net/proxy.h"
#include "net/rate_limit.h"
#include "vault/records.h"
#include "net/url.h"

namespace envhatch::vault {

struct SendSettings {
  std::uint32_t maxRetries = 2;                                   // attempts after the first
  std::chrono::nanoseconds timeLimit = std::chrono::seconds(60);  // zero or less: none
  std::chrono::nanoseconds minWait = std::chrono::seconds(1);
  std::chrono::nanoseconds maxWait = std::chrono::milliseconds(1500);
  bool followRedirects = true;
  net::Proxies proxy;  // read once, when the client is made
  std::string tlsServerName;  // sent and verified in the TLS handshake; empty: the URL's host
  std::size_t answerBudget = net::kTogetherBudget;  // bytes that answers sent together may hold
};

// One request, ready to go.
struct Operation {
  std::string method;  // "GET", "PUT"
  net::Url url;             // where it goes; its user information is sent as basic authentication
  std::string host;    // the Host header, kept after a redirect
  std::vector<net::Header> headers;  // the X-Vault headers but the token
  std::string token;            // tested, then sent as X-Vault-Token when not empty
  std::optional<std::string> body;
  std::optional<std::string> unixSocket;
  std::optional<net::LookalikePassword> lookalike;  // masked in every text shown
  // "host:port" of the server that an SRV record names: requests to the address's host and
  // port connect there, while the URL, the TLS server name and the Host header still name
  // the address (but for plain HTTP through a proxy, whose URL names the target).
  std::optional<std::string> srvTarget;
  // When the operation began, if before it reached the sender: its time limit runs from then.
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
  std::optional<net::HttpResponse> response;
};

// What an operation brought back: a success answer, or its failure.
using Outcome = std::expected<net::HttpResponse, SendFailure>;

// The answer that came back, whether the operation succeeded or not; nullptr when none did.
const net::HttpResponse* answerOf(const Outcome& outcome);

// Takes the outcome of operation `index`; false: the operations after it are not wanted.
using TakeOutcome = std::function<bool(std::size_t index, Outcome outcome)>;

// Sends operations through one loop over the transfers: builds each attempt's request (proxy,
// TLS server name, authentication), keeps each operation's time limit and the rate limit,
// retries, follows at most one redirect, words the transport's failures, and keeps the bytes
// that answers sent together hold within net::kTogetherBudget. Nothing in the loop sleeps
// while a transfer is under way: a retry's wait is a time at which its next attempt is due.
class Sender {
 public:
  // A rate limiter's bucket starts full now. `transfers` must outlive the sender.
  Sender(SendSettings settings, ClientHooks hooks, net::Transfers& transfers,
         std::optional<net::RateLimit> rateLimit = std::nullopt);

  const ClientHooks& hooks() const { return hooks_; }

  // Sends one operation with its time limit, the rate limit, the retries and at most one
  // redirect.
  Outcome send(const Operation& operation);

  // Sends the operations and hands each outcome to `take` in their order until `take` returns
  // false, with the outcomes and error texts of sending them one after another. Each
  // operation's time limit runs from its `start`, or, without one, from when its turn to go
  // out comes, less the time it is held back for the answers before it. Once the first operation's connection
  // shows HTTP/2 (chosen in its TLS handshake, or in its answer), the rest go out side by side
  // on it, up to net::kConcurrentTransfers at once, or kNearbyWindow for a near server, while
  // the answer budget lasts; over HTTP/1.1, with a rate limit, or for one operation, each
  // waits for the one before to be handed on.
  void sendMany(std::vector<Operation> operations, const TakeOutcome& take);

 private:
  class Batch;

  SendSettings settings_;
  ClientHooks hooks_;
  net::Transfers& transfers_;
  std::optional<net::RateLimiter> limiter_;
};

extern const char* const kTlsHint;
// The failure of an operation whose time limit ran out.
extern const char* const kDeadlineExceeded;

}  // namespace envhatch::vault
