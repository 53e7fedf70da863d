#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/command.h"

namespace envhatch::cli {

// One aligned line per option that is not hidden, in ascending byte order of the long names:
// "  -p, --path strings   help" or "      --role-id string   help".
std::string optionLines(std::vector<Option*> options);

// "Usage:" with the use line, the subcommands, the options of the command and those it
// inherits, ending in a line feed.
std::string usageText(Command& command);

// The long (or short) text, an empty line, then the usage text.
std::string helpText(Command& command);

// "envhatch version v0.8\n".
std::string versionLine(const Command& root);

// The fewest single-byte insertions, deletions and substitutions that turn `a` into `b`.
size_t editDistance(std::string_view a, std::string_view b);

// Available subcommands of `command`, in the order of adding, whose lowered name is within
// edit distance 2 of the lowered word or begins with it.
std::vector<std::string> suggestionsFor(const Command& command, std::string_view word);

// "unknown command \"x\" for \"envhatch\"" and, with suggestions, "\n\nDid you mean
// this?\n\t...\n".
std::string unknownCommandText(const Command& command, std::string_view word);

}  // namespace envhatch::cli
