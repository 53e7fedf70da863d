// Runs command lines against the program's own command tree: the input holds the words,
// separated by NUL bytes. Handlers only record their arguments, so a run prints help,
// version, completion output or an error report at most.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cli/command.h"
#include "cli/command_tree_testing.h"
#include "cli/execute.h"
#include "cli/option_parser.h"
#include "fuzz_check.h"
#include "support/output.h"

namespace envhatch::fuzz {
namespace {

std::vector<std::string> splitWords(std::string_view input) {
  std::vector<std::string> words;
  if (input.empty()) return words;
  size_t start = 0;
  for (;;) {
    size_t end = input.find('\0', start);
    words.emplace_back(input.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return words;
    start = end + 1;
  }
}

}  // namespace
}  // namespace envhatch::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace envhatch;
  const std::vector<std::string> words = fuzz::splitWords(fuzz::asText(data, size));

  {
    cli::testing::TestTree tree;
    std::string outText, errText;
    Output out(outText);
    Output err(errText);
    Result<> result = cli::execute(*tree.root, words, out, err, cli::RunContext{});
    if (!result) fuzz::check(!result.error().text.empty(), "execute failed without a text");
  }
  {
    // The parser alone, on the options of the run command: its own and the inherited ones.
    cli::testing::TestTree tree;
    Result<cli::ParsedWords> parsed =
        cli::parseOptions(cli::allOptions(tree.command("run")), words);
    if (parsed) {
      fuzz::check(parsed->args.size() <= words.size(), "parseOptions made up arguments");
    }
  }
  return 0;
}
