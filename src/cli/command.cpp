/*
 * Builds a tree of commands with their options and answers questions about it. Parents own their
 * children, while children point back up, so paths and inherited options are found by walking
 * towards the root, and availability and secret names by descending. The functions that add
 * options all end in one helper, which stores an option holding a pointer to the variable that
 * receives its value; that variable must outlive the option's use. The last functions work on the
 * raw argument list and mask text in place, so whatever still points into those arguments sees
 * asterisks afterwards.
 */
#include "cli/command.h"

#include <algorithm>

#include "cli/csv.h"
#include "cli/option_parser.h"
#include "support/text.h"

namespace envhatch::cli {

namespace {

Option makeOption(std::string name, char shorthand, OptionKind kind, std::string help) {
  Option option;
  option.name = std::move(name);
  option.shorthand = shorthand;
  option.kind = kind;
  option.help = std::move(help);
  return option;
}

// Accepts a name that is already declared; the lookups in ownOptions then keep the first one they
// meet.
Option& declare(Command& command, Scope scope, Option option) {
  std::vector<Option>& options =
      scope == Scope::Persistent ? command.persistentOptions : command.localOptions;
  options.push_back(std::move(option));
  return options.back();
}

bool hasName(const std::vector<Option*>& options, const std::string& name) {
  return std::any_of(options.begin(), options.end(),
                     [&](const Option* option) { return option->name == name; });
}

}  // namespace

// Cuts `use` at its first space: "get KEY" gives "get", and a text without a space is the name as
// a whole.
std::string Command::name() const {
  size_t space = use.find(' ');
  return space == std::string::npos ? use : use.substr(0, space);
}

// The child lives on the heap, so its address, and with it the returned reference and its own
// children's `parent`, holds when `subcommands` grows.
Command& Command::add(std::unique_ptr<Command> child) {
  child->parent = this;
  subcommands.push_back(std::move(child));
  return *subcommands.back();
}

std::unique_ptr<Command> makeCommand(std::string use, std::string shortText, Handler handler) {
  auto command = std::make_unique<Command>();
  command->use = std::move(use);
  command->shortText = std::move(shortText);
  command->handler = std::move(handler);
  return command;
}

Option& addTextOption(Command& command, Scope scope, std::string name, char shorthand,
                      std::string help, std::string& value) {
  Option option = makeOption(std::move(name), shorthand, OptionKind::Text, std::move(help));
  option.text = &value;
  // Copies the value as it is now, so a default must be in the variable before the option is
  // declared.
  option.preset = value;
  return declare(command, scope, std::move(option));
}

Option& addListOption(Command& command, Scope scope, std::string name, char shorthand,
                      std::string help, std::vector<std::string>& value) {
  Option option = makeOption(std::move(name), shorthand, OptionKind::TextList, std::move(help));
  option.list = &value;
  option.preset = "[" + writeCsvRecord(value) + "]";
  return declare(command, scope, std::move(option));
}

Option& addBoolOption(Command& command, Scope scope, std::string name, char shorthand,
                      std::string help, bool& value) {
  Option option = makeOption(std::move(name), shorthand, OptionKind::Boolean, std::move(help));
  option.boolean = &value;
  option.preset = value ? "true" : "false";
  return declare(command, scope, std::move(option));
}

Option& addOwnedBoolOption(Command& command, Scope scope, std::string name, char shorthand,
                           std::string help) {
  // Each flag gets its own allocation because the option keeps its address, which must not move
  // when `ownedValues` grows.
  command.ownedValues.push_back(std::make_unique<bool>(false));
  return addBoolOption(command, scope, std::move(name), shorthand, std::move(help),
                       *command.ownedValues.back());
}

// `count` must not be negative: the cast to size_t would turn it into a huge minimum.
ArgumentRule minimumArgs(int count) {
  return [count](Command&, const std::vector<std::string>& args) -> Result<> {
    if (args.size() < static_cast<size_t>(count)) {
      return fail("requires at least " + std::to_string(count) + " arg(s), only received " +
                  std::to_string(args.size()));
    }
    return {};
  };
}

bool isRunnable(const Command& command) { return static_cast<bool>(command.handler); }

const Command& rootOf(const Command& command) {
  const Command* at = &command;
  while (at->parent != nullptr) at = at->parent;
  return *at;
}

Command& rootOf(Command& command) {
  Command* at = &command;
  while (at->parent != nullptr) at = at->parent;
  return *at;
}

std::string commandPath(const Command& command) {
  if (command.parent == nullptr) return command.name();
  return commandPath(*command.parent) + " " + command.name();
}

// Calls hasAvailableSubcommands, which calls back here for each child, so a command without a
// handler counts only if something runnable can be reached below it. A hidden command ends the
// descent, whatever it contains.
bool isAvailable(const Command& command) {
  if (command.hidden) return false;
  if (command.parent != nullptr && command.parent->helpCommand == &command) return false;
  return isRunnable(command) || hasAvailableSubcommands(command);
}

bool hasAvailableSubcommands(const Command& command) {
  return std::any_of(command.subcommands.begin(), command.subcommands.end(),
                     [](const std::unique_ptr<Command>& sub) { return isAvailable(*sub); });
}

std::vector<Command*> sortedSubcommands(const Command& command) {
  std::vector<Command*> sorted;
  for (const std::unique_ptr<Command>& sub : command.subcommands) sorted.push_back(sub.get());
  // Sorts a list of pointers, leaving the order of adding in `subcommands` untouched; equal names
  // keep that order.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Command* a, const Command* b) { return a->name() < b->name(); });
  return sorted;
}

// The first match in order of adding wins, so an alias of an earlier subcommand goes before the
// name of a later one.
Command* findSubcommand(const Command& command, const std::string& word) {
  for (const std::unique_ptr<Command>& sub : command.subcommands) {
    if (sub->name() == word) return sub.get();
    if (std::find(sub->aliases.begin(), sub->aliases.end(), word) != sub->aliases.end()) {
      return sub.get();
    }
  }
  return nullptr;
}

// Local options come first and so shadow persistent ones of the same name. The pointers lead into
// the command's own vectors and hold only until another option is declared on it.
std::vector<Option*> ownOptions(Command& command) {
  std::vector<Option*> own;
  for (Option& option : command.localOptions) {
    if (!hasName(own, option.name)) own.push_back(&option);
  }
  for (Option& option : command.persistentOptions) {
    if (!hasName(own, option.name)) own.push_back(&option);
  }
  return own;
}

std::vector<Option*> inheritedOptions(Command& command) {
  std::vector<Option*> own = ownOptions(command);
  std::vector<Option*> inherited;
  // Going upwards makes the nearest ancestor win: if parent and root both declare a persistent
  // "output", the parent's is taken. Local options of ancestors are not considered.
  for (Command* at = command.parent; at != nullptr; at = at->parent) {
    for (Option& option : at->persistentOptions) {
      if (!hasName(own, option.name) && !hasName(inherited, option.name)) {
        inherited.push_back(&option);
      }
    }
  }
  return inherited;
}

std::vector<Option*> allOptions(Command& command) {
  std::vector<Option*> all = ownOptions(command);
  std::vector<Option*> inherited = inheritedOptions(command);
  all.insert(all.end(), inherited.begin(), inherited.end());
  return all;
}

void addAutomaticOptions(Command& command) {
  std::vector<Option*> all = allOptions(command);
  // Inherited letters count as taken too; an automatic option whose letter is in use gets
  // shorthand 0.
  auto shortFree = [&](char letter) {
    return std::none_of(all.begin(), all.end(),
                        [&](const Option* option) { return option->shorthand == letter; });
  };
  if (!hasName(all, "help")) {
    addOwnedBoolOption(command, Scope::Local, "help", shortFree('h') ? 'h' : 0,
                       "help for " + command.name())
        .automatic = true;
  }
  if (!command.version.empty() && !hasName(all, "version")) {
    addOwnedBoolOption(command, Scope::Local, "version", shortFree('v') ? 'v' : 0,
                       "version for " + command.name())
        .automatic = true;
  }
}

namespace {

// Gathers names from the whole tree, since the words are scanned without knowing which command
// they select. A name that is secret on one command is therefore masked for all.
void collectSecretNames(const Command& command, std::vector<std::string>& names) {
  for (const std::vector<Option>* options : {&command.localOptions, &command.persistentOptions}) {
    for (const Option& option : *options) {
      if (option.secret) names.push_back(option.name);
    }
  }
  for (const auto& subcommand : command.subcommands) collectSecretNames(*subcommand, names);
}

// Keeps the length and the closing NUL, changing only the bytes before it.
void overwrite(char* text) {
  for (; *text != '\0'; ++text) *text = '*';
}

}  // namespace

void overwriteWordFrom(std::span<char*> arguments, size_t word, size_t offset) {
  if (word >= arguments.size()) return;
  char* text = arguments[word];
  // Steps byte by byte so that an offset past the end of the word stops at its NUL instead of
  // writing beyond it.
  for (size_t at = 0; at < offset; ++at) {
    if (text[at] == '\0') return;
  }
  overwrite(text + offset);
}

void overwriteSecretValues(const Command& root, std::span<char*> arguments) {
  std::vector<std::string> names;
  collectSecretNames(root, names);
  for (size_t i = 0; i < arguments.size(); ++i) {
    const OptionWord word = classifyWord(arguments[i]);
    if (word.kind == WordKind::EndOfOptions) break;
    if (word.kind != WordKind::Long ||
        std::find(names.begin(), names.end(), word.name) == names.end()) {
      continue;
    }
    if (word.value) {
      // `value` has to be a view into this very argument, as the subtraction yields its offset
      // there: in "--token=abc" it is 8, leaving "--token=***".
      overwrite(arguments[i] + (word.value->data() - arguments[i]));
    } else if (i + 1 < arguments.size()) {
      // Advancing `i` also keeps the value from being classified as a word itself, so a value of
      // "--" does not end the scan.
      overwrite(arguments[++i]);
    }
  }
}

}  // namespace envhatch::cli
