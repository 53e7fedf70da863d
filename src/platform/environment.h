#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace envhatch::platform {

// How names of environment variables compare: with case (POSIX) or without (Windows).
enum class NameCase { Sensitive, Insensitive };

// The process environment, read once at start and passed down. Entries keep the order in
// which the operating system gives them ("NAME=value" texts).
class Environment {
 public:
  Environment() = default;
  explicit Environment(std::vector<std::string> entries, NameCase nameCase = NameCase::Sensitive)
      : entries_(std::move(entries)), nameCase_(nameCase) {}

  // The value of the last entry named `name` (names compared as the system does); empty when
  // it is not set. Empty counts as not set everywhere in this program.
  std::string get(std::string_view name) const;

  // True when an entry of that name exists, even with an empty value.
  bool has(std::string_view name) const;

  const std::vector<std::string>& entries() const { return entries_; }

 private:
  bool named(std::string_view entry, std::string_view name) const;

  std::vector<std::string> entries_;
  NameCase nameCase_ = NameCase::Sensitive;
};

// The name of a "NAME=value" entry: the part before its first "=". An entry that begins
// with "=" (a Windows per-drive directory such as "=C:=C:\x") keeps that first "=" in its
// name. An entry without "=" is all name.
std::string_view entryName(std::string_view entry);

// The environment of this process, names compared as the system does.
Environment currentEnvironment();

}  // namespace envhatch::platform
