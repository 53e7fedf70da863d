#pragma once

#include <cstddef>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "cli/command.h"
#include "support/error.h"
#include "support/output.h"

namespace envhatch::cli {

// Settings of one run that come from outside the command line.
struct RunContext {
  // BASH_COMP_DEBUG_FILE, asked for only when a completion answer has something to log;
  // empty (or no function): none.
  std::function<std::string()> completionDebugFile;
  // Told where the option parser took the value of a secret option: the index among the words
  // given to execute and the value's first byte in that word; called before any handler runs.
  std::function<void(size_t word, size_t offset)> secretValueSeen;
};

// Adds below the root, unless they are there already: the `help` command, the `completion`
// command with its shell commands, and the hidden command that answers completion requests.
// Help, scripts and answers go to `out`; the unknown-topic text and completion notes to `err`.
void addAutomaticCommands(Command& root, Output& out, Output& err,
                          const RunContext& context);

// Runs `words` (the command line without the program's name) against the tree rooted at
// `root`: prints help, version, completion output and error reports itself, and calls the
// selected handler. Returns the error that ended the run (already reported with "Error: "),
// or nothing when it ended well.
Result<> execute(Command& root, const std::vector<std::string>& words, Output& out,
                 Output& err, const RunContext& context);

}  // namespace envhatch::cli
