#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cli/command.h"

namespace envhatch::cli {

// The values that the program's options write into.
struct Options {
  std::vector<std::string> paths;
  std::string role, engine, roleId, secretId;
  bool unquoted = false;      // env
  bool ignoreIfFail = false;  // run
};

// What the subcommands do, each called with its plain arguments once the options are read.
struct Handlers {
  Handler exportSecrets;  // export
  Handler writeEnvFile;   // env
  Handler runProgram;     // run: the arguments are the program and its own arguments
};

// The program's command tree: the root with the options every subcommand shares, and the
// export, env and run commands. The options write into `options`, which must outlive the tree.
std::unique_ptr<Command> makeCommandTree(Options& options, Handlers handlers);

}  // namespace envhatch::cli
