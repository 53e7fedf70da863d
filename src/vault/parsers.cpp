/*
 * Turns the text of environment settings into a boolean, a count, a duration or a rate limit, or
 * into an error. readClientSettings calls the four public parsers through its table, where only
 * parseUint32's error text is passed on unchanged; for the other three a text naming the variable
 * takes its place. parseDurationSecond picks the form by the last character: plain seconds and
 * days go through scaled, which clamps, while unit texts go to parseDurationText, which fails when
 * out of range. No function keeps state between calls.
 */
#include "vault/parsers.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "support/text.h"

namespace envhatch::vault {

namespace {

using std::chrono::nanoseconds;

constexpr std::int64_t kMaxNanoseconds = std::numeric_limits<std::int64_t>::max();

// count × unit, clamped to the range of nanoseconds.
nanoseconds scaled(std::int64_t count, std::int64_t unit) {
  // Comparing with the quotient first keeps the product from overflowing. For a unit of one day
  // the bound is 106751, so 200000 days become the largest value. The lower clamp is the negated
  // maximum, not the smallest int64.
  if (count > kMaxNanoseconds / unit) return nanoseconds(kMaxNanoseconds);
  if (count < -(kMaxNanoseconds / unit)) return nanoseconds(-kMaxNanoseconds);
  return nanoseconds(count * unit);
}

Result<nanoseconds> invalidDuration(std::string_view original) {
  return fail("time: invalid duration " + text::quote(original));
}

// Zero means an unknown unit; the caller must test for it before dividing by the result.
std::int64_t unitNanoseconds(std::string_view unit) {
  if (unit == "ns") return 1;
  // The micro sign (U+00B5) and the Greek mu (U+03BC) look alike but differ in UTF-8, so both are
  // listed.
  if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") return 1'000;
  if (unit == "ms") return 1'000'000;
  if (unit == "s") return 1'000'000'000;
  if (unit == "m") return 60'000'000'000;
  if (unit == "h") return 3'600'000'000'000;
  return 0;
}

// A sequence of decimal numbers, each with an optional fraction and a unit: "1h30m",
// "1.5h", "-2m"; "0" alone needs no unit.
Result<nanoseconds> parseDurationText(std::string_view original) {
  std::string_view s = original;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return nanoseconds(0);
  if (s.empty()) return invalidDuration(original);
  // The magnitude is summed unsigned up to 2^63, one past the largest int64, because a negative
  // duration may reach it.
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  std::uint64_t total = 0;
  while (!s.empty()) {
    // Each round reads one number and its unit. A second sign, as in "--1s", or a unit without a
    // number stops here.
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalidDuration(original);
    std::uint64_t whole = 0;
    size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      // Tested before the multiplication, so that the next digit cannot wrap 64 bits; the test
      // after it catches the few values just above the limit.
      if (whole > (kLimit - 1) / 10) return invalidDuration(original);
      whole = whole * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (whole > kLimit) return invalidDuration(original);
    }
    bool digitsBefore = i > 0;
    s.remove_prefix(i);
    std::uint64_t fraction = 0;
    double scale = 1;
    bool digitsAfter = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; ++j) {
        // Surplus digits are still stepped over, so that j covers them; left in the text, they
        // would stand where the unit is expected.
        if (overflow) continue;
        if (fraction > (kLimit - 1) / 10) {
          overflow = true;  // further digits cannot change the result
          continue;
        }
        fraction = fraction * 10 + static_cast<std::uint64_t>(s[j] - '0');
        scale *= 10;
      }
      digitsAfter = j > 0;
      s.remove_prefix(j);
    }
    if (!digitsBefore && !digitsAfter) return invalidDuration(original);
    size_t unitLength = 0;
    // The unit runs to the next digit or dot, so "1ss" has the unit "ss" and "1 s" the unit " s",
    // both unknown. In "1.2.3s" the second dot leaves it empty.
    while (unitLength < s.size() && s[unitLength] != '.' &&
           !(s[unitLength] >= '0' && s[unitLength] <= '9')) {
      ++unitLength;
    }
    if (unitLength == 0) return fail("time: missing unit in duration " + text::quote(original));
    std::string_view unitText = s.substr(0, unitLength);
    s.remove_prefix(unitLength);
    std::int64_t unit = unitNanoseconds(unitText);
    if (unit == 0) {
      return fail("time: unknown unit " + text::quote(unitText) + " in duration " +
                  text::quote(original));
    }
    auto unitSize = static_cast<std::uint64_t>(unit);
    if (whole > kLimit / unitSize) return invalidDuration(original);
    whole *= unitSize;
    if (fraction > 0) {
      // For "1.5h", whole is 3.6e12, fraction 5 and scale 10: 5 × (3.6e12 / 10) adds 1.8e12, which
      // makes 90 minutes.
      whole += static_cast<std::uint64_t>(static_cast<double>(fraction) *
                                          (static_cast<double>(unitSize) / scale));
      if (whole > kLimit) return invalidDuration(original);
    }
    total += whole;
    if (total > kLimit) return invalidDuration(original);
  }
  // A total of 2^63 negates to itself in unsigned arithmetic and casts to the smallest int64.
  // Without the minus sign it has no int64 value and fails below.
  if (negative) return nanoseconds(static_cast<std::int64_t>(0 - total));
  if (total > kLimit - 1) return invalidDuration(original);
  return nanoseconds(static_cast<std::int64_t>(total));
}

// A finite decimal floating-point number: an optional sign, digits with an optional fraction,
// and an optional exponent ("2.5", ".5", "1e3").
std::optional<double> parseDecimal(std::string_view value) {
  // The form is checked by hand first, since from_chars would also accept "inf" and "nan" and
  // would stop quietly before trailing text.
  size_t i = 0;
  if (i < value.size() && (value[i] == '+' || value[i] == '-')) ++i;
  size_t digits = 0;
  while (i < value.size() && value[i] >= '0' && value[i] <= '9') ++i, ++digits;
  if (i < value.size() && value[i] == '.') {
    ++i;
    while (i < value.size() && value[i] >= '0' && value[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < value.size() && (value[i] == 'e' || value[i] == 'E')) {
    ++i;
    if (i < value.size() && (value[i] == '+' || value[i] == '-')) ++i;
    size_t exponent = 0;
    while (i < value.size() && value[i] >= '0' && value[i] <= '9') ++i, ++exponent;
    if (exponent == 0) return std::nullopt;
  }
  if (i != value.size()) return std::nullopt;
  // from_chars takes a leading minus but no plus.
  std::string_view number = value.starts_with('+') ? value.substr(1) : value;
  double parsed = 0;
  auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), parsed);
  // "1e400" has a valid form and fails only here, as out of range.
  if (error != std::errc() || end != number.data() + number.size() || !std::isfinite(parsed)) {
    return std::nullopt;
  }
  return parsed;
}

}  // namespace


Result<bool> parseBool(std::string_view value) {
  if (std::optional<bool> parsed = text::parseBoolWord(value)) return *parsed;
  return fail("strconv.ParseBool: parsing " + text::quote(value) + ": invalid syntax");
}

Result<std::uint32_t> parseUint32(std::string_view value) {
  auto failure = [&](std::string_view what) {
    return fail("strconv.ParseUint: parsing " + text::quote(value) + ": " + std::string(what));
  };
  if (value.empty()) return failure("invalid syntax");
  std::uint64_t number = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return failure("invalid syntax");
    number = number * 10 + static_cast<std::uint64_t>(c - '0');
    // Testing after each digit keeps the number far below the 64-bit limit however long the text
    // is. It also means that "4294967296x" is reported as out of range, not as bad syntax.
    if (number > std::numeric_limits<std::uint32_t>::max()) return failure("value out of range");
  }
  return static_cast<std::uint32_t>(number);
}

Result<nanoseconds> parseDurationSecond(std::string_view value) {
  if (value.empty()) return nanoseconds(0);
  if (value.ends_with('d')) {
    std::optional<std::int64_t> days = text::parseInt64(value.substr(0, value.size() - 1));
    if (!days) {
      return fail("strconv.ParseInt: parsing " + text::quote(value.substr(0, value.size() - 1)) +
                  ": invalid syntax");
    }
    return scaled(*days, 86'400'000'000'000);
  }
  // Every unit that unitNanoseconds knows ends in one of these letters. Other endings are read as
  // whole seconds, so "1.5" and "1h30" fail as integers.
  if (value.ends_with('s') || value.ends_with('m') || value.ends_with('h')) {
    return parseDurationText(value);
  }
  std::optional<std::int64_t> seconds = text::parseInt64(value);
  if (!seconds) {
    return fail("strconv.ParseInt: parsing " + text::quote(value) + ": invalid syntax");
  }
  return scaled(*seconds, 1'000'000'000);
}

Result<net::RateLimit> parseRateLimit(std::string_view value) {
  net::RateLimit limit;
  if (size_t colon = value.find(':'); colon != std::string_view::npos) {
    std::optional<double> rate = parseDecimal(value.substr(0, colon));
    // The split is at the first colon, so "5:2:3" leaves "2:3" as the burst and fails.
    std::optional<std::int64_t> burst = text::parseInt64(value.substr(colon + 1));
    if (!rate || !burst) return fail("malformed rate limit");
    limit.rate = *rate;
    limit.burst = *burst;
    return limit;
  }
  std::optional<double> rate = parseDecimal(value);
  if (!rate) return fail("malformed rate limit");
  limit.rate = *rate;
  // The whole part, kept within range for very large rates.
  double whole = std::trunc(*rate);
  // Just below 2^63 (about 9.22e18): converting a double outside the integer's range is undefined
  // behavior, so the clamp must come before the cast.
  constexpr double kMax = 9.2e18;
  limit.burst = static_cast<long long>(std::clamp(whole, -kMax, kMax));
  return limit;
}

}  // namespace envhatch::vault
