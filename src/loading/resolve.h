#pragma once

#include <optional>

#include "loading/config.h"
#include "loading/secrets.h"
#include "platform/environment.h"

namespace envhatch {

// The settings with the members that the options left empty filled: from the project file, then
// from the environment, then the engine "kv". Entries are taken unchanged (ENVHATCH_PATH is split
// at every ",", nothing is trimmed).
Settings resolveSettings(const Settings& given, const std::optional<Config>& config,
                         const platform::Environment& environment);

// Where the token for the reads comes from.
enum class TokenSource {
  VaultProgram,  // no credential at all: ask the installed vault program
  Jwt,           // VAULT_ID_TOKEN, whatever else is set
  AppRole,       // RoleID and SecretID both set
  Environment,   // VAULT_TOKEN as it is, possibly empty
};

TokenSource chooseTokenSource(const Settings& settings, const platform::Environment& environment);

}  // namespace envhatch
