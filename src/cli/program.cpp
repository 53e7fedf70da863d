/*
 * Builds the command tree and ties each option to a field of the caller's Options, so that parsing
 * fills those fields before a handler reads them. What the subcommands share hangs on the root as
 * persistent options, while unquoted and ignore-if-fail are local to env and run. The handlers are
 * moved into their commands, which leaves the root without one.
 */
#include "cli/program.h"
#include "support/version.h"

namespace envhatch::cli {

std::unique_ptr<Command> makeCommandTree(Options& options, Handlers handlers) {
  auto root =
      makeCommand("envhatch", "Load secrets from Vault and export them as environment variables");
  root->version = kVersion;
  addListOption(*root, Scope::Persistent, "path", 'p',
                "Comma-separated paths to the KV secrets (required)", options.paths);
  addTextOption(*root, Scope::Persistent, "role", 'r',
                "Role to use when resolving ID token (required if VAULT_ID_TOKEN is set)",
                options.role);
  addTextOption(*root, Scope::Persistent, "engine", 'e', "Name of the KV secrets engine",
                options.engine);
  addTextOption(*root, Scope::Persistent, "role-id", 0, "Role ID for AppRole authentication",
                options.roleId);
  // The call gives back a reference to the option it has just added, so the mark lands on
  // secret-id alone.
  addTextOption(*root, Scope::Persistent, "secret-id", 0, "Secret ID for AppRole authentication",
                options.secretId)
      .secret = true;

  root->add(
      makeCommand("export", "Export secrets as bash commands", std::move(handlers.exportSecrets)));

  Command& env = root->add(
      makeCommand("env", "Create a .env file with the secrets", std::move(handlers.writeEnvFile)));
  addBoolOption(env, Scope::Local, "unquoted", 'u', "Do not wrap values in quotes",
                options.unquoted);

  Command& run = root->add(makeCommand("run [command]",
                                       "Run a command with the secrets as environment variables",
                                       std::move(handlers.runProgram)));
  addBoolOption(run, Scope::Local, "ignore-if-fail", 0,
                "Continue running command even if secret loading fails", options.ignoreIfFail);
  // The first plain argument is the program to start, so run cannot do with fewer than one.
  run.argumentRule = minimumArgs(1);
  return root;
}

}  // namespace envhatch::cli
