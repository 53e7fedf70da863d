#include "cli/locate.h"

#include "cli/option_parser.h"

namespace envhatch::cli {

namespace {

// The index of the first word that could name a subcommand, or `words.size()`.
size_t firstPlainWord(Command& command, const std::vector<std::string>& words) {
  const OptionSet options = allOptions(command);
  for (size_t at = 0; at < words.size(); ++at) {
    const std::string& word = words[at];
    if (word == "--") break;
    const bool hasEquals = word.find('=') != std::string::npos;
    if (word.starts_with("--") && !hasEquals && !isBooleanLong(options, word.substr(2))) {
      ++at;  // the option's value
    } else if (word.size() == 2 && word[0] == '-' && !hasEquals &&
               !isBooleanShort(options, word[1])) {
      ++at;
    } else if (!word.empty() && word[0] != '-') {
      return at;
    }
  }
  return words.size();
}

}  // namespace

Location locate(Command& root, std::vector<std::string> words) {
  Location location{&root, std::move(words), std::nullopt};
  while (true) {
    size_t at = firstPlainWord(*location.command, location.words);
    if (at >= location.words.size()) return location;
    Command* next = findSubcommand(*location.command, location.words[at]);
    if (next == nullptr) {
      if (location.command == &root) location.unknownWord = location.words[at];
      return location;
    }
    next->calledAs = location.words[at];
    location.words.erase(location.words.begin() + static_cast<long>(at));
    location.command = next;
  }
}

}  // namespace envhatch::cli
