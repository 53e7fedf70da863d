#include <iostream>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "cli/command.h"
#include "commands/env_file.h"
#include "commands/export.h"
#include "commands/run.h"
#include "loading/secrets.h"
#include "platform/environment.h"
#include "platform/protection.h"
#include "vault/http.h"

namespace {

// The values that the command-line options write into.
envhatch::Settings settings;
bool unquoted = false;
bool ignoreIfFail = false;

}  // namespace

int main(int argc, char** argv) {
  using namespace envhatch;
  using cli::Scope;
  platform::protectProcessMemory();
  if (Result<> http = vault::initHttp(); !http) {
    std::cerr << http.error().text << '\n';
    return 1;
  }
  const platform::Environment environment = platform::currentEnvironment();

  std::unique_ptr<cli::Command> root =
      cli::makeCommand("envhatch", "Load secrets from Vault and export them as environment variables");
  root->version = ENVHATCH_VERSION;
  cli::addListOption(*root, Scope::Persistent, "path", 'p',
                     "Comma-separated paths to the KV secrets (required)", settings.Paths);
  cli::addTextOption(*root, Scope::Persistent, "role", 'r',
                     "Role to use when resolving ID token (required if VAULT_ID_TOKEN is set)",
                     settings.Role);
  cli::addTextOption(*root, Scope::Persistent, "engine", 'e', "Name of the KV secrets engine",
                     settings.Engine);
  cli::addTextOption(*root, Scope::Persistent, "role-id", 0, "Role ID for AppRole authentication",
                     settings.RoleID);
  cli::addTextOption(*root, Scope::Persistent, "secret-id", 0,
                     "Secret ID for AppRole authentication", settings.SecretID);
  root->persistentOptions.back().secret = true;

  auto exportCommand = cli::makeCommand(
      "export", "Export secrets as bash commands",
      [&](cli::Command&, const std::vector<std::string>&) -> Result<> {
        return runExport(settings, environment, std::cout, std::cerr);
      });
  auto envCommand = cli::makeCommand(
      "env", "Create a .env file with the secrets",
      [&](cli::Command&, const std::vector<std::string>&) -> Result<> {
        return runEnvFile(settings, environment, unquoted ? Quoting::None : Quoting::Double,
                          std::cerr);
      });
  cli::addBoolOption(*envCommand, Scope::Local, "unquoted", 'u', "Do not wrap values in quotes",
                     unquoted);
  auto runCommand = cli::makeCommand(
      "run [command]", "Run a command with the secrets as environment variables",
      [&](cli::Command&, const std::vector<std::string>& args) -> Result<> {
        return runCommandWithSecrets(settings, environment, args,
                                     ignoreIfFail ? OnLoadFailure::Continue : OnLoadFailure::Stop,
                                     std::cerr);
      });
  cli::addBoolOption(*runCommand, Scope::Local, "ignore-if-fail", 0,
                     "Continue running command even if secret loading fails", ignoreIfFail);
  runCommand->argumentRule = cli::minimumArgs(1);

  root->add(std::move(exportCommand));
  root->add(std::move(envCommand));
  root->add(std::move(runCommand));

  std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
  // Read once; from here on `ps` shows asterisks in place of the secret ID.
  cli::overwriteSecretValues(*root, std::span<char*>(argv + (argc > 0 ? 1 : 0), argv + argc));
  Result<> outcome = cli::execute(*root, words, std::cout, std::cerr);
  if (!outcome) {
    std::cerr << outcome.error().text << '\n';
    return 1;
  }
  return 0;
}
