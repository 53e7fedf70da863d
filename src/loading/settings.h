#pragma once

// The plain records of a load: what the options and the project file ask for, and the secrets
// that come back.

#include <map>
#include <string>
#include <vector>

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

}  // namespace envhatch
