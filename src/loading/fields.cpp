#include "loading/fields.h"

namespace envhatch::fields {

namespace {

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool sameName(std::string_view name, std::string_view field) {
  if (name.size() != field.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (lowerAscii(name[i]) != lowerAscii(field[i])) return false;
  }
  return true;
}

std::string wrongKind(json::Value::Kind found, std::string_view place, std::string_view expected) {
  return "cannot read " + std::string(json::kindName(found)) + " into " + std::string(place) +
         ": expected " + std::string(expected);
}

}  // namespace envhatch::fields
