#include "net/rate_limit.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace envhatch::net {

namespace {
using std::chrono::nanoseconds;
}  // namespace

RateLimiter::RateLimiter(RateLimit limit, Clock::time_point start)
    : limit_(limit), tokens_(static_cast<double>(limit.burst)), last_(start) {}

std::optional<nanoseconds> RateLimiter::reserve(Clock::time_point now,
                                                std::optional<nanoseconds> budget) {
  if (limit_.burst < 1) return std::nullopt;
  if (now > last_) {
    double elapsed = std::chrono::duration<double>(now - last_).count();
    if (limit_.rate > 0) {
      tokens_ = std::min(static_cast<double>(limit_.burst), tokens_ + elapsed * limit_.rate);
    }
    last_ = now;
  }
  if (tokens_ >= 1) {
    tokens_ -= 1;
    return nanoseconds::zero();
  }
  if (limit_.rate <= 0) return std::nullopt;  // never refilled
  double seconds = (1 - tokens_) / limit_.rate;
  if (seconds * 1e9 >= static_cast<double>(std::numeric_limits<nanoseconds::rep>::max())) {
    return std::nullopt;
  }
  auto wait = nanoseconds(static_cast<nanoseconds::rep>(std::ceil(seconds * 1e9)));
  if (budget && wait > *budget) return std::nullopt;
  tokens_ -= 1;
  return wait;
}

}  // namespace envhatch::net
