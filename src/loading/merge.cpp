#include "loading/merge.h"

#include <map>

#include "support/text.h"

namespace envhatch {

std::string valueText(const json::Value& value) {
  switch (value.kind) {
    case json::Value::Kind::Null:
      return "<nil>";
    case json::Value::Kind::Bool:
      return value.boolean ? "true" : "false";
    case json::Value::Kind::Number:
    case json::Value::Kind::String:
      return value.text;
    case json::Value::Kind::Array: {
      std::string out = "[";
      for (size_t i = 0; i < value.items.size(); ++i) {
        if (i > 0) out += ' ';
        out += valueText(value.items[i]);
      }
      return out + "]";
    }
    case json::Value::Kind::Object: {
      std::map<std::string, const json::Value*> sorted;
      for (const json::Member& member : value.members) sorted[member.name] = &member.value;
      std::string out = "map[";
      bool first = true;
      for (const auto& [name, member] : sorted) {
        if (!first) out += ' ';
        first = false;
        out += name + ":" + valueText(*member);
      }
      return out + "]";
    }
  }
  return {};
}

void mergeSecret(SecretEnv& secrets, const std::vector<json::Member>& data) {
  for (const json::Member& member : data) {
    secrets[text::toUpper(member.name)] = valueText(member.value);
  }
}

}  // namespace envhatch
