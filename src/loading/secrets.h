#pragma once

#include <iosfwd>
#include <map>
#include <string>
#include <vector>

#include "platform/environment.h"
#include "support/error.h"

namespace envhatch {

// The load settings: the root options write into them, getSecrets completes them.
// Empty text and an empty list mean "not given".
struct Settings {
  std::vector<std::string> Paths;
  std::string Role;
  std::string Engine;
  std::string RoleID;
  std::string SecretID;
};

// The merged secrets: upper-cased names to values. Ordered, so that every writer walks it
// in ascending byte order of the names and output is stable from run to run.
using SecretEnv = std::map<std::string, std::string>;

// Completes a copy of `settings` from the project file, the environment and defaults, creates the
// Vault client, obtains a token and reads every path. Notes (such as a derived role) go to
// `notes`. With an error, no secrets are returned.
Result<SecretEnv> getSecrets(const Settings& settings, const platform::Environment& environment,
                             std::ostream& notes);

}  // namespace envhatch
