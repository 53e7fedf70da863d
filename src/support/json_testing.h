#pragma once

// The two ways the JSON reader reads a document, for the tests and the fuzz target that read
// every document both ways and compare.

#include <cstddef>
#include <string_view>

#include "support/error.h"
#include "support/json.h"

namespace envhatch::json {

// How a document is read. Small documents (up to kInPlaceLimit bytes) are copied once and
// their strings decoded in place in the copy; larger ones are read where they are, each
// string copied out as it is decoded, so that no second copy of a large answer exists, and so
// is any document with a control character inside a string. Both ways give the same values
// and errors; tests and the fuzz target read documents both ways and compare.
enum class Way { Chosen, InPlace, Copying };
inline constexpr size_t kInPlaceLimit = 256 * 1024;
Result<Value> parse(std::string_view document, Way way);
Result<Value> parseFirst(std::string_view document, Way way);

}  // namespace envhatch::json
