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

}  // namespace

Result<SecretEnv> getSecrets(const Settings& given, const platform::Environment& environment,
                             std::ostream& notes) {
  Result<std::optional<Config>> config = loadConfig();
  if (!config) return std::unexpected(config.error());
  const Settings settings = resolveSettings(given, *config, environment);

  // Blank entries count here; they are skipped when the secrets are read.
  if (settings.Paths.empty()) return fail(std::string(kPathsRequired));

  Result<std::unique_ptr<vault::VaultClient>> client = vault::newVaultClient(environment);
  if (!client) return fail("failed to create Vault client", client.error());

  Result<std::string> token = obtainToken(**client, settings, environment, notes);
  if (!token) return std::unexpected(token.error());
  (*client)->setToken(*token);

  std::vector<std::string> paths;
  for (const std::string& entry : settings.Paths) {
    if (std::string_view path = text::trimSpace(entry); !path.empty()) paths.emplace_back(path);
  }
  SecretEnv secrets;
  std::optional<Error> failure;
  size_t index = 0;
  // Merged in path order: a later path wins.
  (*client)->readKvSecrets(settings.Engine, paths, [&](Result<vault::KvSecret> secret) {
    const std::string& path = paths[index++];
    if (!secret) {
      failure = fail("failed to read secrets from path " + path, secret.error()).error();
    } else if (!secret->data) {
      failure = fail("no secrets found at path: " + path).error();
    } else {
      mergeSecret(secrets, std::move(*secret->data));
    }
    return !failure;
  });
  if (failure) return std::unexpected(std::move(*failure));
  return secrets;
}

}  // namespace envhatch
