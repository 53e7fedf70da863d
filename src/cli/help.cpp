/*
 * Builds the texts that describe a command: help, usage, version line and the message for an
 * unknown command. Help is the description followed by the usage, and the usage assembles its
 * sections from the command's lines, its subcommands and its aligned option lists. Everything is
 * returned as a string and nothing is printed here. Options appear as they stand in the tree at
 * the time of the call, so automatic ones have to be added beforehand.
 */
#include "cli/help.h"

#include <algorithm>
#include <numeric>

#include "support/text.h"

namespace envhatch::cli {

namespace {

constexpr size_t kMinNamePadding = 11;
constexpr size_t kMaxSuggestionDistance = 2;

// Keeps leading blanks, which the option lists need for their indentation. The end is found from
// where the trimmed view lies within value: for "  ab \n" it starts at 2 and is 2 long, so the
// first 4 bytes are kept.
std::string trimTrailingSpace(std::string_view value) {
  std::string_view trimmed = text::trimSpace(value);
  if (trimmed.empty()) return {};
  size_t end = static_cast<size_t>(trimmed.data() - value.data()) + trimmed.size();
  return std::string(value.substr(0, end));
}

const char* typeWord(OptionKind kind) {
  switch (kind) {
    case OptionKind::Text: return "string";
    case OptionKind::TextList: return "strings";
    case OptionKind::Boolean: return "";
  }
  return "";
}

// An empty text, the list "[]" and "false" count as no default and add nothing. Presets are
// compared and printed in their text form; only those of Text options are quoted.
std::string defaultPart(const Option& option) {
  switch (option.kind) {
    case OptionKind::Text:
      return option.preset.empty() ? "" : " (default " + text::quote(option.preset) + ")";
    case OptionKind::TextList:
      return option.preset == "[]" ? "" : " (default " + option.preset + ")";
    case OptionKind::Boolean:
      return option.preset == "false" ? "" : " (default " + option.preset + ")";
  }
  return "";
}

bool anyVisible(const std::vector<Option*>& options) {
  return std::any_of(options.begin(), options.end(),
                     [](const Option* option) { return !option->hidden; });
}

std::string useLine(Command& command) {
  std::string line =
      command.parent == nullptr ? command.use : commandPath(*command.parent) + " " + command.use;
  // The marker is added only if some option is visible and the line does not already contain it.
  if (command.flagsInUseLine && anyVisible(allOptions(command)) &&
      line.find("[flags]") == std::string::npos) {
    line += " [flags]";
  }
  return line;
}

}  // namespace

// The list is taken by value, so sorting it leaves the caller's order alone. The first pass builds
// the left parts and finds the widest; only then can the second pad them.
std::string optionLines(std::vector<Option*> options) {
  std::stable_sort(options.begin(), options.end(),
                   [](const Option* a, const Option* b) { return a->name < b->name; });
  std::vector<std::string> parts;
  std::vector<const Option*> shown;
  size_t widest = 0;
  for (const Option* option : options) {
    if (option->hidden) continue;
    std::string part = option->shorthand != 0
                           ? std::string("  -") + option->shorthand + ", --" + option->name
                           : "      --" + option->name;
    if (std::string_view word = typeWord(option->kind); !word.empty()) {
      part += " ";
      part += word;
    }
    widest = std::max(widest, part.size());
    parts.push_back(std::move(part));
    shown.push_back(option);
  }
  std::string lines;
  for (size_t i = 0; i < parts.size(); ++i) {
    // The help text starts three blanks after the widest part: with a widest part of 24, the 15
    // bytes of "  -v, --version" are followed by 24 - 15 + 3 = 12 blanks.
    lines += parts[i] + std::string(widest - parts[i].size() + 3, ' ') + shown[i]->help +
             defaultPart(*shown[i]) + "\n";
  }
  return lines;
}

std::string usageText(Command& command) {
  const bool listsCommands = hasAvailableSubcommands(command);
  const std::string path = commandPath(command);
  std::string usage = "Usage:";
  if (isRunnable(command)) usage += "\n  " + useLine(command);
  if (listsCommands) usage += "\n  " + path + " [command]";
  if (!command.aliases.empty()) {
    std::vector<std::string> names{command.name()};
    names.insert(names.end(), command.aliases.begin(), command.aliases.end());
    usage += "\n\nAliases:\n  " + text::join(names, ", ");
  }
  if (listsCommands) {
    size_t width = kMinNamePadding;
    for (const std::unique_ptr<Command>& sub : command.subcommands) {
      // Hidden subcommands are measured too, so no name is longer than width and the subtraction
      // below cannot wrap around. At the minimum of 11, `run` gets 8 blanks and the fixed one.
      width = std::max(width, sub->name().size());
    }
    usage += "\n\nAvailable Commands:";
    for (const Command* sub : sortedSubcommands(command)) {
      if (!isAvailable(*sub) && sub->name() != "help") continue;
      std::string name = sub->name();
      usage += "\n  " + name + std::string(width - name.size(), ' ') + " " + sub->shortText;
    }
  }
  std::vector<Option*> local = ownOptions(command);
  // Trimming removes the list's last line feed, so each section can begin with its own "\n\n" and
  // the text ends in a single line feed.
  if (anyVisible(local)) usage += "\n\nFlags:\n" + trimTrailingSpace(optionLines(local));
  std::vector<Option*> inherited = inheritedOptions(command);
  if (anyVisible(inherited)) {
    usage += "\n\nGlobal Flags:\n" + trimTrailingSpace(optionLines(inherited));
  }
  if (listsCommands) {
    usage += "\n\nUse \"" + path + " [command] --help\" for more information about a command.";
  }
  usage += "\n";
  return usage;
}

std::string helpText(Command& command) {
  std::string help;
  const std::string& text = command.longText.empty() ? command.shortText : command.longText;
  if (!text.empty()) help += trimTrailingSpace(text) + "\n\n";
  // Any subcommand is enough here, even a hidden one, while usageText lists commands only if one
  // is available.
  if (isRunnable(command) || !command.subcommands.empty()) help += usageText(command);
  return help;
}

std::string versionLine(const Command& root) {
  return root.name() + " version " + root.version + "\n";
}

// Counts the insertions, deletions and substitutions that turn a into b, keeping two rows of the
// table. previous[j] is the distance between the part of a handled so far and the first j bytes of
// b, so it starts as 0, 1, 2 and so on. Swapped letters cost 2: `exprot` and `export` differ in
// two places.
size_t editDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> previous(b.size() + 1);
  std::iota(previous.begin(), previous.end(), size_t{0});
  std::vector<size_t> current(b.size() + 1);
  for (size_t i = 1; i <= a.size(); ++i) {
    current[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t substitution = previous[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      current[j] = std::min({previous[j] + 1, current[j - 1] + 1, substitution});
    }
    std::swap(previous, current);
  }
  // The last swap moved the finished row into previous. If a is empty the loop never runs, and
  // this is the length of b.
  return previous[b.size()];
}

std::vector<std::string> suggestionsFor(const Command& command, std::string_view word) {
  const std::string typed = text::toLowerAscii(word);
  std::vector<std::string> suggestions;
  for (const std::unique_ptr<Command>& sub : command.subcommands) {
    if (!isAvailable(*sub)) continue;
    const std::string name = text::toLowerAscii(sub->name());
    // Both sides are in lower case, so case does not count as a difference. The prefix test admits
    // short beginnings such as `exp`, which is three edits away from `export`.
    if (editDistance(typed, name) <= kMaxSuggestionDistance || name.starts_with(typed)) {
      suggestions.push_back(sub->name());
    }
  }
  return suggestions;
}

std::string unknownCommandText(const Command& command, std::string_view word) {
  std::string message =
      "unknown command " + text::quote(word) + " for " + text::quote(commandPath(command));
  std::vector<std::string> suggestions = suggestionsFor(command, word);
  // With suggestions the message ends in a line feed, without them it does not; callers that
  // append text have to expect both.
  if (!suggestions.empty()) {
    message += "\n\nDid you mean this?\n";
    for (const std::string& name : suggestions) message += "\t" + name + "\n";
  }
  return message;
}

}  // namespace envhatch::cli
