#pragma once

// The program's own command tree for the tests of this layer, with handlers that record the
// command they ran for and its plain arguments.

#include <memory>
#include <string>
#include <vector>

#include "cli/command.h"
#include "cli/program.h"

namespace envhatch::cli::testing {

struct TestTree {
  Options options;
  std::string called;  // the name of the command whose handler ran
  std::vector<std::string> args;
  Result<> handlerResult;
  std::unique_ptr<Command> root = makeCommandTree(options, {record(), record(), record()});

  TestTree() = default;
  TestTree(const TestTree&) = delete;
  TestTree& operator=(const TestTree&) = delete;

  Command& command(const std::string& name) { return *findSubcommand(*root, name); }

 private:
  Handler record() {
    return [this](Command& command, const std::vector<std::string>& plain) -> Result<> {
      called = command.name();
      args = plain;
      return handlerResult;
    };
  }
};

}  // namespace envhatch::cli::testing
