#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace envhatch {

// The project file ".ovix.json". Members are kept exactly as the file gives them (not split,
// not trimmed); a missing member is empty.
struct Config {
  struct SecretsSection {
    std::vector<std::string> Paths;
    std::string Path;
    std::string Role;
    std::string Engine;
  };
  SecretsSection Secrets;
};

// Reads a project file's contents. Errors read as the JSON reader's text, or
// "cannot read <found> into <place>: expected <kind>" for a member of the wrong kind.
Result<Config> parseConfig(std::string_view document);

// Finds the nearest ".ovix.json", starting in `directory` (absolute, UTF-8) and walking up
// through its parents by path text, and parses it. nullopt: no file up to the root. The file found
// must be a regular file (a symbolic link to one counts) of at most 1 MiB that no other user
// could have written or put there; else the walk stops with "failed to read config file:
// ..." naming the file and the reason.
Result<std::optional<Config>> loadConfigFrom(const std::string& directory);

// loadConfigFrom the process's current directory.
Result<std::optional<Config>> loadConfig();

}  // namespace envhatch
