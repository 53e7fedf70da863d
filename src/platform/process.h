#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/environment.h"
#include "support/error.h"

namespace envhatch::platform {

// Finds a program the way a POSIX shell does: a name holding "/" is used as it stands
// (it must exist); a bare name is searched in the PATH of `environment`. Errors read
// exec: "NAME": <reason>, the reasons being "executable file not found in $PATH" and
// "cannot run executable found relative to current directory" (a match through an empty
// or relative PATH entry).
Result<std::string> findProgram(const std::string& name, const Environment& environment);

// How a child ended.
struct ExitStatus {
  int code = 0;                 // valid when signal is 0
  int signal = 0;               // the signal that ended it, or 0
};

// "exit status N" or "signal: <name>"; nullopt for a clean exit with code 0.
std::optional<std::string> describeExit(const ExitStatus& status);

struct CapturedRun {
  ExitStatus status;
  std::string standardOutput;
  std::string standardError;
};

// Runs `path` with `arguments` (argv[0] included) and the environment entries given,
// standard input from the null device, both output streams collected in full. Waits with
// no time limit.
Result<CapturedRun> runCaptured(const std::string& path, const std::vector<std::string>& arguments,
                                const std::vector<std::string>& environment);

// Runs `path` with `arguments` (argv[0] included) and the environment entries given,
// sharing this process's standard streams and directory; forwards termination signals
// sent to this process to the child and waits for it.
Result<ExitStatus> runInherited(const std::string& path, const std::vector<std::string>& arguments,
                                const std::vector<std::string>& environment);

}  // namespace envhatch::platform
