#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "support/error.h"

namespace envhatch::cli {

struct Command;

// A handler and an argument rule both receive the selected command and its plain arguments.
using Handler = std::function<Result<>(Command& command, const std::vector<std::string>& args)>;
using ArgumentRule = std::function<Result<>(Command& command, const std::vector<std::string>& args)>;

enum class OptionKind { Text, TextList, Boolean };

// An option bound to the value it writes into: `text` for Text, `list` for TextList,
// `boolean` for Boolean.
struct Option {
  std::string name;
  char shorthand = 0;  // 0: no short form
  OptionKind kind = OptionKind::Text;
  std::string help;
  std::string* text = nullptr;
  std::vector<std::string>* list = nullptr;
  bool* boolean = nullptr;
  bool hidden = false;
  bool changed = false;  // set by the option's first use on the command line
};

struct Command {
  std::string use;        // the first word is the command's name
  std::string shortText;
  std::string longText;   // empty: help shows the short text
  std::string version;    // only the root has one
  Handler handler;        // empty: not runnable
  ArgumentRule argumentRule;
  bool hidden = false;
  std::vector<Option> localOptions;
  std::vector<Option> persistentOptions;
  std::vector<std::unique_ptr<Command>> subcommands;  // in the order of adding
  Command* parent = nullptr;

  std::string name() const;
  // Adds `child` below this command and returns it.
  Command& add(std::unique_ptr<Command> child);
};

std::unique_ptr<Command> makeCommand(std::string use, std::string shortText, Handler handler = {});

// Declare options on a command. `persistent` options are inherited by every command below.
enum class Scope { Local, Persistent };
void addTextOption(Command& command, Scope scope, std::string name, char shorthand,
                   std::string help, std::string& value);
void addListOption(Command& command, Scope scope, std::string name, char shorthand,
                   std::string help, std::vector<std::string>& value);
void addBoolOption(Command& command, Scope scope, std::string name, char shorthand,
                   std::string help, bool& value);

// The rule "at least `count` plain arguments".
ArgumentRule minimumArgs(int count);

// Runs `words` (the command line without the program's name) against the tree rooted at
// `root`: prints help, version, completion output and error reports itself, and calls the
// selected handler. Returns the error that ended the run (already reported with "Error: "),
// or nothing when it ended well.
Result<> execute(Command& root, const std::vector<std::string>& words, std::ostream& out,
                 std::ostream& err);

}  // namespace envhatch::cli
