#pragma once

// The parsers of the values that the client's settings take from the environment. Each reads
// the whole text: a sign, digits or words followed by anything else fail.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "support/error.h"
#include "net/rate_limit.h"

namespace envhatch::vault {

// The words of text::parseBoolWord. The error text is the caller's to write; this one only
// tells that the value is not a boolean.
Result<bool> parseBool(std::string_view value);

// A decimal integer from 0 to 4294967295. The error names the value and the fault:
// 'strconv.ParseUint: parsing "abc": invalid syntax', or '...: value out of range'.
Result<std::uint32_t> parseUint32(std::string_view value);

// A duration: a decimal integer of seconds, a decimal integer followed by "d" (days), or a
// duration text with the units ns, us, µs, μs, ms, s, m, h ("1m30s", "1.5h"). Values beyond
// the range of the result are clamped to it.
Result<std::chrono::nanoseconds> parseDurationSecond(std::string_view value);

// "rate" or "rate:burst": a finite decimal number of requests per second ("2.5", ".5", "1e3")
// and a decimal integer (text::parseInt64). Without a burst the burst is the rate's whole part.
// The error text is the caller's.
Result<net::RateLimit> parseRateLimit(std::string_view value);

}  // namespace envhatch::vault
