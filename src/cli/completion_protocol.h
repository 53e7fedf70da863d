#pragma once

// What the completion scripts and the program say to each other: the hidden commands that a
// script calls and the directive bits that the program answers with.

namespace envhatch::cli {

inline constexpr const char* kCompleteCommandName = "__complete";
inline constexpr const char* kCompleteNoDescCommandName = "__completeNoDesc";

// Bits of the completion directive that tells a script how to treat the candidates.
enum Directive : int {
  kDirectiveError = 1,          // offer nothing
  kDirectiveNoSpace = 2,        // add no space after the completed word
  kDirectiveNoFileComp = 4,     // do not fall back to file names
  kDirectiveFilterFileExt = 8,  // the candidates are extensions to filter file names by
  kDirectiveFilterDirs = 16,    // directory names only (within the one candidate, if any)
  kDirectiveKeepOrder = 32,     // keep the candidates in the given order
};

}  // namespace envhatch::cli
