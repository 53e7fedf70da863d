/*
 * Turns a value tree into text by walking it in a loop. A scalar is appended at once, while an
 * array or object gets an entry on a stack that remembers how far its elements have been written.
 * Strings and member names go through the same escaping. The entries point into the caller's tree,
 * which must stay unchanged until the walk ends.
 */
#include "support/json.h"

#include <algorithm>
#include <string>
#include <vector>

// The writer: compact JSON, walked with a stack of its own so that any nesting the reader
// accepts can be written back.

namespace envhatch::json {

namespace {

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

void writeScalar(std::string& out, const Value& value) {
  switch (value.kind) {
    case Value::Kind::Null: out.append("null"); break;
    case Value::Kind::Bool: out.append(value.boolean ? "true" : "false"); break;
    // The number's stored text is copied as it stands, so no conversion can round it.
    case Value::Kind::Number: out.append(value.text); break;
    case Value::Kind::String: writeString(out, value.text); break;
    case Value::Kind::Array:
    case Value::Kind::Object: break;
  }
}

// One array or object being written: its elements in writing order and how many are done.
struct Open {
  const Value* value;
  std::vector<const Member*> sorted;  // Object: members in ascending name order
  size_t next = 0;
};

Open openContainer(std::string& out, const Value& value) {
  Open open{&value, {}, 0};
  if (value.kind == Value::Kind::Array) {
    out.push_back('[');
    return open;
  }
  open.sorted.reserve(value.members.size());
  for (const Member& m : value.members) open.sorted.push_back(&m);
  // Pointers are sorted, so the members themselves stay in place; the stable sort keeps members of
  // equal name in their stored order.
  std::stable_sort(open.sorted.begin(), open.sorted.end(),
                   [](const Member* a, const Member* b) { return a->name < b->name; });
  out.push_back('{');
  return open;
}

void writeValue(std::string& out, const Value& root) {
  auto isContainer = [](const Value& v) {
    return v.kind == Value::Kind::Array || v.kind == Value::Kind::Object;
  };
  if (!isContainer(root)) {
    writeScalar(out, root);
    return;
  }
  std::vector<Open> stack;
  stack.push_back(openContainer(out, root));
  while (!stack.empty()) {
    Open& top = stack.back();
    bool isArray = top.value->kind == Value::Kind::Array;
    size_t count = isArray ? top.value->items.size() : top.sorted.size();
    // An empty container gets here on its first turn, so it comes out as [] or {}.
    if (top.next == count) {
      out.push_back(isArray ? ']' : '}');
      stack.pop_back();
      continue;
    }
    if (top.next > 0) out.push_back(',');
    const Value* element;
    if (isArray) {
      element = &top.value->items[top.next];
    } else {
      writeString(out, top.sorted[top.next]->name);
      out.push_back(':');
      element = &top.sorted[top.next]->value;
    }
    // The count moves on before a child is pushed: the push may reallocate the stack and leave
    // `top` dangling, and the parent must resume at its next element.
    ++top.next;
    if (isContainer(*element)) {
      stack.push_back(openContainer(out, *element));  // `top` is not used after this
    } else {
      writeScalar(out, *element);
    }
  }
}

}  // namespace

std::string write(const Value& value) {
  std::string out;
  writeValue(out, value);
  return out;
}

}  // namespace envhatch::json
