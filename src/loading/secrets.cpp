#include "loading/secrets.h"

#include <memory>
#include <optional>

#include "loading/config.h"
#include "loading/login.h"
#include "loading/merge.h"
#include "loading/resolve.h"
#include "support/text.h"
#include "vault/client.h"

namespace envhatch {

namespace {

constexpr std::string_view kPathsRequired =
    "path(s) are required: provide them with --path flag, ENVHATCH_PATH environment variable, "
    "or in .ovix.json config file";

// Runs the method that chooseTokenSource picks.
Result<std::string> obtainToken(vault::VaultClient& client, Settings& settings,
                                const platform::Environment& environment, std::ostream& notes) {
  switch (chooseTokenSource(settings, environment)) {
    case TokenSource::VaultProgram:
      return lookupCliToken(environment);
    case TokenSource::Jwt:
      return loginJwt(client, environment.get("VAULT_ID_TOKEN"), settings, notes);
    case TokenSource::AppRole:
      return loginAppRole(client, settings);
    case TokenSource::Environment:
      break;
  }
  return environment.get("VAULT_TOKEN");
}

}  // namespace

void resolveSettings(Settings& settings, const std::optional<Config>& config,
                     const platform::Environment& environment) {
  if (config) {
    if (settings.Paths.empty()) {
      if (!config->Secrets.Path.empty()) {
        settings.Paths = {config->Secrets.Path};
      } else if (!config->Secrets.Paths.empty()) {
        settings.Paths = config->Secrets.Paths;
      }
    }
    if (settings.Role.empty()) settings.Role = config->Secrets.Role;
    if (settings.Engine.empty()) settings.Engine = config->Secrets.Engine;
  }
  if (settings.Paths.empty()) {
    if (std::string paths = environment.get("ENVHATCH_PATH"); !paths.empty()) {
      settings.Paths = text::split(paths, ',');
    }
  }
  if (settings.Role.empty()) settings.Role = environment.get("ENVHATCH_ROLE");
  if (settings.Engine.empty()) settings.Engine = environment.get("ENVHATCH_ENGINE");
  if (settings.Engine.empty()) settings.Engine = "kv";
  if (settings.RoleID.empty()) settings.RoleID = environment.get("VAULT_ROLE_ID");
  if (settings.SecretID.empty()) settings.SecretID = environment.get("VAULT_SECRET_ID");
}

TokenSource chooseTokenSource(const Settings& settings, const platform::Environment& environment) {
  const bool hasToken = !environment.get("VAULT_TOKEN").empty();
  const bool hasIdToken = !environment.get("VAULT_ID_TOKEN").empty();
  const bool hasRoleId = !settings.RoleID.empty();
  const bool hasSecretId = !settings.SecretID.empty();
  if (!hasToken && !hasIdToken && !hasRoleId && !hasSecretId) return TokenSource::VaultProgram;
  if (hasIdToken) return TokenSource::Jwt;
  if (hasRoleId && hasSecretId) return TokenSource::AppRole;
  return TokenSource::Environment;
}

Result<SecretEnv> getSecrets(Settings& settings, const platform::Environment& environment,
                             std::ostream& notes) {
  Result<std::optional<Config>> config = loadConfig();
  if (!config) return std::unexpected(config.error());
  resolveSettings(settings, *config, environment);

  // Blank entries count here; they are skipped when the secrets are read.
  if (settings.Paths.empty()) return fail(std::string(kPathsRequired));

  Result<std::unique_ptr<vault::VaultClient>> client = vault::newVaultClient(environment);
  if (!client) return fail("failed to create Vault client", client.error());

  Result<std::string> token = obtainToken(**client, settings, environment, notes);
  if (!token) return std::unexpected(token.error());
  (*client)->setToken(*token);

  SecretEnv secrets;
  for (const std::string& entry : settings.Paths) {
    const std::string path(text::trimSpace(entry));
    if (path.empty()) continue;
    Result<vault::KvSecret> secret = (*client)->readKvSecret(settings.Engine, path);
    if (!secret) return fail("failed to read secrets from path " + path, secret.error());
    if (!secret->data) return fail("no secrets found at path: " + path);
    mergeSecret(secrets, *secret->data);
  }
  return secrets;
}

}  // namespace envhatch
