/*
 * Checks the four parsers of environment values with tables of texts and expected results, and
 * with lists of texts that must fail. The parsers keep no state, so the cases are independent and
 * their order is free. In the loops, SCOPED_TRACE or the streamed value names the text at fault.
 */
#include "vault/parsers.h"

#include <gtest/gtest.h>

#include <limits>

namespace envhatch::vault {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

TEST(ParseRateLimit, ReadsRateAndBurst) {
  struct Case {
    const char* value;
    double rate;
    long long burst;
  };
  // Without a colon the burst is cut toward zero: 2.9 gives 2 and .5 gives 0. A burst that is
  // written out stays as it is, even 0.
  const Case cases[] = {
      {"5", 5, 5},      {"0.5:1", 0.5, 1}, {"2.9", 2.9, 2}, {"10:0", 10, 0},
      {"1e1:3", 10, 3}, {"+3:+2", 3, 2},   {"-1", -1, -1},  {".5", 0.5, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Result<net::RateLimit> limit = parseRateLimit(c.value);
    // A failed ASSERT leaves the whole test, so the result is not dereferenced without a value and
    // the remaining cases do not run.
    ASSERT_TRUE(limit);
    EXPECT_DOUBLE_EQ(limit->rate, c.rate);
    EXPECT_EQ(limit->burst, c.burst);
  }
  // Either half can spoil the pair: "1e400" exceeds a double, "5:1.5" has a burst that is no
  // integer, and "5 " shows that blanks are not trimmed.
  for (const char* bad : {"abc", "5:", ":5", "5:x", "5:1.5", "5:2:3", "1e400", "nan", "inf", "5 ",
                          "5:99999999999999999999", "0x10", "5:+-1"}) {
    EXPECT_FALSE(parseRateLimit(bad)) << bad;
  }
}

TEST(ParseDurationSecond, ReadsSecondsDaysAndDurationTexts) {
  struct Case {
    const char* value;
    nanoseconds duration;
  };
  // "1h0.5m" has a fraction in a later part: 3600 s + 30 s = 3630 s.
  const Case cases[] = {
      {"30", 30s},       {"2d", 48h},    {"1m30s", 90s},   {"1.5h", 90min},   {"0", 0s},
      {"-1", -1s},       {"-2d", -48h},  {"250ms", 250ms}, {"1us", 1us},      {"1\xC2\xB5s", 1us},
      {"2h45m", 165min}, {".5s", 500ms}, {"+3s", 3s},      {"1h0.5m", 3630s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Result<nanoseconds> duration = parseDurationSecond(c.value);
    ASSERT_TRUE(duration) << duration.error().text;
    EXPECT_EQ(*duration, c.duration);
  }
}

TEST(ParseDurationSecond, RejectsMalformedTexts) {
  // These fail on different paths: "1.5d" and "d" in the day count, "1h30" as plain seconds, "1ss"
  // and "1 s" by their unit.
  for (const char* value : {"abc", "1.5", "1.5d", "1x", "1h30", "s", "1ss", "--1s", "1 s", "d"}) {
    SCOPED_TRACE(value);
    EXPECT_FALSE(parseDurationSecond(value));
  }
}

TEST(ParseDurationSecond, ClampsHugeCountsInsteadOfWrapping) {
  // 200000 days are about 1.7e19 ns, above the int64 maximum of about 9.2e18.
  Result<nanoseconds> days = parseDurationSecond("200000d");
  ASSERT_TRUE(days);
  EXPECT_EQ(days->count(), std::numeric_limits<long long>::max());
  Result<nanoseconds> seconds = parseDurationSecond("99999999999");
  ASSERT_TRUE(seconds);
  EXPECT_GT(*seconds, 0s);
}

TEST(ParseBool, AcceptsTheUsualWords) {
  for (const char* yes : {"1", "t", "T", "TRUE", "true", "True"})
    EXPECT_EQ(parseBool(yes), true) << yes;
  for (const char* no : {"0", "f", "F", "FALSE", "false", "False"})
    EXPECT_EQ(parseBool(no), false) << no;
  // Case matters beyond the listed spellings, and a leading blank is not skipped.
  for (const char* bad : {"yes", "tRUE", "2", " true"}) EXPECT_FALSE(parseBool(bad)) << bad;
}

TEST(ParseUint32, ReportsLikeTheNumberParser) {
  EXPECT_EQ(parseUint32("0"), 0u);
  EXPECT_EQ(parseUint32("4294967295"), 4294967295u);
  struct Case {
    const char* value;
    const char* error;
  };
  // The texts are compared in full because readClientSettings passes them on unchanged. The
  // longest number would not fit 64 bits either, so it checks that the range test comes while the
  // digits are read.
  const Case cases[] = {
      {"abc", "strconv.ParseUint: parsing \"abc\": invalid syntax"},
      {"-1", "strconv.ParseUint: parsing \"-1\": invalid syntax"},
      {"+1", "strconv.ParseUint: parsing \"+1\": invalid syntax"},
      {"4294967296", "strconv.ParseUint: parsing \"4294967296\": value out of range"},
      {"99999999999999999999999",
       "strconv.ParseUint: parsing \"99999999999999999999999\": value out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Result<std::uint32_t> number = parseUint32(c.value);
    ASSERT_FALSE(number);
    EXPECT_EQ(number.error().text, c.error);
  }
}

}  // namespace
}  // namespace envhatch::vault
