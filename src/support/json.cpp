#include "support/json.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>

#include <rapidjson/error/error.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>

#include "support/text.h"

namespace envhatch::json {

namespace {

// Deeper documents are refused so that building, writing and freeing values cannot exhaust
// the stack.
constexpr size_t kMaxDepth = 10000;

// Replaces every byte that is not part of a valid UTF-8 sequence by U+FFFD.
std::string sanitizeUtf8(const char* data, size_t length) {
  std::string out;
  out.reserve(length);
  size_t i = 0;
  while (i < length) {
    auto byte = static_cast<unsigned char>(data[i]);
    size_t width = 0;
    char32_t min = 0;
    if (byte < 0x80) {
      out.push_back(data[i++]);
      continue;
    }
    if (byte >= 0xC2 && byte <= 0xDF) {
      width = 2;
      min = 0x80;
    } else if (byte >= 0xE0 && byte <= 0xEF) {
      width = 3;
      min = 0x800;
    } else if (byte >= 0xF0 && byte <= 0xF4) {
      width = 4;
      min = 0x10000;
    }
    bool valid = width != 0 && i + width <= length;
    char32_t rune = width == 2 ? byte & 0x1F : width == 3 ? byte & 0x0F : byte & 0x07;
    for (size_t k = 1; valid && k < width; ++k) {
      auto next = static_cast<unsigned char>(data[i + k]);
      if ((next & 0xC0) != 0x80) valid = false;
      rune = (rune << 6) | (next & 0x3F);
    }
    if (valid && (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF))) {
      valid = false;
    }
    if (valid) {
      out.append(data + i, width);
      i += width;
    } else {
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

// Builds Values from the reader's events.
class Builder {
 public:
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
    v.text.assign(str, length);
    return add(std::move(v));
  }
  bool String(const char* str, rapidjson::SizeType length, bool) {
    return add(makeString(sanitizeUtf8(str, length)));
  }
  bool StartObject() { return open(Value::Kind::Object); }
  bool Key(const char* str, rapidjson::SizeType length, bool) {
    pendingNames_.push_back(sanitizeUtf8(str, length));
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

std::string syntaxError(rapidjson::ParseErrorCode code, std::string_view document, size_t offset) {
  using namespace rapidjson;
  if (offset >= document.size()) return "unexpected end of JSON input";
  std::string c = quoteByte(static_cast<unsigned char>(document[offset]));
  std::string context;
  // A raw control character inside a string is reported by the reader as a bad escape.
  if (code == kParseErrorStringEscapeInvalid && static_cast<unsigned char>(document[offset]) < 0x20) {
    code = kParseErrorStringInvalidEncoding;
  }
  switch (code) {
    case kParseErrorDocumentRootNotSingular:
      context = "after top-level value";
      break;
    case kParseErrorObjectMissName:
      context = "looking for beginning of object key string";
      break;
    case kParseErrorObjectMissColon:
      context = "after object key";
      break;
    case kParseErrorObjectMissCommaOrCurlyBracket:
      context = "after object key:value pair";
      break;
    case kParseErrorArrayMissCommaOrSquareBracket:
      context = "after array element";
      break;
    case kParseErrorStringUnicodeEscapeInvalidHex:
      context = "in \\u hexadecimal character escape";
      break;
    case kParseErrorStringEscapeInvalid:
      context = "in string escape code";
      break;
    case kParseErrorStringMissQuotationMark:
    case kParseErrorStringInvalidEncoding:
    case kParseErrorStringUnicodeSurrogateInvalid:
      context = "in string literal";
      break;
    case kParseErrorNumberMissFraction:
      context = "after decimal point in numeric literal";
      break;
    case kParseErrorNumberMissExponent:
      context = "in exponent of numeric literal";
      break;
    default:
      context = "looking for beginning of value";
      break;
  }
  return "invalid character " + c + " " + context;
}

Result<Value> read(std::string_view document, bool firstOnly) {
  Builder builder;
  rapidjson::MemoryStream stream(document.data(), document.size());
  rapidjson::Reader reader;
  rapidjson::ParseResult result =
      firstOnly ? reader.Parse<rapidjson::kParseNumbersAsStringsFlag |
                               rapidjson::kParseIterativeFlag |
                               rapidjson::kParseStopWhenDoneFlag>(stream, builder)
                : reader.Parse<rapidjson::kParseNumbersAsStringsFlag |
                               rapidjson::kParseIterativeFlag>(stream, builder);
  if (result) return builder.take();
  if (builder.tooDeep()) return fail("exceeded max depth");
  if (result.Code() == rapidjson::kParseErrorDocumentEmpty) {
    if (firstOnly) return fail("EOF");
    return fail("unexpected end of JSON input");
  }
  size_t offset = result.Offset();
  // A NUL byte inside the document looks like its end to the reader.
  if (offset < document.size() && document[offset] == '\0' &&
      result.Code() != rapidjson::kParseErrorDocumentRootNotSingular) {
    return fail(syntaxError(rapidjson::kParseErrorValueInvalid, document, offset));
  }
  return fail(syntaxError(result.Code(), document, offset));
}

void writeString(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        if (c < 0x20) {
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

void writeValue(std::string& out, const Value& value) {
  switch (value.kind) {
    case Value::Kind::Null: out.append("null"); break;
    case Value::Kind::Bool: out.append(value.boolean ? "true" : "false"); break;
    case Value::Kind::Number: out.append(value.text); break;
    case Value::Kind::String: writeString(out, value.text); break;
    case Value::Kind::Array: {
      out.push_back('[');
      for (size_t i = 0; i < value.items.size(); ++i) {
        if (i > 0) out.push_back(',');
        writeValue(out, value.items[i]);
      }
      out.push_back(']');
      break;
    }
    case Value::Kind::Object: {
      std::vector<const Member*> sorted;
      sorted.reserve(value.members.size());
      for (const Member& m : value.members) sorted.push_back(&m);
      std::stable_sort(sorted.begin(), sorted.end(),
                       [](const Member* a, const Member* b) { return a->name < b->name; });
      out.push_back('{');
      for (size_t i = 0; i < sorted.size(); ++i) {
        if (i > 0) out.push_back(',');
        writeString(out, sorted[i]->name);
        out.push_back(':');
        writeValue(out, sorted[i]->value);
      }
      out.push_back('}');
      break;
    }
  }
}

bool equalFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

Result<Value> parse(std::string_view document) { return read(document, false); }

Result<Value> parseFirst(std::string_view document) { return read(document, true); }

std::string write(const Value& value) {
  std::string out;
  writeValue(out, value);
  return out;
}

const Value* findMember(const Value& object, std::string_view name) {
  if (object.kind != Value::Kind::Object) return nullptr;
  const Value* found = nullptr;
  for (const Member& member : object.members) {
    if (equalFoldAscii(member.name, name)) found = &member.value;
  }
  return found;
}

std::string_view kindName(Value::Kind kind) {
  switch (kind) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return "bool";
    case Value::Kind::Number: return "number";
    case Value::Kind::String: return "string";
    case Value::Kind::Array: return "array";
    case Value::Kind::Object: return "object";
  }
  return "null";
}

Value makeString(std::string text) {
  Value v;
  v.kind = Value::Kind::String;
  v.text = std::move(text);
  return v;
}

Value makeObject(std::vector<Member> members) {
  Value v;
  v.kind = Value::Kind::Object;
  v.members = std::move(members);
  return v;
}

}  // namespace envhatch::json
