// Reads arbitrary bytes as the DNS answer to an SRV query.

#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz_check.h"
#include "platform/dns_posix.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace envhatch;
  Result<std::vector<platform::SrvRecord>> records =
      platform::readSrvAnswer(std::span<const unsigned char>(data, size));
  if (!records) {
    fuzz::check(records.error().text == "malformed DNS answer", "an unexpected error text");
    return 0;
  }
  // Each record takes at least 18 bytes past the 12 of the header: its name (a root label
  // or a pointer), type, class, TTL and length, and data of 6 numbers' bytes and a name.
  fuzz::check(records->size() <= size / 18, "more records than the message has room for");
  for (const platform::SrvRecord& record : *records) {
    // A name in text form: at most 255 bytes of wire form, each written as at most 4 bytes.
    fuzz::check(record.target.size() <= 4 * 255, "a target longer than any DNS name");
  }
  return 0;
}
