#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace envhatch::json {

struct Member;

// Copying and destroying a value walk its tree without recursion, so that a document nested
// as deep as the reader allows cannot exhaust a small stack.
struct Value {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;             // Number: exactly as written ("1.50"); String: decoded UTF-8
  std::vector<Value> items;     // Array
  std::vector<Member> members;  // Object: document order, duplicates kept

  Value() = default;
  Value(const Value& other);
  Value(Value&& other) noexcept = default;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value();
};

struct Member {
  std::string name;
  Value value;
};

// Reads a document that holds exactly one JSON value, with optional white space around it.
// Invalid UTF-8 inside strings becomes U+FFFD. Error texts read like
// "unexpected end of JSON input", "invalid character 'x' looking for beginning of value",
// "invalid character 'x' after top-level value".
Result<Value> parse(std::string_view document);

// Reads the first JSON value of `document` and ignores whatever follows it. A document of
// white space alone gives the error "EOF".
Result<Value> parseFirst(std::string_view document);

// Reads as parseFirst does, and takes `document`: what the reader has passed is wiped while
// the rest is read, so that a large document and the values read from it are not held in
// full at once. `document` is left empty, its memory freed.
Result<Value> parseFirstWiping(std::string& document);

// The deepest nesting of arrays and objects that parse accepts ("exceeded max depth").
inline constexpr size_t kMaxDepth = 10000;

// Compact JSON, members of every object in ascending byte order of their names.
std::string write(const Value& value);

// The member named `name` as a decoder into a record finds it: every member whose name
// equals `name` exactly or without regard to letter case (text::equalFold) is applied in
// turn, so the last such member wins. nullptr when there is none or `object` is not an object.
const Value* findMember(const Value& object, std::string_view name);

// The kind as a user reads it in error texts: "null", "bool", "number", "string", "array",
// "object".
std::string_view kindName(Value::Kind kind);

// The error text for a value of the wrong kind at `place` (such as "secrets.path"):
// "cannot read number into secrets.path: expected string".
std::string wrongKind(Value::Kind found, std::string_view place, std::string_view expected);

Value makeString(std::string text);
Value makeObject(std::vector<Member> members);

}  // namespace envhatch::json
