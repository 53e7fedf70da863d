#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/command.h"

namespace envhatch::cli {

struct Location {
  Command* command = nullptr;              // the selected command
  std::vector<std::string> words;          // the words without the names that selected it
  std::vector<size_t> origins;             // where each of `words` stood in the words given
  std::optional<std::string> unknownWord;  // set when a plain word names no subcommand of the root
};

// Finds the subcommand that `words` name, starting at `root`. Before the first "--", option
// words are passed over (with the next word when the option takes a value) and the first
// plain word must name a subcommand; that word is taken out and the search goes on there.
Location locate(Command& root, std::vector<std::string> words);

}  // namespace envhatch::cli
