#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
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
  std::vector<Header> headers;      // sent as given (Host included); names are not repeated
  std::optional<std::string> body;  // sent with a Content-Length; no Content-Type
  // When set and true for the answer's status, the answer is to be retried: at most
  // kRetriedBodyLimit bytes of its body are read, and a connection that still holds more of
  // it is closed rather than drained.
  std::function<bool(int status)> retried;
  // Goes over a new connection of its own rather than one already open.
  bool freshConnection = false;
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
    OverAllowance,      // the body outgrew what Transfers::allow let it hold
  };
  std::string cause;
  Kind kind = Kind::Other;
  std::size_t wanted = 0;  // OverAllowance: the bytes the body needed at least
};

using Exchange = std::expected<HttpResponse, TransportFailure>;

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

// A request started by Transfers::start, until it is over or cancelled.
using TransferId = std::uint64_t;

// What is known of the connection a transfer goes over, once it may send its request.
struct Connection {
  // HTTP/2 was chosen (in the TLS handshake, or for an earlier answer): the connection carries
  // further requests side by side.
  bool multiplexed = false;
  // How long its TLS handshake took, when it made one (or an earlier connection of the session
  // did): a measure of the round trip to the server that needs no answer.
  std::optional<std::chrono::microseconds> handshake;
};

// What a transfer under way has brought so far.
struct TransferProgress {
  std::size_t received = 0;              // bytes of the body held
  std::optional<std::size_t> announced;  // the body's announced length
  std::optional<Connection> connection;  // none until its request may go out
};

// A transfer that is over.
struct Finished {
  TransferId id = 0;
  Exchange exchange;
};

// Requests under way side by side, in the manner of a job queue: start them, let them work
// for a while, and take those that are over. Nothing is called back, and nothing waits but
// work.
class Transfers {
 public:
  virtual ~Transfers() = default;

  // Starts `request`; its answer comes out of work.
  virtual TransferId start(HttpRequest request) = 0;
  // From now on the transfer may hold at most `bytes` of body; one that needs more ends with
  // a TransportFailure of kind OverAllowance.
  virtual void allow(TransferId id, std::size_t bytes) = 0;
  // Drops the transfer; its answer never comes.
  virtual void cancel(TransferId id) = 0;
  virtual TransferProgress progress(TransferId id) const = 0;
  // Lets the transfers under way go on for at most `wait` and gives those that ended (none
  // when the time passed first). Without transfers under way it waits the whole time.
  virtual std::vector<Finished> work(std::chrono::nanoseconds wait) = 0;
};

// One connection cache for the whole run: requests to the same server reuse the open
// connection (keep-alive, HTTP/2 when the server offers it), so a run makes one TLS
// handshake per server, not one per request. Requests that go out while a connection to their
// server is being set up wait to learn whether it carries them side by side, rather than open
// another.
class HttpSession final : public Transfers {
 public:
  static Result<std::unique_ptr<HttpSession>> create(const ConnectionSettings& settings);
  ~HttpSession() override;
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

  TransferId start(HttpRequest request) override;
  void allow(TransferId id, std::size_t bytes) override;
  void cancel(TransferId id) override;
  TransferProgress progress(TransferId id) const override;
  std::vector<Finished> work(std::chrono::nanoseconds wait) override;

 private:
  struct Impl;
  explicit HttpSession(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace envhatch::net
