#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/option.h"
#include "support/error.h"

namespace envhatch::cli {

// The options that one command accepts; a long name and a short letter stand for one
// option only within the set.
using OptionSet = std::vector<Option*>;

Option* findLong(const OptionSet& set, std::string_view name);
Option* findShort(const OptionSet& set, char letter);  // null for letter 0
bool isBooleanLong(const OptionSet& set, std::string_view name);
bool isBooleanShort(const OptionSet& set, char letter);

// What a command-line word is to the option syntax.
enum class WordKind {
  Plain,         // an argument: no leading '-', or "-" alone, or empty
  EndOfOptions,  // "--": every later word is an argument
  Long,          // "--name" or "--name=value"
  ShortGroup,    // "-abc": one or more short forms, the last perhaps with its value
};

struct OptionWord {
  WordKind kind = WordKind::Plain;
  // Long: the text between "--" and the first '='. ShortGroup: everything after the '-'.
  std::string_view name;
  std::optional<std::string_view> value;  // Long: the text after the first '='
};

// Views into `word`, which must outlive the result.
OptionWord classifyWord(std::string_view word);

struct ParsedWords {
  std::vector<std::string> args;  // the plain arguments, in the order of the words
  bool terminated = false;        // a "--" word ended the options
};

// Where the parser found the value of a secret option: the word's index and the value's
// first byte within it.
using SecretValueSeen = std::function<void(size_t word, size_t offset)>;

// Sets the options that `words` name and returns the plain arguments, or the first option
// error. Options set before an error keep their values, and `seen` (when given) has been told
// of each secret value taken so far.
Result<ParsedWords> parseOptions(const OptionSet& set, const std::vector<std::string>& words,
                                 const SecretValueSeen& seen = nullptr);

// Gives `option` one value from the command line: replaces a text or boolean, and for a list
// replaces the preset on the first use and appends afterwards. Marks the option changed.
Result<> setOptionValue(Option& option, std::string_view value);

// The option's names as error texts show them: "-p, --path" or "--role-id".
std::string optionNames(const Option& option);

}  // namespace envhatch::cli
