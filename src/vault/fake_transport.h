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

  // Requests sent together are recorded and answered in order like the others; `together`
  // holds how many each such call sent.
  std::vector<size_t> together;
  TogetherTransport togetherTransport() {
    return [this](const std::vector<HttpRequest>& batch) {
      together.push_back(batch.size());
      std::vector<Exchange> answered;
      Transport one = transport();
      for (const HttpRequest& request : batch) answered.push_back(one(request));
      return answered;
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
