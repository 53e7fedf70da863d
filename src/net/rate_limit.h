#pragma once

#include <chrono>
#include <optional>

namespace envhatch::net {

struct RateLimit {
  double rate = 0;      // requests per second
  long long burst = 0;  // requests that may go out at once
};

// A token bucket that starts full, is refilled at the rate and holds at most the burst.
class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  RateLimiter(RateLimit limit, Clock::time_point start);

  // Takes one request's token and tells how long to wait before sending. nullopt when the
  // wait cannot be granted: a burst below one, a bucket that never refills, or a wait longer
  // than `budget` (the time left, when there is a limit). Then nothing is taken.
  std::optional<std::chrono::nanoseconds> reserve(Clock::time_point now,
                                                  std::optional<std::chrono::nanoseconds> budget);

 private:
  RateLimit limit_;
  double tokens_;
  Clock::time_point last_;
};

}  // namespace envhatch::net
