#pragma once

// For tests: a transport that records every request and answers from a queue, and the
// headers of a recorded request.

#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "vault/http.h"
#include "vault/retry.h"

namespace envhatch::vault::testing {

struct FakeTransport {
  std::vector<HttpRequest> requests;
  std::deque<Exchange> answers;
  HttpResponse whenDone{200, {}, ""};  // the answer once the queue has run out
  std::function<void()> onRequest;     // runs for every request (a test's clock moves here)

  Transport transport() {
    return [this](const HttpRequest& request) -> Exchange {
      requests.push_back(request);
      if (onRequest) onRequest();
      if (answers.empty()) return whenDone;
      Exchange next = answers.front();
      answers.pop_front();
      return next;
    };
  }
};

// The value of the request's header `name`; "<none>" when it has none.
inline std::string headerOf(const HttpRequest& request, std::string_view name) {
  for (const Header& header : request.headers) {
    if (header.name == name) return header.value;
  }
  return "<none>";
}

}  // namespace envhatch::vault::testing
