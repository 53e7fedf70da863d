/*
 * Fills each empty setting from the next source in turn and never overwrites one already set. The
 * order of the steps is the precedence, so moving one changes which source wins. Paths may still
 * be empty at the end, which getSecrets reports as an error.
 */
#include "loading/resolve.h"

#include "support/text.h"

namespace envhatch {

Settings resolveSettings(const Settings& given, const std::optional<Config>& config,
                         const platform::Environment& environment) {
  Settings settings = given;
  if (config) {
    if (settings.Paths.empty()) {
      // A single Path stays one entry, commas included, and hides Paths: "a,b" is not split.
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
  // These two are not taken from the project file.
  if (settings.RoleID.empty()) settings.RoleID = environment.get("VAULT_ROLE_ID");
  if (settings.SecretID.empty()) settings.SecretID = environment.get("VAULT_SECRET_ID");
  return settings;
}

}  // namespace envhatch
