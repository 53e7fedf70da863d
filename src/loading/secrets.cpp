#include "loading/secrets.h"

#include <memory>
#include <optional>

#include "loading/config.h"
#include "loading/login.h"
#include "loading/merge.h"
#include "loading/resolve.h"
#include "support/output.h"
#include "support/text.h"
#include "vault/client.h"

namespace envhatch {

namespace {

constexpr std::string_view kPathsRequired =
    "path(s) are required: provide them with --path flag, ENVHATCH_PATH environment variable, "
    "or in .ovix.json config file";

// The error on one line, so that the warning stays one line: line breaks and tabs (an API
// error spans lines) become single spaces.
std::string oneLine(std::string_view text) {
  std::string line;
  bool gap = false;
  for (char c : text::trimSpace(text)) {
    if (c == '\n' || c == '\r' || c == '\t') {
      gap = true;
      continue;
    }
    if (gap && !line.empty() && line.back() != ' ') line.push_back(' ');
    gap = false;
    line.push_back(c);
  }
  return text::escapeControls(line);
}

}  // namespace

Result<bool> revokeLoginTokenFrom(const platform::Environment& environment) {
  const std::string value = environment.get("ENVHATCH_REVOKE_TOKEN");
  if (value.empty()) return false;
  if (value == "1") return true;
  return fail("unknown ENVHATCH_REVOKE_TOKEN " + text::quote(value) + ": use 1, or leave it unset");
}

Result<SecretEnv> getSecrets(const Settings& given, const platform::Environment& environment,
                             Output& notes) {
  Result<bool> revoke = revokeLoginTokenFrom(environment);
  if (!revoke) return std::unexpected(revoke.error());
  Result<std::optional<Config>> config = loadConfig();
  if (!config) return std::unexpected(config.error());
  const Settings settings = resolveSettings(given, *config, environment);

  // Blank entries count here; they are skipped when the secrets are read.
  if (settings.Paths.empty()) return fail(std::string(kPathsRequired));

  Result<std::unique_ptr<vault::VaultClient>> client = vault::newVaultClient(environment);
  if (!client) return fail("failed to create Vault client", client.error());

  const TokenSource source = chooseTokenSource(settings, environment);
  Result<std::string> token = obtainToken(**client, settings, environment, notes);
  if (!token) return std::unexpected(token.error());
  (*client)->setToken(*token);
  // Only a token this run made is ours to end; one handed to us serves others too.
  const bool revokeAfterReads =
      *revoke && !token->empty() && (source == TokenSource::AppRole || source == TokenSource::Jwt);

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
  // Whether the reads succeeded or not, the token is of no further use.
  if (revokeAfterReads) {
    if (Result<> revoked = (*client)->revokeToken(); !revoked) {
      notes << "warning: failed to revoke the login token: " << oneLine(revoked.error().text)
            << "\n";
      notes.flush();
    }
  }
  if (failure) return std::unexpected(std::move(*failure));
  return secrets;
}

}  // namespace envhatch
