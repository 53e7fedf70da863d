#include "vault/operation.h"

#include <utility>
#include <vector>

#include "support/text.h"
#include "vault/answer.h"

namespace envhatch::vault {

namespace {

using std::chrono::nanoseconds;
using Clock = std::chrono::steady_clock;

// "GET" becomes "Get", as transport failures name the method.
std::string methodWord(std::string_view method) {
  std::string word = text::toLowerAscii(method);
  if (!word.empty() && word[0] >= 'a' && word[0] <= 'z') word[0] = static_cast<char>(word[0] - 32);
  return word;
}

// The request for one attempt at `url`, with the proxy that applies to it and the TLS server
// name in the URL the HTTP layer sees.
std::expected<net::HttpRequest, net::TransportFailure> buildRequest(const Operation& operation,
                                                          const net::Url& url,
                                                          const SendSettings& settings) {
  net::HttpRequest request;
  request.method = operation.method;
  request.url = net::urlTextWithoutUser(url);
  request.unixSocket = operation.unixSocket;
  if (!operation.unixSocket) {
    // Where the connection goes: an SRV record's target for the address (a relative redirect
    // stays there), else the URL's host.
    net::Url reached = url;
    bool toTarget = operation.srvTarget && url.host == operation.url.host;
    if (toTarget) reached.host = *operation.srvTarget;
    Result<std::optional<net::Url>> proxy = net::proxyFor(settings.proxy, reached);
    if (!proxy) return std::unexpected(net::TransportFailure{proxy.error().text});
    if (*proxy) {
      // The proxy's user information goes apart from its URL, which the HTTP layer may quote.
      request.proxy = net::urlTextWithoutUser(**proxy);
      if ((*proxy)->hasUser) {
        request.proxyAuth = true;
        request.proxyUser = (*proxy)->user;
        request.proxyPassword = (*proxy)->password.value_or("");
      }
    }
    if (url.scheme == "https" && !settings.tlsServerName.empty()) {
      // The URL names the server as the handshake should; the connection still goes where
      // it would without that name.
      std::string port(net::urlPort(url));
      if (port.empty()) port = "443";
      net::Url named = url;
      named.host = net::joinHostPort(settings.tlsServerName, port);
      request.url = net::urlTextWithoutUser(named);
      request.connectTo = toTarget ? reached.host : net::joinHostPort(net::urlHostname(url), port);
    } else if (toTarget && url.scheme == "http" && *proxy) {
      // A proxy that is handed the whole URL connects to its host: name the target there.
      // Nothing is verified over plain HTTP.
      request.url = net::urlTextWithoutUser(reached);
    } else if (toTarget) {
      // The URL's host stays the name sent and verified in a TLS handshake.
      request.connectTo = reached.host;
    }
  }
  if (url.hasUser) {
    request.basicAuth = true;
    request.user = url.user;
    request.password = url.password.value_or("");
  }
  request.headers.push_back(net::Header{"Host", operation.host});
  for (const net::Header& header : operation.headers) request.headers.push_back(header);
  if (!operation.token.empty()) request.headers.push_back(net::Header{"X-Vault-Token", operation.token});
  request.body = operation.body;
  return request;
}

// The URL as errors show it: its password masked, and one that only looks like user
// information too.
std::string shownUrl(const Operation& operation, const net::Url& url) {
  std::string text = net::urlText(url, net::Password::Masked);
  if (operation.lookalike) text = net::hideLookalikePassword(text, *operation.lookalike);
  return text;
}

// Failures found before anything is sent, worded as the HTTP layer words them.
std::optional<net::TransportFailure> unsendable(const net::Url& url) {
  if (url.scheme != "http" && url.scheme != "https") {
    return net::TransportFailure{"unsupported protocol scheme " + text::quote(url.scheme),
                            net::TransportFailure::Kind::UnsupportedScheme};
  }
  if (url.host.empty()) return net::TransportFailure{"http: no Host in request URL"};
  return std::nullopt;
}

}  // namespace

const char* const kDeadlineExceeded = "context deadline exceeded";

const char* const kTlsHint =
    "\n\nThis error usually means that the server is running with TLS disabled\n"
    "but the client is configured to use TLS. Please either enable TLS\n"
    "on the server or run the client with -address set to an address\n"
    "that uses the http protocol:\n\n"
    "    vault <command> -address http://<address>\n\n"
    "You can also set the VAULT_ADDR environment variable:\n\n\n"
    "    VAULT_ADDR=http://<address> vault <command>\n\n"
    "where <address> is replaced by the actual address to the server.";

nanoseconds retryWait(std::uint32_t attempt, nanoseconds minWait, nanoseconds maxWait,
                      double random) {
  auto factor = static_cast<long long>(attempt) + 1;
  if (maxWait <= minWait) return minWait * factor;
  auto jitter = static_cast<long long>(random * static_cast<double>((maxWait - minWait).count()));
  return (nanoseconds(jitter) + minWait) * factor;
}

bool retriesStatus(int status) {
  return status == 0 || status == 412 || (status >= 500 && status != 501);
}

bool retriesFailure(const net::TransportFailure& failure) {
  return failure.kind != net::TransportFailure::Kind::UnsupportedScheme;
}

namespace {

Outcome failedWith(std::string text) {
  return std::unexpected(SendFailure{Error{std::move(text)}, std::nullopt});
}

// Sets what differs between the attempts of one request: the time left, and whether an answer
// that asks for a retry will get one.
void prepareAttempt(net::HttpRequest& request, std::uint32_t attempt,
                    const std::optional<Clock::time_point>& deadline, const SendSettings& settings,
                    const ClientHooks& hooks) {
  if (deadline) {
    // Rounded up, so that the HTTP layer gives up only once the limit has passed.
    request.timeout = std::chrono::ceil<std::chrono::milliseconds>(*deadline - hooks.now()) +
                      std::chrono::milliseconds(1);
  }
  // Only an answer that another attempt follows is cut short; the last one is read whole.
  request.retried = attempt < settings.maxRetries ? retriesStatus : nullptr;
}

}  // namespace

std::optional<Clock::time_point> operationDeadline(Clock::time_point start,
                                                   const SendSettings& settings) {
  // A limit beyond the clock's range is no limit at all.
  if (settings.timeLimit <= nanoseconds::zero() ||
      settings.timeLimit >= Clock::time_point::max() - start) {
    return std::nullopt;
  }
  return start + settings.timeLimit;
}

// An operation under way: its time limit runs from its start, and the rate limit has let it go.
struct Sender::Started {
  std::optional<Clock::time_point> deadline;
  std::optional<std::string> failure;  // why it fails before anything is sent
};

const net::HttpResponse* answerOf(const Outcome& outcome) {
  if (outcome) return &*outcome;
  return outcome.error().response ? &*outcome.error().response : nullptr;
}

Sender::Sender(SendSettings settings, ClientHooks hooks, Transport transport,
               TogetherTransport together, std::optional<net::RateLimit> rateLimit)
    : settings_(std::move(settings)),
      hooks_(std::move(hooks)),
      transport_(std::move(transport)),
      together_(std::move(together)) {
  if (rateLimit) limiter_.emplace(*rateLimit, hooks_.now());
}

Sender::Started Sender::start(const Operation& operation) {
  Started started;
  started.deadline = operationDeadline(operation.start.value_or(hooks_.now()), settings_);
  if (operation.failure) {
    started.failure = operation.failure;
    return started;
  }
  if (limiter_) {
    std::optional<nanoseconds> budget;
    if (started.deadline) budget = *started.deadline - hooks_.now();
    // A wait that cannot be granted is skipped: the request goes out at once.
    if (std::optional<nanoseconds> wait = limiter_->reserve(hooks_.now(), budget);
        wait && *wait > nanoseconds::zero()) {
      hooks_.sleep(*wait);
    }
  }
  if (!text::isPrintable(operation.token)) {
    started.failure = "configured Vault token contains non-printable characters and cannot be used";
  }
  return started;
}

// The request of the operation's first attempt, to be sent together with others; nullopt when
// that attempt would send nothing.
std::optional<net::HttpRequest> Sender::firstRequest(const Operation& operation,
                                                const Started& started) const {
  if (started.failure || unsendable(operation.url)) return std::nullopt;
  if (started.deadline && *started.deadline - hooks_.now() <= nanoseconds::zero()) {
    return std::nullopt;
  }
  std::expected<net::HttpRequest, net::TransportFailure> request =
      buildRequest(operation, operation.url, settings_);
  if (!request) return std::nullopt;
  prepareAttempt(*request, 0, started.deadline, settings_, hooks_);
  return std::move(*request);
}

Outcome Sender::send(const Operation& operation) {
  return finish(operation, start(operation), std::nullopt, nanoseconds::zero());
}

void Sender::sendMany(std::size_t count, const MakeOperation& make, const TakeOutcome& take) {
  std::size_t next = 0;
  bool multiplexed = false;
  std::size_t window = net::kConcurrentTransfers;
  // The first operation sets up the connection and shows its protocol and how soon the
  // server answers.
  if (next < count) {
    Outcome outcome = send(make(next));
    const net::HttpResponse* answer = answerOf(outcome);
    multiplexed = answer != nullptr && answer->multiplexed;
    if (answer != nullptr && answer->wait && *answer->wait < kNearbyWait) window = kNearbyWindow;
    if (!take(next++, std::move(outcome))) return;
  }
  // The pace of a rate limit is kept by sending one at a time.
  if (multiplexed && together_ && !limiter_ && count - next >= 2) {
    sendTogether(next, count - next, window, make, take);
    return;
  }
  for (; next < count; ++next) {
    Outcome outcome = send(make(next));
    if (!take(next, std::move(outcome))) return;
  }
}

void Sender::sendTogether(std::size_t first, std::size_t count, std::size_t window,
                          const MakeOperation& make, const TakeOutcome& take) {
  struct Pending {
    Operation operation;
    Started started;
  };
  // Each operation starts, and its time limit runs, when its request's turn to go out comes.
  std::vector<Pending> pending(count);
  together_(
      count, window,
      [&](std::size_t index) {
        Pending& sent = pending[index];
        sent.operation = make(first + index);
        sent.started = start(sent.operation);
        return firstRequest(sent.operation, sent.started);
      },
      [&](std::size_t index, net::TogetherAnswer answer) {
        Pending sent = std::move(pending[index]);
        return take(first + index, finish(sent.operation, sent.started, std::move(answer.exchange),
                                          answer.waited));
      });
}

// Runs the attempts, retries and redirect of a started operation. `firstAnswer`, when given,
// is the answer to its firstRequest, sent before, which then waited `waited` for the answers
// of other operations; that wait does not count against the time limit. Every later attempt
// goes through the transport.
Outcome Sender::finish(const Operation& operation, const Started& started,
                       std::optional<net::Exchange> firstAnswer, nanoseconds waited) const {
  if (started.failure) return failedWith(*started.failure);
  std::optional<Clock::time_point> deadline = started.deadline;
  if (deadline && waited > nanoseconds::zero()) {
    // The limit moves on by the wait, as if the operation had started that much later.
    if (waited < Clock::time_point::max() - *deadline) {
      *deadline += waited;
    } else {
      deadline.reset();
    }
  }
  auto remaining = [&] { return *deadline - hooks_.now(); };

  net::Url url = operation.url;
  bool redirected = false;
  for (;;) {
    std::expected<net::HttpRequest, net::TransportFailure> built = buildRequest(operation, url, settings_);
    std::optional<net::TransportFailure> refused = unsendable(url);
    if (!refused && !built) refused = built.error();
    net::HttpRequest request = built ? std::move(*built) : net::HttpRequest{};
    net::Exchange exchange;
    for (std::uint32_t attempt = 0;; ++attempt) {
      if (deadline && remaining() <= nanoseconds::zero()) {
        return failedWith(kDeadlineExceeded);
      }
      prepareAttempt(request, attempt, deadline, settings_, hooks_);
      if (refused) {
        exchange = std::unexpected(*refused);
      } else if (firstAnswer) {
        // The first attempt went out with others before; this is its answer.
        exchange = std::move(*firstAnswer);
        firstAnswer.reset();
      } else {
        exchange = transport_(request);
      }
      if (deadline && remaining() <= nanoseconds::zero()) {
        return failedWith(kDeadlineExceeded);
      }
      bool retry = exchange ? retriesStatus(exchange->status) : retriesFailure(exchange.error());
      if (!retry || attempt >= settings_.maxRetries) break;
      nanoseconds wait = retryWait(attempt, settings_.minWait, settings_.maxWait, hooks_.random());
      if (deadline && wait >= remaining()) {
        hooks_.sleep(remaining());
        return failedWith(kDeadlineExceeded);
      }
      hooks_.sleep(wait);
    }

    if (!exchange) {
      // The HTTP layer's cause may quote the host and port, pieces of a would-be password.
      std::string cause = exchange.error().cause;
      if (operation.lookalike) cause = net::hideLookalikePassword(cause, *operation.lookalike);
      std::string message =
          methodWord(operation.method) + " " + text::quote(shownUrl(operation, url)) + ": " + cause;
      if (exchange.error().kind == net::TransportFailure::Kind::PlainHttpToTls) message += kTlsHint;
      return failedWith(std::move(message));
    }

    net::HttpResponse& response = *exchange;
    int status = response.status;
    if ((status == 301 || status == 302 || status == 307) && settings_.followRedirects &&
        !redirected) {
      std::string location = response.header("Location");
      if (location.empty()) return failedWith("http: no Location header in response");
      Result<net::Url> next = net::resolveReference(url, location);
      if (!next) return failedWith(next.error().text);
      if (url.scheme == "https" && next->scheme != "https") {
        return failedWith("redirect would cause protocol downgrade");
      }
      next->rawQuery.clear();
      url = std::move(*next);
      redirected = true;
      continue;
    }
    if (status >= 200 && status <= 399) return std::move(response);
    ApiError apiError = makeApiError(operation.method, shownUrl(operation, url), response);
    return std::unexpected(SendFailure{Error{apiErrorText(apiError)}, std::move(response)});
  }
}

}  // namespace envhatch::vault
