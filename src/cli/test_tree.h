/*
 * Keeps option values, tree and call record together in one object per test. Parsing writes into
 * the fields, then the handler that runs notes its name and arguments and returns handlerResult.
 * Options and handlers refer back to the object, so it has to stay where it is while the tree is
 * in use.
 */
#pragma once

// A command tree shaped like the program's own, for the tests of this layer: the root with
// its five persistent options and the export, env and run commands, whose handlers record
// their plain arguments.

#include <memory>
#include <string>
#include <vector>

#include "cli/command.h"

namespace envhatch::cli::testing {

struct TestTree {
  std::vector<std::string> paths;
  std::string role, engine, roleId, secretId;
  bool unquoted = false;
  bool ignoreIfFail = false;
  std::string called;  // the name of the command whose handler ran
  std::vector<std::string> args;
  // Returned by whichever handler runs. It starts out as success; a test sets an error here to
  // play a failing command.
  Result<> handlerResult;
  // Declared last and so destroyed first, before the fields that its options write into.
  std::unique_ptr<Command> root;

  TestTree() {
    root =
        makeCommand("envhatch", "Load secrets from Vault and export them as environment variables");
    root->version = "v0.8";
    addListOption(*root, Scope::Persistent, "path", 'p',
                  "Comma-separated paths to the KV secrets (required)", paths);
    addTextOption(*root, Scope::Persistent, "role", 'r',
                  "Role to use when resolving ID token (required if VAULT_ID_TOKEN is set)", role);
    addTextOption(*root, Scope::Persistent, "engine", 'e', "Name of the KV secrets engine", engine);
    addTextOption(*root, Scope::Persistent, "role-id", 0, "Role ID for AppRole authentication",
                  roleId);
    addTextOption(*root, Scope::Persistent, "secret-id", 0, "Secret ID for AppRole authentication",
                  secretId);
    // secret-id was added last, so back() is its entry. A persistent option added between the two
    // statements would get the mark instead.
    root->persistentOptions.back().secret = true;
    auto exportCommand = makeCommand("export", "Export secrets as bash commands", record());
    auto envCommand = makeCommand("env", "Create a .env file with the secrets", record());
    addBoolOption(*envCommand, Scope::Local, "unquoted", 'u', "Do not wrap values in quotes",
                  unquoted);
    auto runCommand = makeCommand(
        "run [command]", "Run a command with the secrets as environment variables", record());
    addBoolOption(*runCommand, Scope::Local, "ignore-if-fail", 0,
                  "Continue running command even if secret loading fails", ignoreIfFail);
    runCommand->argumentRule = minimumArgs(1);
    root->add(std::move(exportCommand));
    root->add(std::move(envCommand));
    root->add(std::move(runCommand));
  }

  // A copy would share no tree of its own: the handlers' `this` and the options' targets would
  // still point into the source object. Deleting the copies also keeps the compiler from supplying
  // moves.
  TestTree(const TestTree&) = delete;
  TestTree& operator=(const TestTree&) = delete;

  // For names that are in the tree: the lookup's result is dereferenced straight away.
  Command& command(const std::string& name) { return *findSubcommand(*root, name); }

 private:
  Handler record() {
    // handlerResult is read when the command runs, so a test may set it after the tree is built.
    return [this](Command& command, const std::vector<std::string>& plain) -> Result<> {
      called = command.name();
      args = plain;
      return handlerResult;
    };
  }
};

}  // namespace envhatch::cli::testing
