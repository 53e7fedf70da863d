#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "loading/settings.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "support/error.h"
#include "support/output.h"

namespace envhatch {

enum class OnLoadFailure { Stop, Continue };

// What becomes of the way the child ended: an error unless it ended with status 0, or
// (PassOn) the child's own status as the program's.
enum class ChildStatus { Report, PassOn };

// ENVHATCH_RUN_STATUS: unset or empty reports, "child" passes on; any other value fails with
// a text that names the variable.
Result<ChildStatus> childStatusFrom(const platform::Environment& environment);

// The status a POSIX shell gives for a child that ended so: its exit code, or 128 plus the
// number of the signal that ended it. On Windows, the whole 32-bit exit code.
int statusOf(const platform::ExitStatus& status);

// The run subcommand: loads the secrets and runs args[0] with args as its argument vector
// and the secrets added to the environment. As ENVHATCH_RUN_STATUS asks (checked before
// anything is loaded), fails unless the child ends with status 0, or returns statusOf the
// child for the program to end with. Failures of the load, the lookup and the start are
// errors either way.
Result<std::optional<int>> runCommandWithSecrets(const Settings& settings,
                                                 const platform::Environment& environment,
                                                 const std::vector<std::string>& args,
                                                 OnLoadFailure onLoadFailure, Output& err);

}  // namespace envhatch
