#include "loading/merge.h"

#include <map>
#include <utility>
#include <vector>

#include "support/text.h"
#include "support/wipe.h"

namespace envhatch {

namespace {

std::string scalarText(const json::Value& value) {
  switch (value.kind) {
    case json::Value::Kind::Null: return "<nil>";
    case json::Value::Kind::Bool: return value.boolean ? "true" : "false";
    default: return value.text;
  }
}

bool isContainer(const json::Value& value) {
  return value.kind == json::Value::Kind::Array || value.kind == json::Value::Kind::Object;
}

// An array or object being written: its elements in writing order, with the member names of
// an object ("name:").
struct Open {
  std::vector<std::pair<std::string, const json::Value*>> elements;
  size_t next = 0;
};

Open open(std::string& out, const json::Value& value) {
  Open frame;
  if (value.kind == json::Value::Kind::Array) {
    out += '[';
    for (const json::Value& item : value.items) frame.elements.emplace_back("", &item);
    return frame;
  }
  // Names in ascending order; of a repeated name the last member counts.
  std::map<std::string, const json::Value*> sorted;
  for (const json::Member& member : value.members) sorted[member.name] = &member.value;
  out += "map[";
  for (const auto& [name, member] : sorted) frame.elements.emplace_back(name + ":", member);
  return frame;
}

}  // namespace

// Written with a stack of its own rather than by recursion: a value may be nested as deep as
// the JSON reader allows.
std::string valueText(const json::Value& value) {
  if (!isContainer(value)) return scalarText(value);
  std::string out;
  std::vector<Open> stack;
  stack.push_back(open(out, value));
  while (!stack.empty()) {
    Open& top = stack.back();
    if (top.next == top.elements.size()) {
      out += ']';
      stack.pop_back();
      continue;
    }
    if (top.next > 0) out += ' ';
    const auto& [prefix, element] = top.elements[top.next++];
    out += prefix;
    if (isContainer(*element)) {
      stack.push_back(open(out, *element));  // `top` is not used after this
    } else {
      out += scalarText(*element);
    }
  }
  return out;
}

namespace {

// Wipes every text of `value` and of what it holds, with a stack of its own.
void wipeValue(json::Value& value) {
  std::vector<json::Value*> pending{&value};
  while (!pending.empty()) {
    json::Value* next = pending.back();
    pending.pop_back();
    wipe::text(next->text);
    for (json::Value& item : next->items) pending.push_back(&item);
    for (json::Member& member : next->members) {
      wipe::text(member.name);
      pending.push_back(&member.value);
    }
  }
}

}  // namespace

void mergeSecret(SecretEnv& secrets, std::vector<json::Member> data) {
  for (json::Member& member : data) {
    std::string& stored = secrets[text::toUpper(member.name)];
    // A value that a later pair of the same name replaces is wiped, not just let go.
    wipe::text(stored);
    if (member.value.kind == json::Value::Kind::String) {
      stored = std::move(member.value.text);
    } else {
      stored = valueText(member.value);
    }
    wipeValue(member.value);
  }
}

void wipeSecrets(SecretEnv& secrets) {
  for (auto& [name, value] : secrets) wipe::text(value);
  secrets.clear();
}

}  // namespace envhatch
