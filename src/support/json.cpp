#include "support/json.h"
#include "support/json_testing.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

// The reader passes over white space and plain string bytes 16 at a time in a copy that ends
// in NUL bytes it may read ahead into (see readDocument).
#if defined(__SSE2__)
#define RAPIDJSON_SSE2
#endif
#include <rapidjson/error/error.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>

#include "support/text.h"
#include "support/wipe.h"

namespace envhatch::json {

namespace {

// The code unit of the \u escape whose backslash is at `at`, or -1 when it is not one.
long escapedUnit(std::string_view document, size_t at) {
  if (at + 6 > document.size() || document[at] != '\\' || document[at + 1] != 'u') return -1;
  long unit = 0;
  for (size_t k = at + 2; k < at + 6; ++k) {
    if (!text::isAsciiHexDigit(document[k])) return -1;
    char digit = document[k];
    unit = unit * 16 + (text::isAsciiDigit(digit) ? digit - '0' : (digit | 0x20) - 'a' + 10);
  }
  return unit;
}

// The NUL bytes after the copy read in place: the reader's 16-byte loads, aligned, end
// within them.
constexpr size_t kRoomAfter = 16;

// What the reader is given in place of a document. The reader refuses some valid JSON: a
// number beyond the range of a double (it computes one even when asked for the text) and a
// \u escape of a surrogate that is not part of a pair. The copy has the same length, so
// error offsets still point into the document: every exponent's digits are zeros, an
// integer part of more than 18 digits reads "d.000...", and an unpaired surrogate escape
// reads \ufffd, which is what such an escape decodes to. The numbers' own texts are kept.
// The copy is made at the first change, or when the document is read in place.
class Prepared {
 public:
  // `buffer`: where the copy is made.
  Prepared(std::string_view original, std::string& buffer) : original_(original), copy_(buffer) {}
  Prepared(const Prepared&) = delete;
  Prepared& operator=(const Prepared&) = delete;

  // The byte at `i` of the copy, to be changed.
  char& edit(size_t i) { return copy()[i]; }
  std::string_view document() const {
    return copied_ ? std::string_view(copy_.data(), original_.size()) : original_;
  }
  // The copy, made now if no change made it before, for the reader to decode strings in,
  // followed by kRoomAfter NUL bytes.
  char* writable() { return copy().data(); }
  bool copied() const { return copied_; }

  std::vector<std::string_view> numbers;  // every number outside strings, in order
  // How many elements each array and object holds, in the order they open, for the builder
  // to make room for them at once instead of growing step by step. Only the elements whose
  // first byte follows an opening bracket or a comma are counted, so that room is made for
  // no more elements than the document shows.
  std::vector<uint32_t> sizes;
  bool controlInString = false;           // a byte below 0x20 stands inside a string

 private:
  std::string& copy() {
    if (!copied_) {
      copy_.reserve(original_.size() + kRoomAfter);
      copy_.assign(original_);
      copy_.append(kRoomAfter, '\0');
      copied_ = true;
    }
    return copy_;
  }

  std::string_view original_;
  std::string& copy_;
  bool copied_ = false;
};

bool endsPlainString(char c) {
  return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
}

// The first quote, backslash or control character at or after `i`, or the end; looks at
// eight bytes at a time and never past the end.
size_t plainStringEnd(std::string_view document, size_t i) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHighBits = 0x8080808080808080;
  // Nonzero when a byte of `word` is below `n` (at most 0x80).
  auto hasByteBelow = [](std::uint64_t word, std::uint64_t n) {
    return (word - kOnes * n) & ~word & kHighBits;
  };
  for (std::uint64_t word = 0; i + 8 <= document.size(); i += 8) {
    std::memcpy(&word, document.data() + i, 8);
    if ((hasByteBelow(word ^ (kOnes * '"'), 1) | hasByteBelow(word ^ (kOnes * '\\'), 1) |
         hasByteBelow(word, 0x20)) != 0) {
      break;
    }
  }
  while (i < document.size() && !endsPlainString(document[i])) ++i;
  return i;
}

// Scans the string whose contents start at `i`; returns the position after it.
size_t prepareString(std::string_view document, size_t i, Prepared& prepared) {
  while ((i = plainStringEnd(document, i)) < document.size()) {
    if (document[i] == '"') return i + 1;
    if (document[i] != '\\') {
      prepared.controlInString = true;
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
  if (i >= size || !text::isAsciiDigit(document[i])) return i;
  const size_t integer = i;
  if (document[i] == '0') {
    ++i;
  } else {
    while (i < size && text::isAsciiDigit(document[i])) ++i;
  }
  const size_t integerEnd = i;
  if (i + 1 < size && document[i] == '.' && text::isAsciiDigit(document[i + 1])) {
    i += 2;
    while (i < size && text::isAsciiDigit(document[i])) ++i;
  }
  const size_t mantissaEnd = i;
  if (i < size && (document[i] == 'e' || document[i] == 'E')) {
    size_t k = i + 1;
    if (k < size && (document[k] == '+' || document[k] == '-')) ++k;
    if (k < size && text::isAsciiDigit(document[k])) {
      for (i = k; i < size && text::isAsciiDigit(document[i]); ++i) prepared.edit(i) = '0';
    }
  }
  if (integerEnd - integer > 18) {
    prepared.edit(integer + 1) = '.';
    for (size_t k = integer + 2; k < mantissaEnd; ++k) prepared.edit(k) = '0';
  }
  prepared.numbers.push_back(document.substr(start, i - start));
  return i;
}

bool startsValue(char c) {
  return c == '"' || c == '-' || text::isAsciiDigit(c) || c == 't' || c == 'f' || c == 'n' ||
         c == '{' || c == '[';
}

void prepare(std::string_view document, Prepared& prepared) {
  std::vector<uint32_t>& sizes = prepared.sizes;
  std::vector<size_t> open;  // the arrays and objects open here, as indexes into `sizes`
  size_t depth = 0;          // as the builder counts it, which stops at kMaxDepth
  bool awaiting = false;     // the innermost open one awaits an element
  size_t i = 0;
  while (i < document.size()) {
    char c = document[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
      continue;
    }
    if (awaiting && startsValue(c) && !open.empty() && sizes[open.back()] < UINT32_MAX) {
      ++sizes[open.back()];
    }
    awaiting = false;
    if (c == '"') {
      i = prepareString(document, i + 1, prepared);
      continue;
    }
    if (c == '-' || text::isAsciiDigit(c)) {
      i = prepareNumber(document, i, prepared);
      continue;
    }
    if (c == '{' || c == '[') {
      if (++depth <= kMaxDepth) {
        open.push_back(sizes.size());
        sizes.push_back(0);
      }
      awaiting = true;
    } else if (c == '}' || c == ']') {
      if (depth > 0 && depth-- <= kMaxDepth) open.pop_back();
    } else if (c == ',') {
      awaiting = true;
    }
    ++i;
  }
}

// Builds Values from the reader's events.
class Builder {
 public:
  // `numbers`: the texts of the document's numbers in order, given in place of the reader's.
  // `sizes`: how many elements each array and object will hold, in the order they open.
  Builder(const std::vector<std::string_view>& numbers, const std::vector<uint32_t>& sizes)
      : numbers_(numbers), sizes_(sizes) {}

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
  bool RawNumber(const char* str, rapidjson::SizeType length, bool copied) {
    Value v;
    v.kind = Value::Kind::Number;
    if (nextNumber_ < numbers_.size()) {
      v.text.assign(numbers_[nextNumber_++]);
    } else if (copied) {
      v.text.assign(str, length);
    } else {
      // Read in place the reader does not point at the number; every number outside strings
      // is in `numbers_`, so this is not reached.
      return false;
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
  // Where the text of the next number to come starts, as an offset from `document`; the
  // size of `document` when no number is left.
  size_t nextNumberAt(std::string_view document) const {
    if (nextNumber_ == numbers_.size()) return document.size();
    return static_cast<size_t>(numbers_[nextNumber_].data() - document.data());
  }

 private:
  bool open(Value::Kind kind) {
    if (stack_.size() >= kMaxDepth) {
      tooDeep_ = true;
      return false;
    }
    Value v;
    v.kind = kind;
    if (nextSize_ < sizes_.size()) makeRoom(v, sizes_[nextSize_++]);
    stack_.push_back(std::move(v));
    return true;
  }
  // Room made in advance is a saving, not a need: when it cannot be had, the value grows as
  // its elements come.
  static void makeRoom(Value& v, size_t elements) {
    try {
      if (v.kind == Value::Kind::Array) {
        v.items.reserve(elements);
      } else {
        v.members.reserve(elements);
      }
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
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
  const std::vector<uint32_t>& sizes_;
  size_t nextSize_ = 0;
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
    while (offset < document.size() && text::isAsciiHexDigit(document[offset])) ++offset;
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
// Throws on exhaustion, which the reader cannot report. When the reader does not decode in
// place, its own stack holds the strings it decodes (secret values among them), so every block
// is wiped before it goes back; each starts with its size for that.
class FailingAllocator {
 public:
  static const bool kNeedFree = true;
  void* Malloc(size_t size) {
    if (size == 0) return nullptr;
    if (size > SIZE_MAX - kHeader) throw std::bad_alloc();
    auto* block = static_cast<unsigned char*>(std::malloc(size + kHeader));
    if (block == nullptr) throw std::bad_alloc();
    std::memcpy(block, &size, sizeof size);
    return block + kHeader;
  }
  // Moved rather than grown in place, so that no unwiped copy is left where it was.
  void* Realloc(void* original, size_t, size_t newSize) {
    void* memory = Malloc(newSize);
    if (original != nullptr && memory != nullptr) {
      std::memcpy(memory, original, std::min(sizeOf(original), newSize));
    }
    Free(original);
    return memory;
  }
  static void Free(void* memory) {
    if (memory == nullptr) return;
    unsigned char* block = static_cast<unsigned char*>(memory) - kHeader;
    wipe::bytes(block, kHeader + sizeOf(memory));
    std::free(block);
  }

 private:
  static constexpr size_t kHeader = alignof(std::max_align_t);
  static size_t sizeOf(void* memory) {
    size_t size = 0;
    std::memcpy(&size, static_cast<unsigned char*>(memory) - kHeader, sizeof size);
    return size;
  }
};

// The reader's source when the caller has given the document up: it reads as
// rapidjson::MemoryStream does, and wipes what the reader has passed a step at a time
// (wipe::release), so that the pages of a large answer go while the values read from it
// come. It keeps the last kKeptBehind bytes, which error texts quote, and every byte from
// the start of the next number, whose text the builder takes from the document.
class WipingStream {
 public:
  typedef char Ch;

  // `begin`: the bytes read, the document's own or a copy of the same length; `document`:
  // the document, into which the builder's numbers point.
  WipingStream(char* begin, std::string_view document, const Builder& builder)
      : begin_(begin),
        src_(begin),
        end_(begin + document.size()),
        nextWipe_(begin),
        document_(document),
        builder_(builder) {}

  Ch Peek() const { return src_ == end_ ? '\0' : *src_; }
  Ch Take() {
    if (src_ == end_) return '\0';
    if (src_ == nextWipe_) wipeBehind();
    return *src_++;
  }
  size_t Tell() const { return static_cast<size_t>(src_ - begin_); }

  Ch* PutBegin() { return nullptr; }
  void Put(Ch) {}
  void Flush() {}
  size_t PutEnd(Ch*) { return 0; }

  static constexpr size_t kKeptBehind = 64 * 1024;
  static constexpr size_t kStep = 1024 * 1024;

 private:
  void wipeBehind() {
    const size_t at = Tell();
    size_t keep = std::min(at - std::min(at, kKeptBehind),
                           builder_.nextNumberAt(document_));
    if (keep > wiped_) {
      wipe::release(begin_ + wiped_, keep - wiped_);
      wiped_ = keep;
    }
    nextWipe_ = src_ + std::min(kStep, static_cast<size_t>(end_ - src_ - 1));
  }

  char* begin_;
  char* src_;
  char* end_;
  char* nextWipe_;
  size_t wiped_ = 0;
  std::string_view document_;
  const Builder& builder_;
};

using Reader = rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF8<>, FailingAllocator>;

constexpr unsigned kReadFlags = rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseIterativeFlag;

// Runs the reader over `stream`; `extra`: the flags of the way it reads.
template <unsigned extra, typename Stream>
rapidjson::ParseResult runReader(Stream& stream, Builder& builder, bool firstOnly) {
  FailingAllocator allocator;
  Reader reader(&allocator);
  return firstOnly
             ? reader.Parse<kReadFlags | extra | rapidjson::kParseStopWhenDoneFlag>(stream, builder)
             : reader.Parse<kReadFlags | extra>(stream, builder);
}

// `givenUp`: the document's own bytes, when the caller gives them up to be wiped as they
// are read; null otherwise.
Result<Value> readDocument(std::string_view document, bool firstOnly, Way way, char* givenUp) {
  // The copy holds the document and, read in place, its decoded strings: secrets, wiped
  // however the read ends.
  std::string copy;
  wipe::TextAtExit wiped(copy);
  const bool small = document.size() <= kInPlaceLimit;
  Prepared prepared(document, copy);
  prepare(document, prepared);
  Builder builder(prepared.numbers, prepared.sizes);
  if (way == Way::Chosen) way = small ? Way::InPlace : Way::Copying;
  // The reader's 16-byte string scan passes over the control characters 0x1A to 0x1F (it
  // tests for bytes up to 0x19), which the byte-by-byte one refuses as JSON requires.
  if (prepared.controlInString) way = Way::Copying;
  rapidjson::ParseResult result;
  size_t end = 0;  // where the reader stopped
  if (way == Way::InPlace) {
    // The copy ends in NUL bytes, which the reader takes for the end as it does a NUL byte
    // inside the document read the other way.
    rapidjson::InsituStringStream stream(prepared.writable());
    result = runReader<rapidjson::kParseInsituFlag>(stream, builder, firstOnly);
    end = stream.Tell();
  } else if (givenUp != nullptr) {
    // Changes made for the reader live in the copy; the copy is read, and wiped, instead.
    char* source = prepared.copied() ? prepared.writable() : givenUp;
    WipingStream stream(source, document, builder);
    result = runReader<0>(stream, builder, firstOnly);
    end = stream.Tell();
  } else {
    rapidjson::MemoryStream stream(prepared.document().data(), prepared.document().size());
    result = runReader<0>(stream, builder, firstOnly);
    end = stream.Tell();
  }
  // A NUL byte looks like the end to the reader: one after the value is still text after it.
  if (result && !firstOnly && end < document.size()) {
    return fail(syntaxError(rapidjson::kParseErrorDocumentRootNotSingular, document, end));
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

Result<Value> read(std::string_view document, bool firstOnly, Way way,
                   char* givenUp = nullptr) {
  // The reader calls back into our builder and allocator; running out of memory there is
  // reported as a failed read rather than ending the process.
  try {
    return readDocument(document, firstOnly, way, givenUp);
  } catch (const std::bad_alloc&) {
    return fail("out of memory while reading JSON");
  }
}

}  // namespace

Result<Value> parse(std::string_view document) { return read(document, false, Way::Chosen); }

Result<Value> parseFirst(std::string_view document) { return read(document, true, Way::Chosen); }

Result<Value> parseFirstWiping(std::string& document) {
  Result<Value> value = read(document, true, Way::Chosen, document.data());
  wipe::text(document);
  std::string().swap(document);
  return value;
}

Result<Value> parse(std::string_view document, Way way) { return read(document, false, way); }

Result<Value> parseFirst(std::string_view document, Way way) { return read(document, true, way); }

}  // namespace envhatch::json
