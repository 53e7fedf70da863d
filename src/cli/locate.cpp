#include "cli/locate.h"

#include "cli/option_parser.h"

namespace envhatch::cli {

namespace {

// The index of the first word that could name a subcommand, or `words.size()`.
size_t firstPlainWord(Command& command, const std::vector<std::string>& words) {
  const OptionSet options = allOptions(command);
  for (size_t at = 0; at < words.size(); ++at) {
    const OptionWord word = classifyWord(words[at]);
    switch (word.kind) {
      case WordKind::EndOfOptions: return words.size();
      case WordKind::Long:
        if (!word.value && !isBooleanLong(options, word.name)) ++at;  // the option's value
        break;
      case WordKind::ShortGroup:
        // Only a lone short form is taken to own the next word: a group such as "-pa" or
        // "-up" is not looked into.
        if (word.name.size() == 1 && word.name != "=" && !isBooleanShort(options, word.name[0])) {
          ++at;
        }
        break;
      case WordKind::Plain:
        // An empty word and a lone "-" are arguments, but never a command's name.
        if (!words[at].empty() && words[at] != "-") return at;
        break;
    }
  }
  return words.size();
}

}  // namespace

Location locate(Command& root, std::vector<std::string> words) {
  Location location{&root, std::move(words), {}, std::nullopt};
  for (size_t at = 0; at < location.words.size(); ++at) location.origins.push_back(at);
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
    location.origins.erase(location.origins.begin() + static_cast<long>(at));
    location.command = next;
  }
}

}  // namespace envhatch::cli
