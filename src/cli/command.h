#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "cli/option.h"
#include "support/error.h"

namespace envhatch::cli {

struct Command;

// A handler and an argument rule both receive the selected command and its plain arguments.
using Handler = std::function<Result<>(Command& command, const std::vector<std::string>& args)>;
using ArgumentRule =
    std::function<Result<>(Command& command, const std::vector<std::string>& args)>;

// What a completion request offers for a plain argument: candidates ("word" or
// "word\tdescription") and the directive bits for the completion script.
struct Completions {
  std::vector<std::string> candidates;
  int directive = 0;
};
using ArgumentCompleter = std::function<Completions(
    Command& command, const std::vector<std::string>& args, const std::string& toComplete)>;

struct Command {
  std::string use;  // the first word is the command's name
  std::string shortText;
  std::string longText;  // empty: help shows the short text
  std::string version;   // only the root has one
  Handler handler;       // empty: not runnable
  ArgumentRule argumentRule;
  bool hidden = false;
  std::vector<Option> localOptions;
  std::vector<Option> persistentOptions;
  std::vector<std::unique_ptr<Command>> subcommands;  // in the order of adding
  Command* parent = nullptr;

  std::vector<std::string> aliases;     // further names that select this command
  bool flagsInUseLine = true;           // false: the use line never gets " [flags]"
  bool parsesOptions = true;            // false: every word is handed over as a plain argument
  ArgumentCompleter completeArguments;  // candidates for plain arguments; empty: none
  Command* helpCommand = nullptr;       // on the root: the automatic `help` command
  std::string calledAs;                 // the name or alias that selected this command
  std::vector<std::unique_ptr<bool>> ownedValues;  // values of options the layer adds

  std::string name() const;
  // Adds `child` below this command and returns it.
  Command& add(std::unique_ptr<Command> child);
};

std::unique_ptr<Command> makeCommand(std::string use, std::string shortText, Handler handler = {});

// Declare options on a command. `persistent` options are inherited by every command below.
enum class Scope { Local, Persistent };
// Each returns the option it declared; the reference holds until the next option is declared
// on the same command.
Option& addTextOption(Command& command, Scope scope, std::string name, char shorthand,
                      std::string help, std::string& value);
Option& addListOption(Command& command, Scope scope, std::string name, char shorthand,
                      std::string help, std::vector<std::string>& value);
Option& addBoolOption(Command& command, Scope scope, std::string name, char shorthand,
                      std::string help, bool& value);
// A boolean option whose value the command itself holds.
Option& addOwnedBoolOption(Command& command, Scope scope, std::string name, char shorthand,
                           std::string help);

// The rule "at least `count` plain arguments".
ArgumentRule minimumArgs(int count);

// Queries on the tree.
bool isRunnable(const Command& command);
const Command& rootOf(const Command& command);
Command& rootOf(Command& command);
// The names from the root down to `command`, joined by single spaces.
std::string commandPath(const Command& command);
// Not hidden, not the automatic help command, and runnable or with an available subcommand.
bool isAvailable(const Command& command);
bool hasAvailableSubcommands(const Command& command);
// Subcommands in ascending byte order of their names.
std::vector<Command*> sortedSubcommands(const Command& command);
// The subcommand selected by `word` (its name or an alias, matched exactly), or null.
Command* findSubcommand(const Command& command, const std::string& word);

// Options declared on the command itself (local, persistent and automatic ones).
std::vector<Option*> ownOptions(Command& command);
// Persistent options of the ancestors, nearest first, without names the command itself uses.
std::vector<Option*> inheritedOptions(Command& command);
// Everything the command accepts: its own options, then the inherited ones.
std::vector<Option*> allOptions(Command& command);

// Adds the `help` option, and on a command with a version text the `version` option, unless
// they are there already.
void addAutomaticOptions(Command& command);

// Overwrites in place the values that `arguments` (this process's own argument list, without
// the program name) gives to secret options, so that other processes that list this one's
// arguments do not see them: "--name=value" keeps "--name=", a value in the argument after
// "--name" is overwritten whole. Arguments after "--" belong to someone else and stay.
void overwriteSecretValues(const Command& root, std::span<char*> arguments);

// Overwrites word `word` of `arguments` with asterisks from byte `offset` to its end; nothing
// when there is no such word.
void overwriteWordFrom(std::span<char*> arguments, size_t word, size_t offset);

}  // namespace envhatch::cli
