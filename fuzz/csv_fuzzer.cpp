// Feeds arbitrary bytes to the CSV record reader and checks that a record it reads is written
// as text that reads back to the same entries.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cli/csv.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace envhatch;
  Result<std::vector<std::string>> record = cli::readCsvRecord(fuzz::asText(data, size));
  if (!record) {
    fuzz::check(!record.error().text.empty(), "readCsvRecord failed without a text");
    return 0;
  }
  fuzz::check(!record->empty(), "readCsvRecord gave a record without entries");
  // A single empty entry is written as nothing at all, which reads as "EOF".
  if (record->size() == 1 && record->front().empty()) return 0;
  const std::string written = cli::writeCsvRecord(*record);
  Result<std::vector<std::string>> again = cli::readCsvRecord(written);
  fuzz::check(again.has_value(), "writeCsvRecord gave a record that does not read back");
  // The reader takes "\r\n" for a line break, also inside quotes, so an entry read from
  // "\r\r\n" holds a "\r\n" that comes back as "\n".
  std::vector<std::string> expected = *record;
  for (std::string& entry : expected) {
    for (size_t at = 0; (at = entry.find("\r\n", at)) != std::string::npos;) entry.erase(at, 1);
  }
  fuzz::check(*again == expected, "writeCsvRecord gave a record that reads back differently");
  return 0;
}
