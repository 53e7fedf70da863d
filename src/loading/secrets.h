#pragma once

#include <iosfwd>

#include "loading/settings.h"
#include "platform/environment.h"
#include "support/error.h"
#include "support/output.h"

namespace envhatch {

// ENVHATCH_REVOKE_TOKEN: "1" asks for a token obtained by a login to be revoked once read
// with; unset or empty does not. Any other value fails with a text that names the variable.
Result<bool> revokeLoginTokenFrom(const platform::Environment& environment);

// Completes a copy of `settings` from the project file, the environment and defaults, creates the
// Vault client, obtains a token and reads every path. A token from a login (AppRole, JWT) is
// revoked after the reads when ENVHATCH_REVOKE_TOKEN asks; a failed revocation is a warning.
// Notes (such as a derived role) and warnings go to `notes`. With an error, no secrets are
// returned.
Result<SecretEnv> getSecrets(const Settings& settings, const platform::Environment& environment,
                             Output& notes);

}  // namespace envhatch
