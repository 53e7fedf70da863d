#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"
#include "net/tls.h"

namespace envhatch::net {

struct Header {
  std::string name;
  std::string value;
};

// How much of the body of an answer that will be retried is read before its connection is
// let go.
inline constexpr std::size_t kRetriedBodyLimit = 4096;

// The largest answer body read; Vault itself takes no request larger than this.
inline constexpr std::size_t kAnswerLimit = 32 * 1024 * 1024;

struct HttpRequest {
  std::string method;                     // "GET", "PUT"
  std::string url;                        // absolute http or https URL, without user information
  std::optional<std::string> unixSocket;  // connect to this socket instead of the URL's host
  // "host:port" to connect to instead of the URL's host and port, which still name the
  // server in the TLS handshake and in its certificate.
  std::optional<std::string> connectTo;
  std::string proxy;       // the proxy's URL without user information; empty: connect directly
  bool proxyAuth = false;  // send proxyUser and proxyPassword to the proxy (basic authentication)
  std::string proxyUser;
  std::string proxyPassword;
  bool basicAuth = false;  // send user and password as basic authentication
  std::string user;
  std::string password;
  std::vector<Header> headers;           // sent as given (Host included); names are not repeated
  std::optional<std::string> body;       // sent with a Content-Length; no Content-Type
  std::chrono::milliseconds timeout{0};  // the whole exchange; zero: no limit
  // When set and true for the answer's status, the answer is to be retried: at most
  // kRetriedBodyLimit bytes of its body are read, and a connection that still holds more of
  // it is closed rather than drained.
  std::function<bool(int status)> retried;
};

struct HttpResponse {
  int status = 0;
  std::vector<Header> headers;
  std::string body;
  // Came over HTTP/2, whose connection carries further requests side by side.
  bool multiplexed = false;
  // How long the answer took to begin after the request went out: the round trip and the
  // server's work. Unknown where the transport does not tell.
  std::optional<std::chrono::microseconds> wait = std::nullopt;

  // The value of the first header named `name` (without regard to case); empty when none.
  std::string header(std::string_view name) const;
};

// A request that brought no answer: the cause as the HTTP layer tells it, and what kind of
// failure it is, for the callers that decide on it.
struct TransportFailure {
  enum class Kind {
    Other,
    UnsupportedScheme,  // the URL's scheme is neither http nor https: never retried
    PlainHttpToTls,     // the server answered a TLS handshake in plain HTTP
  };
  std::string cause;
  Kind kind = Kind::Other;
};

using Exchange = std::expected<HttpResponse, TransportFailure>;

// The answer to one of the requests sent together, handed on in the order of the requests.
struct TogetherAnswer {
  std::optional<Exchange> exchange;  // none: the request was not sent
  // How long the answer, once over, waited for those before it to be handed on.
  std::chrono::nanoseconds waited{0};
};

// Makes request `index` of those sent together when its turn to go out comes; nullopt: it sends
// nothing, and its answer has no exchange.
using MakeRequest = std::function<std::optional<HttpRequest>(std::size_t index)>;
// Takes the answer of request `index`; false: the requests after it are not wanted.
using TakeAnswer = std::function<bool(std::size_t index, TogetherAnswer answer)>;

// What shapes the connections beneath the client; filled when the client is created.
struct ConnectionSettings {
  TrustAnchors trust;                      // decided once, when the client is created
  std::optional<std::string> clientChain;  // PEM certificates of the client certificate
  std::optional<std::string> clientKey;    // PEM private key of the client certificate
  bool skipVerify = false;                 // accept any server certificate
};

// Connecting gives up after this long; a TLS handshake (everything between the TCP
// connection and the first request byte) after kHandshakeLimit.
inline constexpr std::chrono::seconds kConnectLimit{30};
inline constexpr std::chrono::seconds kHandshakeLimit{10};

// At most this many requests sent together are under way at once; the rest wait their turn.
// Servers accept at least 100 streams on one HTTP/2 connection.
inline constexpr std::size_t kConcurrentTransfers = 100;

// One connection cache for the whole run: requests to the same server reuse the open
// connection (keep-alive, HTTP/2 when the server offers it), so a run makes one TLS
// handshake per server, not one per request.
class HttpSession {
 public:
  static Result<std::unique_ptr<HttpSession>> create(const ConnectionSettings& settings);
  ~HttpSession();
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

  Exchange send(const HttpRequest& request);

  // Sends `count` requests side by side, each as send would, on an open HTTP/2 connection
  // where there is one. Each request is made when its turn comes: while fewer than `window`
  // (and kConcurrentTransfers) are under way and their answers hold less than kTogetherBudget
  // (see AnswerBudget). The answers go to `take` in the order of the requests, each as soon as
  // those before it were taken; once `take` returns false the requests under way are dropped
  // and no further one is made.
  void sendTogether(std::size_t count, std::size_t window, const MakeRequest& make,
                    const TakeAnswer& take);

 private:
  struct Impl;
  explicit HttpSession(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace envhatch::net
