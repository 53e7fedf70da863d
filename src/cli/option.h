#pragma once

// The option record that commands declare and the option parser fills.

#include <string>
#include <vector>

namespace envhatch::cli {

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
  bool changed = false;    // set by the option's first use on the command line
  bool automatic = false;  // help and version, added by the command-line layer
  bool secret = false;     // its value is hidden from the process list and completion errors
  std::string preset;      // the value at declaration, as help would show it
};

}  // namespace envhatch::cli
