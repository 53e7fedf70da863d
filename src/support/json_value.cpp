#include "support/json.h"

#include <new>
#include <utility>
#include <vector>
#include "support/text.h"

namespace envhatch::json {

const Value* findMember(const Value& object, std::string_view name) {
  if (object.kind != Value::Kind::Object) return nullptr;
  const Value* found = nullptr;
  for (const Member& member : object.members) {
    if (text::equalFold(member.name, name)) found = &member.value;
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

namespace {

// The value without its elements.
Value shallowCopy(const Value& value) {
  Value copy;
  copy.kind = value.kind;
  copy.boolean = value.boolean;
  copy.text = value.text;
  return copy;
}

}  // namespace

Value::Value(const Value& other) : kind(other.kind), boolean(other.boolean), text(other.text) {
  // Pairs of a source and the copy whose elements are still to be made.
  std::vector<std::pair<const Value*, Value*>> pending{{&other, this}};
  while (!pending.empty()) {
    auto [from, to] = pending.back();
    pending.pop_back();
    // Reserved first, so that the addresses handed on below stay valid.
    to->items.reserve(from->items.size());
    to->members.reserve(from->members.size());
    for (const Value& item : from->items) to->items.push_back(shallowCopy(item));
    for (const Member& member : from->members) {
      to->members.push_back(Member{member.name, shallowCopy(member.value)});
    }
    for (size_t i = 0; i < from->items.size(); ++i) {
      pending.emplace_back(&from->items[i], &to->items[i]);
    }
    for (size_t i = 0; i < from->members.size(); ++i) {
      pending.emplace_back(&from->members[i].value, &to->members[i].value);
    }
  }
}

Value& Value::operator=(const Value& other) {
  if (this != &other) *this = Value(other);
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  if (this == &other) return *this;
  // The old elements go through the destructor below, which does not recurse.
  Value old(std::move(*this));
  kind = other.kind;
  boolean = other.boolean;
  text = std::move(other.text);
  items = std::move(other.items);
  members = std::move(other.members);
  return *this;
}

Value::~Value() {
  if (items.empty() && members.empty()) return;
  // Elements that have elements of their own are moved out onto a list of ours before they
  // are destroyed, so that each one is freed with its elements already gone; the others are
  // freed where they are.
  std::vector<Value> pending;
  auto takeElements = [&pending](Value& value) {
    auto take = [&pending](Value& element) {
      if (!element.items.empty() || !element.members.empty()) {
        pending.push_back(std::move(element));
      }
    };
    for (Value& item : value.items) take(item);
    for (Member& member : value.members) take(member.value);
    value.items.clear();
    value.members.clear();
  };
  // Without memory for that list the rest is freed the ordinary way, element by element.
  try {
    takeElements(*this);
    while (!pending.empty()) {
      Value last = std::move(pending.back());
      pending.pop_back();
      takeElements(last);
    }
  } catch (const std::bad_alloc&) {
  }
}

std::string wrongKind(Value::Kind found, std::string_view place, std::string_view expected) {
  return "cannot read " + std::string(kindName(found)) + " into " + std::string(place) +
         ": expected " + std::string(expected);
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
