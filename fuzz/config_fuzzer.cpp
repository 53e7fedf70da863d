// Feeds arbitrary bytes to the reader of the project file's contents.

#include <cstddef>
#include <cstdint>

#include "fuzz_check.h"
#include "loading/config.h"
#include "support/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace envhatch;
  const std::string_view document = fuzz::asText(data, size);
  Result<Config> config = parseConfig(document);
  if (config) {
    // Only valid JSON can give a configuration.
    fuzz::check(json::parse(document).has_value(), "parseConfig accepted invalid JSON");
  } else {
    fuzz::check(!config.error().text.empty(), "parseConfig failed without a text");
  }
  return 0;
}
