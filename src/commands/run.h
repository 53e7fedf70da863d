#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "loading/settings.h"
#include "platform/environment.h"
#include "support/error.h"

namespace envhatch {

enum class OnLoadFailure { Stop, Continue };

// The run subcommand: loads the secrets and runs args[0] with args as its argument vector
// and the secrets added to the environment; fails unless the child ends with status 0.
Result<> runCommandWithSecrets(const Settings& settings, const platform::Environment& environment,
                               const std::vector<std::string>& args, OnLoadFailure onLoadFailure,
                               std::ostream& err);

}  // namespace envhatch
