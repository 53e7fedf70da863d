/*
 * Copies the strings of environ, up to its closing null, into an Environment that compares names
 * with case.
 */
#include "platform/environment.h"

extern char** environ;

namespace envhatch::platform {

Environment currentEnvironment() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    entries.emplace_back(*entry);
  }
  return Environment(std::move(entries), NameCase::Sensitive);
}

}  // namespace envhatch::platform
