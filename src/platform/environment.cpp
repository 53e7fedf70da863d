#include "platform/environment.h"

extern char** environ;

namespace envhatch::platform {

std::string_view entryName(std::string_view entry) {
  size_t from = entry.starts_with('=') ? 1 : 0;
  size_t equals = entry.find('=', from);
  return equals == std::string_view::npos ? entry : entry.substr(0, equals);
}

std::string Environment::get(std::string_view name) const {
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    std::string_view entry = *it;
    if (entryName(entry) == name && entry.size() > name.size()) {
      return std::string(entry.substr(name.size() + 1));
    }
    if (entryName(entry) == name) return {};
  }
  return {};
}

bool Environment::has(std::string_view name) const {
  for (const std::string& entry : entries_) {
    if (entryName(entry) == name && entry.size() > name.size()) return true;
  }
  return false;
}

Environment currentEnvironment() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    entries.emplace_back(*entry);
  }
  return Environment(std::move(entries));
}

}  // namespace envhatch::platform
