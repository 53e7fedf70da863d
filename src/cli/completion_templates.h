#pragma once

// The completion scripts in src/cli/completion/, embedded by the build. In them @PROGRAM@
// stands for the program's name, @FUNC@ for a form of it fit for function names, and
// @REQUEST@ for the hidden command that answers completion requests.

namespace envhatch::cli {

extern const char* const kBashTemplate;
extern const char* const kZshTemplate;
extern const char* const kFishTemplate;
extern const char* const kPowershellTemplate;

}  // namespace envhatch::cli
