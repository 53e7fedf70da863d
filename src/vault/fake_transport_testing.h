#pragma once

// For tests: transfers that record every request and answer from a queue on a clock of their
// own, which moves only while they work or the code under test sleeps; and the headers of a
// recorded request.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http.h"
#include "vault/records.h"

namespace envhatch::vault::testing {

class FakeTransfers : public net::Transfers {
 public:
  using Clock = std::chrono::steady_clock;

  std::vector<net::HttpRequest> requests;
  std::vector<Clock::time_point> sentAt;  // when each request went out
  std::deque<net::Exchange> answers;      // the answers, in the order the requests go out
  net::HttpResponse whenDone{200, {}, ""};  // the answer once the queue has run out
  Clock::time_point clock{std::chrono::hours(1000)};
  std::vector<std::chrono::nanoseconds> sleeps;  // the code under test's sleeps
  // How long request `number` (from 0) takes to be answered; none: no time.
  std::function<std::chrono::nanoseconds(std::size_t number)> takes;
  // What each transfer shows of its connection as soon as it starts; none: only its answer
  // tells.
  std::optional<net::Connection> connection;
  // An answer kept for a URL, and how long it takes.
  struct Scripted {
    net::Exchange exchange;
    std::chrono::nanoseconds takes{0};
  };
  // Answers by URL, each taken by the next request to it; a URL without one left is answered
  // from `answers`.
  std::map<std::string, std::deque<Scripted>> byUrl;
  std::size_t mostUnderWay = 0;  // the most transfers under way at once
  std::size_t cut = 0;           // transfers ended for outgrowing their allowance
  std::size_t delivered = 0;     // body bytes of the answers handed out whole

  // The hooks of a client on this clock; `random` gives the retry jitter.
  ClientHooks hooks(double random = 0.5) {
    return ClientHooks{[this] { return clock; },
                       [this](std::chrono::nanoseconds wait) {
                         sleeps.push_back(wait);
                         clock += wait;
                       },
                       [random] { return random; },
                       {}};
  }

  net::TransferId start(net::HttpRequest request) override {
    std::size_t number = requests.size();
    requests.push_back(std::move(request));
    sentAt.push_back(clock);
    net::Exchange exchange = whenDone;
    Clock::time_point over = clock + (takes ? takes(number) : std::chrono::nanoseconds::zero());
    std::optional<Scripted> script;
    if (auto kept = byUrl.find(requests.back().url); kept != byUrl.end() && !kept->second.empty()) {
      script = std::move(kept->second.front());
      kept->second.pop_front();
      exchange = script->exchange;
      over = clock + script->takes;
    } else if (!answers.empty()) {
      exchange = std::move(answers.front());
      answers.pop_front();
    }
    underWay_.push_back(UnderWay{++last_, over, std::move(exchange), requests.back().url,
                                 std::move(script)});
    mostUnderWay = std::max(mostUnderWay, underWay_.size());
    return last_;
  }

  // An answer whose announced length passes its allowance ends at once, as its first bytes
  // arrive.
  void allow(net::TransferId id, std::size_t bytes) override {
    UnderWay* transfer = find(id);
    if (transfer == nullptr) return;
    transfer->allowance = bytes;
    if (transfer->exchange && transfer->exchange->body.size() > bytes) {
      transfer->over = std::min(transfer->over, clock);
    }
  }

  void cancel(net::TransferId id) override {
    std::erase_if(underWay_, [&](const UnderWay& transfer) { return transfer.id == id; });
  }

  // Bodies arrive whole when the answer is over; a success announces its length at once.
  net::TransferProgress progress(net::TransferId id) const override {
    net::TransferProgress progress;
    for (const UnderWay& transfer : underWay_) {
      if (transfer.id != id) continue;
      if (transfer.exchange) progress.announced = transfer.exchange->body.size();
      progress.connection = connection;
    }
    return progress;
  }

  std::vector<net::Finished> work(std::chrono::nanoseconds wait) override {
    Clock::time_point until = clock + wait;
    Clock::time_point first = Clock::time_point::max();
    for (const UnderWay& transfer : underWay_) first = std::min(first, transfer.over);
    if (first > until) {
      clock = until;
      return {};
    }
    clock = std::max(clock, first);
    std::vector<net::Finished> finished;
    std::erase_if(underWay_, [&](UnderWay& transfer) {
      if (transfer.over > clock) return false;
      if (transfer.exchange && transfer.exchange->body.size() > transfer.allowance) {
        ++cut;
        // The answer stays for the URL's next request.
        if (transfer.script) byUrl[transfer.url].push_front(std::move(*transfer.script));
        transfer.exchange = std::unexpected(
            net::TransportFailure{"answer larger than its allowance",
                                  net::TransportFailure::Kind::OverAllowance,
                                  transfer.exchange->body.size()});
      } else if (transfer.exchange) {
        delivered += transfer.exchange->body.size();
      }
      finished.push_back(net::Finished{transfer.id, std::move(transfer.exchange)});
      return true;
    });
    return finished;
  }

 private:
  struct UnderWay {
    net::TransferId id;
    Clock::time_point over;
    net::Exchange exchange;
    std::string url;
    std::optional<Scripted> script;  // where the answer came from, when kept for the URL
    std::size_t allowance = std::numeric_limits<std::size_t>::max();
  };
  UnderWay* find(net::TransferId id) {
    auto at = std::ranges::find(underWay_, id, &UnderWay::id);
    return at == underWay_.end() ? nullptr : &*at;
  }
  std::vector<UnderWay> underWay_;
  net::TransferId last_ = 0;
};

// The value of the request's header `name`; "<none>" when it has none.
inline std::string headerOf(const net::HttpRequest& request, std::string_view name) {
  for (const net::Header& header : request.headers) {
    if (header.name == name) return header.value;
  }
  return "<none>";
}

}  // namespace envhatch::vault::testing
