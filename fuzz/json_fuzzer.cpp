// Feeds arbitrary bytes to the JSON reader and checks that whatever it accepts is written as
// JSON that reads back to the same text, and that both ways of reading a document (strings
// decoded in place in a copy, or copied out one by one) give the same values and errors.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "support/json.h"
#include "support/json_testing.h"

namespace envhatch::fuzz {
namespace {

void checkWritten(const json::Value& value) {
  const std::string text = json::write(value);
  Result<json::Value> again = json::parse(text);
  check(again.has_value(), "json::write gave text that json::parse refuses");
  check(json::write(*again) == text, "json::write of the text read back differs");
}

// The text of a read's outcome: the value written out, or the error.
std::string outcome(const Result<json::Value>& read) {
  return read ? "value " + json::write(*read) : "error " + read.error().text;
}

void checkWaysAgree(std::string_view document) {
  using json::Way;
  const std::string inPlace = outcome(json::parse(document, Way::InPlace));
  check(outcome(json::parse(document, Way::Copying)) == inPlace,
        "parse in place and copying differ");
  const std::string firstInPlace = outcome(json::parseFirst(document, Way::InPlace));
  check(outcome(json::parseFirst(document, Way::Copying)) == firstInPlace,
        "parseFirst in place and copying differ");
}

void checkMembersFound(const json::Value& value) {
  if (value.kind != json::Value::Kind::Object) return;
  for (const json::Member& member : value.members) {
    check(json::findMember(value, member.name) != nullptr, "findMember missed a member");
  }
}

}  // namespace
}  // namespace envhatch::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace envhatch;
  const std::string_view document = fuzz::asText(data, size);

  fuzz::checkWaysAgree(document);
  Result<json::Value> whole = json::parse(document);
  Result<json::Value> first = json::parseFirst(document);
  if (whole) {
    // A document that is one value is also read by its first value.
    fuzz::check(first.has_value(), "parseFirst refused what parse accepts");
    fuzz::check(json::write(*first) == json::write(*whole), "parseFirst and parse differ");
    fuzz::checkWritten(*whole);
    fuzz::checkMembersFound(*whole);
  } else {
    fuzz::check(!whole.error().text.empty(), "parse failed without a text");
  }
  if (first) fuzz::checkWritten(*first);
  return 0;
}
