#pragma once

#include <iosfwd>

#include "loading/settings.h"
#include "platform/environment.h"
#include "support/error.h"

namespace envhatch {

// Completes a copy of `settings` from the project file, the environment and defaults, creates the
// Vault client, obtains a token and reads every path. Notes (such as a derived role) go to
// `notes`. With an error, no secrets are returned.
Result<SecretEnv> getSecrets(const Settings& settings, const platform::Environment& environment,
                             std::ostream& notes);

}  // namespace envhatch
