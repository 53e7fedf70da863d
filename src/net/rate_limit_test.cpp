#include "net/rate_limit.h"

#include <gtest/gtest.h>

namespace envhatch::net {
namespace {

using namespace std::chrono_literals;

TEST(RateLimiter, StartsFullAndRefillsAtTheRate) {
  RateLimiter::Clock::time_point start{std::chrono::hours(1)};
  RateLimiter limiter(RateLimit{5, 5}, start);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(limiter.reserve(start, std::nullopt), 0ns) << i;
  // The sixth request waits for one token (a fifth of a second); the seventh for two.
  EXPECT_EQ(limiter.reserve(start, std::nullopt), 200ms);
  EXPECT_EQ(limiter.reserve(start, std::nullopt), 400ms);
  // A second later five tokens came in, two of them already promised.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(limiter.reserve(start + 1s, std::nullopt), 0ns) << i;
  EXPECT_EQ(limiter.reserve(start + 1s, std::nullopt), 200ms);
  // Never more than the burst, however long it was idle.
  RateLimiter idle(RateLimit{1, 2}, start);
  int immediate = 0;
  while (idle.reserve(start + 1h, std::nullopt) == 0ns && immediate < 10) ++immediate;
  EXPECT_EQ(immediate, 2);
}

TEST(RateLimiter, HalfARequestPerSecondAllowsOneEveryTwoSeconds) {
  RateLimiter::Clock::time_point now{};
  RateLimiter limiter(RateLimit{0.5, 1}, now);
  EXPECT_EQ(limiter.reserve(now, std::nullopt), 0ns);
  EXPECT_EQ(limiter.reserve(now, std::nullopt), 2s);
  now += 2s;  // the caller waited
  EXPECT_EQ(limiter.reserve(now, std::nullopt), 2s);
}

TEST(RateLimiter, SkipsWaitsThatCannotBeGranted) {
  RateLimiter::Clock::time_point now{};
  EXPECT_EQ(RateLimiter(RateLimit{5, 0}, now).reserve(now, std::nullopt), std::nullopt);
  EXPECT_EQ(RateLimiter(RateLimit{-1, -1}, now).reserve(now, std::nullopt), std::nullopt);

  RateLimiter noRefill(RateLimit{0, 1}, now);
  EXPECT_EQ(noRefill.reserve(now, std::nullopt), 0ns);
  EXPECT_EQ(noRefill.reserve(now + 1h, std::nullopt), std::nullopt);

  // A wait beyond the time left is skipped and takes no token: the next request with enough
  // time waits only for the one token it needs.
  RateLimiter limiter(RateLimit{1, 1}, now);
  EXPECT_EQ(limiter.reserve(now, 10s), 0ns);
  EXPECT_EQ(limiter.reserve(now, 500ms), std::nullopt);
  EXPECT_EQ(limiter.reserve(now, 1s), 1s);
}

}  // namespace
}  // namespace envhatch::net
