#pragma once

// For tests: a transport that records every request and answers from a queue, and the
// headers of a recorded request.

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http.h"
#include "vault/operation.h"

namespace envhatch::vault::testing {

struct FakeTransport {
  std::vector<net::HttpRequest> requests;
  std::deque<net::Exchange> answers;
  net::HttpResponse whenDone{200, {}, ""};  // the answer once the queue has run out
  std::function<void()> onRequest;     // runs for every request (a test's clock moves here)

  Transport transport() {
    return [this](const net::HttpRequest& request) -> net::Exchange {
      requests.push_back(request);
      if (onRequest) onRequest();
      if (answers.empty()) return whenDone;
      net::Exchange next = answers.front();
      answers.pop_front();
      return next;
    };
  }

  // Requests sent together are recorded and answered in order like the others: up to `window`
  // of them go out before the first answer is taken, the next one as each answer is taken.
  // `together` holds how many each such call was to send, `windows` how many it allowed under
  // way at once. With `waitClock`, an answer's wait runs on it from when its request went out.
  std::vector<size_t> together;
  std::vector<size_t> windows;
  size_t window = static_cast<size_t>(-1);
  const std::chrono::steady_clock::time_point* waitClock = nullptr;
  TogetherTransport togetherTransport() {
    return [this](size_t count, size_t allowed, const net::MakeRequest& make, const net::TakeAnswer& take) {
      together.push_back(count);
      windows.push_back(allowed);
      const size_t limit = std::min(window, allowed);
      Transport one = transport();
      auto now = [&] {
        return waitClock != nullptr ? *waitClock : std::chrono::steady_clock::time_point{};
      };
      struct UnderWay {
        std::optional<net::Exchange> exchange;
        std::chrono::steady_clock::time_point over;
      };
      std::deque<UnderWay> underWay;
      size_t made = 0;
      for (size_t taken = 0; taken < count; ++taken) {
        for (; made < count && made - taken < limit; ++made) {
          std::optional<net::HttpRequest> request = make(made);
          std::optional<net::Exchange> exchange;
          if (request) exchange = one(*request);
          underWay.push_back(UnderWay{std::move(exchange), now()});
        }
        UnderWay first = std::move(underWay.front());
        underWay.pop_front();
        if (!take(taken, net::TogetherAnswer{std::move(first.exchange), now() - first.over})) return;
      }
    };
  }
};

// The value of the request's header `name`; "<none>" when it has none.
inline std::string headerOf(const net::HttpRequest& request, std::string_view name) {
  for (const net::Header& header : request.headers) {
    if (header.name == name) return header.value;
  }
  return "<none>";
}

}  // namespace envhatch::vault::testing
