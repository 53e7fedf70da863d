#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "cli/command.h"
#include "cli/completion_protocol.h"
#include "support/output.h"

namespace envhatch::cli {

// The names of the set bits joined by ", ", or "Default" when none is set.
std::string directiveNames(int directive);

struct CompletionAnswer {
  std::vector<std::string> lines;  // one per candidate, as written to standard output
  int directive = 0;
  std::vector<std::string> errors;  // reported as "[Debug] [Error] <text>" lines
};

// Answers a completion request for the tree below `root`. `words` is the command line being
// completed without the program's name; its last word is the one under the cursor.
CompletionAnswer answerCompletion(Command& root, const std::vector<std::string>& words,
                                  bool descriptions);

// Adds `completion` with its bash, zsh, fish and powershell commands below `root`, unless it
// is there already. Scripts are written to `out`.
void addCompletionCommands(Command& root, Output& out);

// The hidden command that answers completion requests, also called __completeNoDesc.
std::unique_ptr<Command> makeCompleteCommand(Command& root, Output& out, Output& err,
                                             std::function<std::string()> debugFile);

}  // namespace envhatch::cli
