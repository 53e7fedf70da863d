#include "support/json.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <string>
#include <utility>

#include <rapidjson/error/error.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>

#include "support/text.h"

namespace envhatch::json {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The code unit of the \u escape whose backslash is at `at`, or -1 when it is not one.
long escapedUnit(std::string_view document, size_t at) {
  if (at + 6 > document.size() || document[at] != '\\' || document[at + 1] != 'u') return -1;
  long unit = 0;
  for (size_t k = at + 2; k < at + 6; ++k) {
    if (!isHexDigit(document[k])) return -1;
    unit = unit * 16 + (isDigit(document[k]) ? document[k] - '0' : (document[k] | 0x20) - 'a' + 10);
  }
  return unit;
}

// What the reader is given in place of a document. The reader refuses some valid JSON: a
// number beyond the range of a double (it computes one even when asked for the text) and a
// \u escape of a surrogate that is not part of a pair. The copy has the same length, so
// error offsets still point into the document: every exponent's digits are zeros, an
// integer part of more than 18 digits reads "d.000...", and an unpaired surrogate escape
// reads \ufffd, which is what such an escape decodes to. The numbers' own texts are kept.
// The copy is made at the first change only: most documents need none.
class Prepared {
 public:
  explicit Prepared(std::string_view original) : original_(original) {}

  // The byte at `i` of the copy, to be changed.
  char& edit(size_t i) {
    if (!copied_) {
      copy_.assign(original_);
      copied_ = true;
    }
    return copy_[i];
  }
  std::string_view document() const { return copied_ ? std::string_view(copy_) : original_; }

  std::vector<std::string_view> numbers;  // every number outside strings, in order

 private:
  std::string_view original_;
  std::string copy_;
  bool copied_ = false;
};

// Scans the string whose contents start at `i`; returns the position after it.
size_t prepareString(std::string_view document, size_t i, Prepared& prepared) {
  while (i < document.size()) {
    char c = document[i];
    if (c == '"') return i + 1;
    if (c != '\\') {
      ++i;
      continue;
    }
    long unit = escapedUnit(document, i);
    if (unit < 0xD800 || unit > 0xDFFF) {
      i += unit < 0 ? 2 : 6;
      continue;
    }
    long next = escapedUnit(document, i + 6);
    if (unit <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
      i += 12;
      continue;
    }
    for (size_t k = 0; k < 4; ++k) prepared.edit(i + 2 + k) = "fffd"[k];
    i += 6;
  }
  return i;
}

// Scans the number that may start at `i`; returns the position after it.
size_t prepareNumber(std::string_view document, size_t i, Prepared& prepared) {
  const size_t start = i;
  const size_t size = document.size();
  if (document[i] == '-') ++i;
  if (i >= size || !isDigit(document[i])) return i;
  const size_t integer = i;
  if (document[i] == '0') {
    ++i;
  } else {
    while (i < size && isDigit(document[i])) ++i;
  }
  const size_t integerEnd = i;
  if (i + 1 < size && document[i] == '.' && isDigit(document[i + 1])) {
    i += 2;
    while (i < size && isDigit(document[i])) ++i;
  }
  const size_t mantissaEnd = i;
  if (i < size && (document[i] == 'e' || document[i] == 'E')) {
    size_t k = i + 1;
    if (k < size && (document[k] == '+' || document[k] == '-')) ++k;
    if (k < size && isDigit(document[k])) {
      for (i = k; i < size && isDigit(document[i]); ++i) prepared.edit(i) = '0';
    }
  }
  if (integerEnd - integer > 18) {
    prepared.edit(integer + 1) = '.';
    for (size_t k = integer + 2; k < mantissaEnd; ++k) prepared.edit(k) = '0';
  }
  prepared.numbers.push_back(document.substr(start, i - start));
  return i;
}

Prepared prepare(std::string_view document) {
  Prepared prepared(document);
  size_t i = 0;
  while (i < document.size()) {
    char c = document[i];
    if (c == '"') {
      i = prepareString(document, i + 1, prepared);
    } else if (c == '-' || isDigit(c)) {
      i = prepareNumber(document, i, prepared);
    } else {
      ++i;
    }
  }
  return prepared;
}

// Builds Values from the reader's events.
class Builder {
 public:
  // `numbers`: the texts of the document's numbers in order, given in place of the reader's.
  explicit Builder(const std::vector<std::string_view>& numbers) : numbers_(numbers) {}

  bool Null() { return add(Value{}); }
  bool Bool(bool b) {
    Value v;
    v.kind = Value::Kind::Bool;
    v.boolean = b;
    return add(std::move(v));
  }
  bool Int(int) { return false; }
  bool Uint(unsigned) { return false; }
  bool Int64(int64_t) { return false; }
  bool Uint64(uint64_t) { return false; }
  bool Double(double) { return false; }
  bool RawNumber(const char* str, rapidjson::SizeType length, bool) {
    Value v;
    v.kind = Value::Kind::Number;
    if (nextNumber_ < numbers_.size()) {
      v.text.assign(numbers_[nextNumber_++]);
    } else {
      v.text.assign(str, length);
    }
    return add(std::move(v));
  }
  bool String(const char* str, rapidjson::SizeType length, bool) {
    return add(makeString(text::toValidUtf8(std::string_view(str, length))));
  }
  bool StartObject() { return open(Value::Kind::Object); }
  bool Key(const char* str, rapidjson::SizeType length, bool) {
    pendingNames_.push_back(text::toValidUtf8(std::string_view(str, length)));
    return true;
  }
  bool EndObject(rapidjson::SizeType) { return close(); }
  bool StartArray() { return open(Value::Kind::Array); }
  bool EndArray(rapidjson::SizeType) { return close(); }

  bool tooDeep() const { return tooDeep_; }
  Value take() { return std::move(root_); }

 private:
  bool open(Value::Kind kind) {
    if (stack_.size() >= kMaxDepth) {
      tooDeep_ = true;
      return false;
    }
    Value v;
    v.kind = kind;
    stack_.push_back(std::move(v));
    return true;
  }
  bool close() {
    Value done = std::move(stack_.back());
    stack_.pop_back();
    return add(std::move(done));
  }
  bool add(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Value& parent = stack_.back();
    if (parent.kind == Value::Kind::Array) {
      parent.items.push_back(std::move(v));
    } else {
      parent.members.push_back(Member{std::move(pendingNames_.back()), std::move(v)});
      pendingNames_.pop_back();
    }
    return true;
  }

  const std::vector<std::string_view>& numbers_;
  size_t nextNumber_ = 0;
  std::vector<Value> stack_;
  std::vector<std::string> pendingNames_;
  Value root_;
  bool tooDeep_ = false;
};

// A byte as a decoder quotes it in its messages: 'x', '\n', '\''.
std::string quoteByte(unsigned char byte) {
  if (byte == '\'') return "'\\''";
  if (byte == '"') return "'\"'";
  return text::quoteRune(byte);
}

// Where a character stood that cannot go on a value: after the start of a literal or of a
// negative number, or where a value should begin.
std::string valueContext(std::string_view document, size_t offset) {
  if (offset > 0 && document[offset - 1] == '-') return "in numeric literal";
  size_t start = offset;
  while (start > 0 && document[start - 1] >= 'a' && document[start - 1] <= 'z') --start;
  const std::string_view begun = document.substr(start, offset - start);
  for (std::string_view literal : {"true", "false", "null"}) {
    if (!begun.empty() && begun.size() < literal.size() && literal.starts_with(begun)) {
      return "in literal " + std::string(literal) + " (expecting " +
             quoteByte(static_cast<unsigned char>(literal[begun.size()])) + ")";
    }
  }
  return "looking for beginning of value";
}

std::string syntaxError(rapidjson::ParseErrorCode code, std::string_view document, size_t offset) {
  using namespace rapidjson;
  // A bad escape is reported at its backslash; the stray character is the one after it, or
  // the first that is not a hexadecimal digit.
  const bool atBackslash = offset < document.size() && document[offset] == '\\';
  if (atBackslash && code == kParseErrorStringEscapeInvalid) {
    offset += 1;
  } else if (atBackslash && code == kParseErrorStringUnicodeEscapeInvalidHex) {
    offset += 2;
    while (offset < document.size() && isHexDigit(document[offset])) ++offset;
  } else if (code == kParseErrorStringEscapeInvalid) {
    // A raw control character inside a string is reported by the reader as a bad escape.
    code = kParseErrorStringInvalidEncoding;
  }
  if (offset >= document.size()) return "unexpected end of JSON input";
  std::string c = quoteByte(static_cast<unsigned char>(document[offset]));
  std::string context;
  switch (code) {
    case kParseErrorDocumentRootNotSingular: context = "after top-level value"; break;
    case kParseErrorObjectMissName: context = "looking for beginning of object key string"; break;
    case kParseErrorObjectMissColon: context = "after object key"; break;
    case kParseErrorObjectMissCommaOrCurlyBracket: context = "after object key:value pair"; break;
    case kParseErrorArrayMissCommaOrSquareBracket: context = "after array element"; break;
    case kParseErrorStringUnicodeEscapeInvalidHex:
      context = "in \\u hexadecimal character escape";
      break;
    case kParseErrorStringEscapeInvalid: context = "in string escape code"; break;
    case kParseErrorStringMissQuotationMark:
    case kParseErrorStringInvalidEncoding:
    case kParseErrorStringUnicodeSurrogateInvalid: context = "in string literal"; break;
    case kParseErrorNumberMissFraction: context = "after decimal point in numeric literal"; break;
    case kParseErrorNumberMissExponent: context = "in exponent of numeric literal"; break;
    default: context = valueContext(document, offset); break;
  }
  return "invalid character " + c + " " + context;
}

// The reader's working memory. RapidJSON's own allocator hands it a null pointer when memory
// runs out, which it then writes through; this one throws instead, and read() reports it.
class FailingAllocator {
 public:
  static const bool kNeedFree = true;
  void* Malloc(size_t size) {
    if (size == 0) return nullptr;
    void* memory = std::malloc(size);
    if (memory == nullptr) throw std::bad_alloc();
    return memory;
  }
  void* Realloc(void* original, size_t, size_t newSize) {
    if (newSize == 0) {
      std::free(original);
      return nullptr;
    }
    void* memory = std::realloc(original, newSize);
    if (memory == nullptr) throw std::bad_alloc();
    return memory;
  }
  static void Free(void* memory) { std::free(memory); }
};

using Reader = rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF8<>, FailingAllocator>;

Result<Value> readDocument(std::string_view document, bool firstOnly) {
  const Prepared prepared = prepare(document);
  Builder builder(prepared.numbers);
  rapidjson::MemoryStream stream(prepared.document().data(), prepared.document().size());
  FailingAllocator allocator;
  Reader reader(&allocator);
  rapidjson::ParseResult result =
      firstOnly
          ? reader.Parse<rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseIterativeFlag |
                         rapidjson::kParseStopWhenDoneFlag>(stream, builder)
          : reader.Parse<rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseIterativeFlag>(
                stream, builder);
  // A NUL byte looks like the end to the reader: one after the value is still text after it.
  if (result && !firstOnly && stream.Tell() < document.size()) {
    return fail(
        syntaxError(rapidjson::kParseErrorDocumentRootNotSingular, document, stream.Tell()));
  }
  if (result) return builder.take();
  if (builder.tooDeep()) return fail("exceeded max depth");
  size_t offset = result.Offset();
  if (result.Code() == rapidjson::kParseErrorDocumentEmpty) {
    if (offset < document.size()) {
      return fail(syntaxError(rapidjson::kParseErrorValueInvalid, document, offset));
    }
    if (firstOnly) return fail("EOF");
    return fail("unexpected end of JSON input");
  }
  return fail(syntaxError(result.Code(), document, offset));
}

Result<Value> read(std::string_view document, bool firstOnly) {
  // The reader calls back into our builder and allocator; running out of memory there is
  // reported as a failed read rather than ending the process.
  try {
    return readDocument(document, firstOnly);
  } catch (const std::bad_alloc&) {
    return fail("out of memory while reading JSON");
  }
}

}  // namespace

Result<Value> parse(std::string_view document) { return read(document, false); }

Result<Value> parseFirst(std::string_view document) { return read(document, true); }

}  // namespace envhatch::json
