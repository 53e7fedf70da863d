#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/environment.h"
#include "support/error.h"

namespace envhatch::platform {

// Finds a program the way a POSIX shell does: a name holding "/" is used as it stands
// (it must be an executable file); a bare name is searched in the PATH of `environment`.
// Errors read exec: "NAME": <reason>, the reasons being the system's text for a name with
// "/", "executable file not found in $PATH" and "cannot run executable found relative to
// current directory" (a match through an empty or relative PATH entry); an empty name gives
// "exec: no command".
Result<std::string> findProgram(const std::string& name, const Environment& environment);

// How a child ended.
struct ExitStatus {
  int code = 0;    // valid when signal is 0
  int signal = 0;  // the signal that ended it, or 0
};

// "exit status N" or "signal: <description>" ("signal: terminated"); nullopt for a clean
// exit with code 0.
std::optional<std::string> describeExit(const ExitStatus& status);

struct CapturedRun {
  ExitStatus status;
  std::string standardOutput;
  std::string standardError;
};

// Runs `path` with `arguments` (argv[0] included) and the environment entries given
// (reduced first, see reduceEnvironment), standard input from the null device, both output
// streams collected in full. Waits with no time limit. A start failure reads
// "fork/exec PATH: <reason>".
Result<CapturedRun> runCaptured(const std::string& path, const std::vector<std::string>& arguments,
                                const std::vector<std::string>& environment);

// Runs `path` with `arguments` (argv[0] included) and the environment entries given
// (reduced first), sharing this process's standard streams and directory, and waits for
// it. While it runs, SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGUSR1 and SIGUSR2 sent to this
// process by another process are passed on to the child; the same signals raised by the
// terminal for the whole process group are not, as the child got them already.
Result<ExitStatus> runInherited(const std::string& path, const std::vector<std::string>& arguments,
                                const std::vector<std::string>& environment);

// The executable file name of the parent process ("explorer.exe"), where the system can tell
// it; nullopt when it cannot.
std::optional<std::string> parentProcessName();

}  // namespace envhatch::platform
