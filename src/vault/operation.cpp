#include "vault/operation.h"

#include <algorithm>
#include <deque>
#include <utility>
#include <vector>

#include "support/text.h"
#include "vault/answer.h"
#include "vault/operation_testing.h"

namespace envhatch::vault {

namespace {

using std::chrono::nanoseconds;
using Clock = std::chrono::steady_clock;
using net::HttpRequest;
using net::HttpResponse;
using net::TransportFailure;
using net::Url;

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

Clock::time_point later(Clock::time_point when, nanoseconds by) {
  return by < Clock::time_point::max() - when ? when + by : Clock::time_point::max();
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

const HttpResponse* answerOf(const Outcome& outcome) {
  if (outcome) return &*outcome;
  return outcome.error().response ? &*outcome.error().response : nullptr;
}

Sender::Sender(SendSettings settings, ClientHooks hooks, net::Transfers& transfers,
               std::optional<net::RateLimit> rateLimit)
    : settings_(std::move(settings)), hooks_(std::move(hooks)), transfers_(transfers) {
  if (rateLimit) limiter_.emplace(*rateLimit, hooks_.now());
}

// One run of sendMany: the operations made and not yet handed on, each on its way through
// attempts, retries and a redirect, in one loop over the transfers.
class Sender::Batch {
 public:
  Batch(Sender& sender, std::vector<Operation> operations, const TakeOutcome& take)
      : sender_(sender), settings_(sender.settings_), hooks_(sender.hooks_),
        operations_(std::move(operations)), count_(operations_.size()), take_(take) {}

  void run();

 private:
  // One operation on its way.
  struct Read {
    std::size_t index = 0;
    Operation operation;
    std::optional<Clock::time_point> deadline;
    Url url;  // where the next attempt goes: the operation's, or a redirect's
    bool redirected = false;
    std::uint32_t attempt = 0;
    Clock::time_point due;  // when the next attempt may go: after a retry's or the rate's wait
    // The next attempt is the operation's first, or one sent again after it outgrew its share
    // of the answer budget: it waits for its turn in the window and the budget.
    bool waitsItsTurn = true;
    std::optional<Clock::time_point> heldBack;  // since when it waits for its turn
    std::optional<net::TransferId> transfer;    // the attempt under way
    std::optional<std::size_t> expected;        // the answer's size, as an attempt showed it
    bool freshConnection = false;  // the next attempt goes over a new connection
    std::optional<Outcome> outcome;             // once over
  };
  enum class Pace { Unknown, OneAtATime, Together };

  bool makeMore();
  bool launchDue();
  void launch(Read& read, Clock::time_point now);
  void answered(Read& read, net::Exchange exchange);
  bool redirect(Read& read, const HttpResponse& response);
  void fail(Read& read, std::string text) {
    read.outcome = failedWith(std::move(text));
    changed();
  }
  bool handOn();
  bool paceFromConnection();
  void await();
  const net::BudgetShare& share();
  // The reads or their transfers changed: the budget is shared anew when next asked.
  void changed() { share_.reset(); }
  void decidePace(bool multiplexed, bool nearby);
  std::size_t underWay() const;

  Sender& sender_;
  const SendSettings& settings_;
  const ClientHooks& hooks_;
  std::vector<Operation> operations_;  // each moves into its read when its turn comes
  std::size_t count_;
  const TakeOutcome& take_;
  std::deque<Read> reads_;  // made and not yet handed on, in order
  std::size_t made_ = 0;
  Pace pace_ = Pace::Unknown;
  std::size_t window_ = net::kConcurrentTransfers;
  bool unwanted_ = false;  // an outcome was not wanted: the rest are dropped
  std::optional<net::BudgetShare> share_;  // the budget's share of the reads as they are now
};

void Sender::Batch::run() {
  for (;;) {
    bool moved = makeMore();
    moved = launchDue() || moved;
    moved = handOn() || moved;
    if (unwanted_) break;
    if (reads_.empty() && made_ == count_) return;
    if (!moved) await();
  }
  // What is still under way once the answers are no longer wanted is dropped.
  for (const Read& read : reads_) {
    if (read.transfer) sender_.transfers_.cancel(*read.transfer);
  }
}

std::size_t Sender::Batch::underWay() const {
  return static_cast<std::size_t>(
      std::ranges::count_if(reads_, [](const Read& read) { return read.transfer.has_value(); }));
}

// Takes up the next operations while their turn has come: the first at once; after it one at
// a time, each once the one before was handed on, or side by side while the window and the
// budget let one more go.
bool Sender::Batch::makeMore() {
  bool moved = false;
  while (made_ < count_) {
    if (made_ > 0 && pace_ == Pace::Unknown) break;
    if (pace_ == Pace::OneAtATime && !reads_.empty()) break;
    if (pace_ == Pace::Together && (underWay() >= window_ || !share().roomForMore)) break;
    Read& read = reads_.emplace_back();
    changed();
    read.index = made_;
    read.operation = std::move(operations_[made_++]);
    moved = true;
    Clock::time_point now = hooks_.now();
    read.deadline = operationDeadline(read.operation.start.value_or(now), settings_);
    read.url = read.operation.url;
    read.due = now;
    if (read.operation.failure) {
      fail(read, *read.operation.failure);
      continue;
    }
    if (sender_.limiter_) {
      std::optional<nanoseconds> budget;
      if (read.deadline) budget = *read.deadline - now;
      // A wait that cannot be granted is skipped: the request goes out at once.
      if (std::optional<nanoseconds> wait = sender_.limiter_->reserve(now, budget)) {
        read.due = later(now, std::max(*wait, nanoseconds::zero()));
      }
    }
  }
  return moved;
}

// Sends the attempts that are due: retries and redirects at once, the others while the window
// and the budget let them go.
bool Sender::Batch::launchDue() {
  bool moved = false;
  Clock::time_point now = hooks_.now();
  for (std::size_t position = 0; position < reads_.size(); ++position) {
    Read& read = reads_[position];
    if (read.outcome || read.transfer || now < read.due) continue;
    if (read.waitsItsTurn && pace_ == Pace::Together && position > 0) {
      if (underWay() >= window_ || !share().mayStart[position]) {
        if (!read.heldBack) read.heldBack = now;
        continue;
      }
    }
    launch(read, now);
    moved = true;
  }
  return moved;
}

void Sender::Batch::launch(Read& read, Clock::time_point now) {
  changed();
  if (read.heldBack) {
    // The time it waited for the answers before it does not count against its limit.
    if (read.deadline) read.deadline = later(*read.deadline, now - *read.heldBack);
    read.heldBack.reset();
  }
  read.waitsItsTurn = false;
  if (read.deadline && now >= *read.deadline) return fail(read, kDeadlineExceeded);
  if (!text::isPrintable(read.operation.token)) {
    return fail(read, "configured Vault token contains non-printable characters and cannot be used");
  }
  std::expected<HttpRequest, TransportFailure> request =
      buildRequest(read.operation, read.url, settings_);
  if (std::optional<TransportFailure> refused = unsendable(read.url); refused || !request) {
    return answered(read, std::unexpected(refused ? *refused : request.error()));
  }
  // Only an answer that another attempt follows is cut short; the last one is read whole.
  request->retried = read.attempt < settings_.maxRetries ? retriesStatus : nullptr;
  request->freshConnection = read.freshConnection;
  read.transfer = sender_.transfers_.start(std::move(*request));
}

// Takes the answer of the read's attempt: the read is over, or its next attempt is due later.
void Sender::Batch::answered(Read& read, net::Exchange exchange) {
  read.transfer.reset();
  changed();
  Clock::time_point now = hooks_.now();
  if (!exchange && exchange.error().kind == TransportFailure::Kind::OverAllowance) {
    // Sent again once the answers before it have made room for what it showed it needs.
    read.expected = std::max(read.expected.value_or(0), exchange.error().wanted);
    read.waitsItsTurn = true;
    read.heldBack = now;
    return;
  }
  if (read.index == 0 && exchange) {
    bool nearby = exchange->wait && *exchange->wait < kNearbyWait;
    if (pace_ == Pace::Unknown) {
      decidePace(exchange->multiplexed, nearby);
    } else if (!nearby) {
      // A quick handshake, but the answer took a round trip: a server further away.
      window_ = net::kConcurrentTransfers;
    }
  }
  if (read.deadline && now >= *read.deadline) return fail(read, kDeadlineExceeded);
  bool retry = exchange ? retriesStatus(exchange->status) : retriesFailure(exchange.error());
  if (retry && read.attempt < settings_.maxRetries) {
    nanoseconds wait =
        retryWait(read.attempt++, settings_.minWait, settings_.maxWait, hooks_.random());
    // An attempt that got no answer is retried over a new connection: the one before may be
    // what failed it, and libcurl 7.88 can miss the reset of a stream that it starts beside a
    // stalled one on an HTTP/2 connection, which then waits out the time limit. A connection
    // that answered is used again.
    read.freshConnection = !exchange;
    // A wait that outlasts the limit ends at it, and the read with it.
    read.due = read.deadline ? std::min(later(now, wait), *read.deadline) : later(now, wait);
    return;
  }
  if (!exchange) {
    // The HTTP layer's cause may quote the host and port, pieces of a would-be password.
    std::string cause = exchange.error().cause;
    const Operation& operation = read.operation;
    if (operation.lookalike) cause = net::hideLookalikePassword(cause, *operation.lookalike);
    std::string message = methodWord(operation.method) + " " +
                          text::quote(shownUrl(operation, read.url)) + ": " + cause;
    if (exchange.error().kind == TransportFailure::Kind::PlainHttpToTls) message += kTlsHint;
    return fail(read, std::move(message));
  }
  if (redirect(read, *exchange)) return;
  if (exchange->status >= 200 && exchange->status <= 399) {
    read.outcome = std::move(*exchange);
    return;
  }
  ApiError apiError =
      makeApiError(read.operation.method, shownUrl(read.operation, read.url), *exchange);
  read.outcome =
      std::unexpected(SendFailure{Error{apiErrorText(apiError)}, std::move(*exchange)});
}

// Follows the first redirect of a read: its next attempt goes at once to the new place, with
// retries of its own. False when the answer is not one to follow.
bool Sender::Batch::redirect(Read& read, const HttpResponse& response) {
  int status = response.status;
  if ((status != 301 && status != 302 && status != 307) || !settings_.followRedirects ||
      read.redirected) {
    return false;
  }
  std::string location = response.header("Location");
  if (location.empty()) {
    fail(read, "http: no Location header in response");
    return true;
  }
  Result<Url> next = net::resolveReference(read.url, location);
  if (!next) {
    fail(read, next.error().text);
    return true;
  }
  if (read.url.scheme == "https" && next->scheme != "https") {
    fail(read, "redirect would cause protocol downgrade");
    return true;
  }
  next->rawQuery.clear();
  read.url = std::move(*next);
  read.redirected = true;
  read.attempt = 0;
  read.due = hooks_.now();
  return true;
}

// Hands on the outcomes that are over, in order, until one is not wanted; true when it handed
// on any.
bool Sender::Batch::handOn() {
  bool moved = false;
  while (!unwanted_ && !reads_.empty() && reads_.front().outcome) {
    Read read = std::move(reads_.front());
    reads_.pop_front();
    changed();
    // The first operation over without showing its connection: the rest go one at a time.
    if (pace_ == Pace::Unknown) decidePace(false, false);
    unwanted_ = !take_(read.index, std::move(*read.outcome));
    moved = true;
  }
  return moved;
}

void Sender::Batch::decidePace(bool multiplexed, bool nearby) {
  // The pace of a rate limit is kept by sending one at a time.
  bool together = multiplexed && !sender_.limiter_ && count_ >= 2;
  pace_ = together ? Pace::Together : Pace::OneAtATime;
  window_ = nearby ? kNearbyWindow : net::kConcurrentTransfers;
}

// The answer budget's share for each read made, in order: made once for each state of the
// reads, however often makeMore, launchDue and await ask for it in between.
const net::BudgetShare& Sender::Batch::share() {
  if (share_) return *share_;
  std::vector<net::HeldAnswer> answers;
  answers.reserve(reads_.size());
  for (const Read& read : reads_) {
    net::HeldAnswer& answer = answers.emplace_back();
    answer.expected = read.expected;
    if (read.outcome) {
      answer.state = net::HeldAnswer::State::Over;
      if (const HttpResponse* response = answerOf(*read.outcome)) answer.held = response->body.size();
    } else if (read.transfer) {
      answer.state = net::HeldAnswer::State::UnderWay;
      net::TransferProgress progress = sender_.transfers_.progress(*read.transfer);
      answer.held = progress.received;
      if (progress.announced) answer.expected = std::max(*progress.announced, read.expected.value_or(0));
    }
  }
  share_ = net::shareBudget(answers, settings_.answerBudget);
  return *share_;
}

// Lets the transfers work until one is over, the next attempt or limit is due, or the first
// read's connection shows how the others may go.
void Sender::Batch::await() {
  if (paceFromConnection()) return;
  Clock::time_point now = hooks_.now();
  Clock::time_point until = Clock::time_point::max();
  for (const Read& read : reads_) {
    if (read.outcome) continue;
    if (read.transfer) {
      if (read.deadline) until = std::min(until, *read.deadline);
    } else if (!read.waitsItsTurn || pace_ != Pace::Together || read.due > now) {
      until = std::min(until, read.due);
    }
  }
  // With nothing due, transfers under way are waited for as long as they take (the HTTP layer
  // wakes on its own to look at its handshakes).
  nanoseconds wait = until == Clock::time_point::max() ? nanoseconds(std::chrono::hours(24))
                                                        : std::max(until - now, nanoseconds::zero());
  if (underWay() == 0) {
    if (wait > nanoseconds::zero()) hooks_.sleep(wait);
    return;
  }
  if (pace_ == Pace::Together) {
    const net::BudgetShare& shared = share();
    for (std::size_t position = 0; position < reads_.size(); ++position) {
      if (reads_[position].transfer) {
        sender_.transfers_.allow(*reads_[position].transfer, shared.allowance[position]);
      }
    }
  }
  // What the transfers hold changes as they work.
  std::vector<net::Finished> finished = sender_.transfers_.work(wait);
  changed();
  for (net::Finished& over : finished) {
    auto read = std::ranges::find(reads_, std::optional(over.id), &Read::transfer);
    if (read != reads_.end()) answered(*read, std::move(over.exchange));
  }
  now = hooks_.now();
  for (Read& read : reads_) {
    if (read.transfer && read.deadline && now >= *read.deadline) {
      sender_.transfers_.cancel(*read.transfer);
      read.transfer.reset();
      fail(read, kDeadlineExceeded);
    }
  }
}

// Decides how the reads after the first go once the first one's connection shows it; true
// when it did.
bool Sender::Batch::paceFromConnection() {
  if (pace_ != Pace::Unknown || reads_.empty() || !reads_.front().transfer) return false;
  net::TransferProgress first = sender_.transfers_.progress(*reads_.front().transfer);
  if (!first.connection) return false;
  const net::Connection& connection = *first.connection;
  decidePace(connection.multiplexed,
             connection.handshake && *connection.handshake < kNearbyHandshake);
  return true;
}

Outcome Sender::send(const Operation& operation) {
  std::optional<Outcome> outcome;
  sendMany({operation}, [&](std::size_t, Outcome over) {
    outcome = std::move(over);
    return true;
  });
  return std::move(*outcome);
}

void Sender::sendMany(std::vector<Operation> operations, const TakeOutcome& take) {
  Batch(*this, std::move(operations), take).run();
}

}  // namespace envhatch::vault
