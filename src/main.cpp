#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cli/execute.h"
#include "cli/program.h"
#include "commands/env_file.h"
#include "commands/export.h"
#include "commands/run.h"
#include "loading/settings.h"
#include "main.h"
#include "platform/environment.h"
#include "platform/protection.h"
#include "support/output.h"

namespace {

envhatch::Settings settingsFrom(const envhatch::cli::Options& options) {
  return envhatch::Settings{.Paths = options.paths,
                            .Role = options.role,
                            .Engine = options.engine,
                            .RoleID = options.roleId,
                            .SecretID = options.secretId};
}

}  // namespace

int envhatch::runMain(int argc, char** argv) {
  using namespace envhatch;
  platform::protectProcessMemory();
  // Read when a command needs it: help, version, completion scripts and usage errors do not.
  std::optional<platform::Environment> snapshot;
  auto environment = [&]() -> const platform::Environment& {
    if (!snapshot) snapshot = platform::currentEnvironment();
    return *snapshot;
  };

  cli::Options options;
  cli::Handlers handlers;
  handlers.exportSecrets = [&](cli::Command&, const std::vector<std::string>&) -> Result<> {
    Settings settings = settingsFrom(options);
    return runExport(settings, environment(), Output::standard(), Output::errors());
  };
  handlers.writeEnvFile = [&](cli::Command&, const std::vector<std::string>&) -> Result<> {
    Settings settings = settingsFrom(options);
    return runEnvFile(settings, environment(), options.unquoted ? Quoting::None : Quoting::Double,
                      Output::errors());
  };
  // Set when run passes the child's own status on (ENVHATCH_RUN_STATUS=child).
  std::optional<int> childStatus;
  handlers.runProgram = [&](cli::Command&, const std::vector<std::string>& args) -> Result<> {
    Settings settings = settingsFrom(options);
    Result<std::optional<int>> ended = runCommandWithSecrets(
        settings, environment(), args,
        options.ignoreIfFail ? OnLoadFailure::Continue : OnLoadFailure::Stop, Output::errors());
    if (!ended) return std::unexpected(ended.error());
    childStatus = *ended;
    return {};
  };
  std::unique_ptr<cli::Command> root = cli::makeCommandTree(options, std::move(handlers));

  const std::span<char*> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  const std::vector<std::string> words(arguments.begin(), arguments.end());
  // Read once; from here on `ps` shows asterisks in place of the secret ID. The scan before
  // parsing stops at the first "--"; the parser then names every place it took a secret ID
  // from, "--" given as another option's value included.
  cli::overwriteSecretValues(*root, arguments);
  const cli::RunContext context{
      [&] { return environment().get("BASH_COMP_DEBUG_FILE"); },
      [&](size_t word, size_t offset) { cli::overwriteWordFrom(arguments, word, offset); }};
  if (Result<> outcome = cli::execute(*root, words, Output::standard(), Output::errors(), context); !outcome) {
    // Printed twice on purpose: the command-line layer has written "Error: ", the text and the
    // usage, and the convention this command line follows ends with the bare text once more.
    Output::errors() << outcome.error().text << '\n';
    return 1;
  }
  return childStatus.value_or(0);
}
