#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "cli/command.h"

namespace envhatch::cli {

// Bits of the completion directive that tells a script how to treat the candidates.
enum Directive : int {
  kDirectiveError = 1,          // offer nothing
  kDirectiveNoSpace = 2,        // add no space after the completed word
  kDirectiveNoFileComp = 4,     // do not fall back to file names
  kDirectiveFilterFileExt = 8,  // the candidates are extensions to filter file names by
  kDirectiveFilterDirs = 16,    // directory names only (within the one candidate, if any)
  kDirectiveKeepOrder = 32,     // keep the candidates in the given order
};

// The names of the set bits joined by ", ", or "Default" when none is set.
std::string directiveNames(int directive);

inline constexpr const char* kCompleteCommandName = "__complete";
inline constexpr const char* kCompleteNoDescCommandName = "__completeNoDesc";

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
void addCompletionCommands(Command& root, std::ostream& out);

// The hidden command that answers completion requests, also called __completeNoDesc.
std::unique_ptr<Command> makeCompleteCommand(Command& root, std::ostream& out, std::ostream& err,
                                             std::function<std::string()> debugFile);

}  // namespace envhatch::cli
