/*
 * Looks variables up by scanning the stored entries, each compared through entryName() and the
 * name-case rule.
 */
#include "platform/environment.h"

#include "support/text.h"

namespace envhatch::platform {

std::string_view entryName(std::string_view entry) {
  size_t from = entry.starts_with('=') ? 1 : 0;
  size_t equals = entry.find('=', from);
  return equals == std::string_view::npos ? entry : entry.substr(0, equals);
}

bool Environment::named(std::string_view entry, std::string_view name) const {
  std::string_view entryKey = entryName(entry);
  if (nameCase_ == NameCase::Sensitive) return entryKey == name;
  // get() cuts the value at the length of the asked name, so a match must have exactly that
  // length.
  return entryKey.size() == name.size() && text::toUpper(entryKey) == text::toUpper(name);
}

std::string Environment::get(std::string_view name) const {
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    std::string_view entry = *it;
    if (!named(entry, name)) continue;
    // "A=" is longer than its name and gives an empty value; a bare "A" has no value to cut out.
    if (entry.size() > name.size()) return std::string(entry.substr(name.size() + 1));
    return {};
  }
  return {};
}

bool Environment::has(std::string_view name) const {
  for (const std::string& entry : entries_) {
    // A bare "A" without "=" does not count as set.
    if (named(entry, name) && entry.size() > name.size()) return true;
  }
  return false;
}

}  // namespace envhatch::platform
