#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

#include "loading/settings.h"
#include "platform/environment.h"
#include "support/error.h"
#include "support/output.h"
#include "vault/client.h"

namespace envhatch {

// The token that the installed `vault` program reports for the current user ("data"."id" of
// `vault token lookup -format=json`); empty when its output names none. Errors begin with
// "failed to get token from vault CLI: " or "failed to parse vault CLI output: ".
Result<std::string> lookupCliToken(const platform::Environment& environment);

// Parses the `vault token lookup` output; exposed for tests.
Result<std::string> parseCliTokenOutput(std::string_view output);

// Exchanges the ID token at auth/jwt/login. Without `settings.Role` the role is derived from
// the first path, with a note on `notes`. Leaves the client's token set to
// the ID token. Errors begin with "failed to resolve ID token: ".
Result<std::string> loginJwt(vault::VaultClient& client, const std::string& idToken,
                             const Settings& settings, Output& notes);

// Exchanges settings.RoleID and settings.SecretID at auth/approle/login with the client's
// token unchanged. Errors begin with "failed to authenticate with AppRole: ".
Result<std::string> loginAppRole(vault::VaultClient& client, const Settings& settings);

// The role derived from a path: every "/" replaced by "_".
std::string roleFromPath(std::string_view path);

// Where the token for the reads comes from.
enum class TokenSource {
  VaultProgram,  // no credential at all: ask the installed vault program
  Jwt,           // VAULT_ID_TOKEN, whatever else is set
  AppRole,       // RoleID and SecretID both set
  Environment,   // VAULT_TOKEN as it is, possibly empty
};

TokenSource chooseTokenSource(const Settings& settings, const platform::Environment& environment);

// Runs the method that chooseTokenSource picks and returns the token it gives.
Result<std::string> obtainToken(vault::VaultClient& client, const Settings& settings,
                                const platform::Environment& environment, Output& notes);

}  // namespace envhatch
