#include "cli/completion.h"

#include <algorithm>
#include <fstream>
#include <ostream>

#include "cli/completion_scripts.h"
#include "cli/locate.h"
#include "cli/option_parser.h"
#include "support/text.h"

namespace envhatch::cli {

namespace {

// The words in brackets, separated by spaces, with the values of the command's secret
// options (--name value, --name=value, -x value, -xvalue) shown as "***".
std::string bracketed(Command& command, std::vector<std::string> words) {
  const OptionSet options = allOptions(command);
  for (size_t at = 0; at < words.size(); ++at) {
    std::string& word = words[at];
    if (word == "--") break;
    const bool isLong = word.starts_with("--");
    if (!isLong && (word.size() < 2 || word[0] != '-')) continue;
    const size_t equals = word.find('=');
    const Option* option = isLong ? findLong(options, word.substr(2, equals - 2))
                                  : findShort(options, word[1]);
    if (option == nullptr || !option->secret) continue;
    const size_t valueAt = isLong ? equals : (word.size() > 2 ? 2 : std::string::npos);
    if (valueAt != std::string::npos) {
      word = word.substr(0, valueAt + (isLong || word[valueAt] == '=' ? 1 : 0)) + "***";
    } else if (at + 1 < words.size()) {
      words[++at] = "***";
    }
  }
  return "[" + text::join(words, " ") + "]";
}

bool isOptionWord(std::string_view word) {
  return (word.size() >= 3 && word.starts_with("--")) ||
         (word.size() >= 2 && word[0] == '-' && word[1] != '-');
}

// The option a name stands for: a single letter is a short form, anything else a long name.
Option* findOption(Command& command, const std::string& name) {
  const OptionSet options = allOptions(command);
  if (name.size() == 1) {
    Option* option = findShort(options, name[0]);
    return option == nullptr ? nullptr : findLong(options, option->name);
  }
  return findLong(options, name);
}

std::vector<Option*> sortedByName(std::vector<Option*> options) {
  std::stable_sort(options.begin(), options.end(),
                   [](const Option* a, const Option* b) { return a->name < b->name; });
  return options;
}

void addOptionCandidates(const Option& option, const std::string& prefix,
                         std::vector<std::string>& candidates) {
  if (option.hidden) return;
  if (std::string word = "--" + option.name; word.starts_with(prefix)) {
    candidates.push_back(word + "\t" + option.help);
  }
  if (option.shorthand != 0) {
    if (std::string word = std::string("-") + option.shorthand; word.starts_with(prefix)) {
      candidates.push_back(word + "\t" + option.help);
    }
  }
}

// Names and short texts of the subcommands (and the help command) that begin with `prefix`.
void addCommandCandidates(const Command& command, const std::string& prefix,
                          std::vector<std::string>& candidates) {
  for (const Command* sub : sortedSubcommands(command)) {
    if (!isAvailable(*sub) && sub != command.helpCommand) continue;
    if (sub->name().starts_with(prefix)) candidates.push_back(sub->name() + "\t" + sub->shortText);
  }
}

bool automaticOptionGiven(Command& command) {
  for (Option* option : ownOptions(command)) {
    if (option->automatic && option->changed) return true;
  }
  return false;
}

// The option whose value the last word is, when it is one; the words before it lose that
// option's name.
struct ValueCompletion {
  Option* option = nullptr;
  std::vector<std::string> args;
  std::string toComplete;
  std::optional<std::string> error;
};

ValueCompletion findValueCompletion(Command& command, const std::vector<std::string>& args,
                                    const std::string& lastWord) {
  ValueCompletion found{nullptr, args, lastWord, std::nullopt};
  if (!command.parsesOptions) return found;
  std::string name;
  bool withEquals = false;
  std::vector<std::string> trimmed = args;
  std::string toComplete = lastWord;
  if (!lastWord.empty() && lastWord[0] == '-') {
    size_t equals = lastWord.find('=');
    if (equals == std::string::npos) return found;  // an option name being typed
    name = lastWord.starts_with("--") && equals >= 2 ? lastWord.substr(2, equals - 2)
                                                     : lastWord.substr(equals - 1, 1);
    toComplete = lastWord.substr(equals + 1);
    withEquals = true;
  }
  if (name.empty() && !args.empty()) {
    const std::string& previous = args.back();
    if (isOptionWord(previous) && previous.find('=') == std::string::npos) {
      name = previous.starts_with("--") ? previous.substr(2) : previous.substr(previous.size() - 1);
      trimmed.pop_back();
    }
  }
  if (name.empty()) return found;

  Option* option = findOption(command, name);
  if (option == nullptr) {
    found.error = "Subcommand '" + command.name() + "' does not support flag '" + name + "'";
    return found;
  }
  if (!withEquals && option->kind == OptionKind::Boolean) return found;
  return ValueCompletion{option, std::move(trimmed), std::move(toComplete), std::nullopt};
}

Completions noFileCompletions(Command&, const std::vector<std::string>&, const std::string&) {
  return {{}, kDirectiveNoFileComp};
}

void appendDebugLine(const std::string& file, const std::string& line) {
  if (file.empty()) return;
  std::ofstream debug(file, std::ios::app);
  if (debug) debug << line;
}

struct Shell {
  const char* name;
  std::string (*script)(const std::string& program, bool descriptions);
  const char* longText;
};

constexpr const char* kBashLong =
    "Generate the autocompletion script for the bash shell.\n\n"
    "This script depends on the 'bash-completion' package.\n"
    "If it is not installed already, you can install it via your OS's package manager.\n\n"
    "To load completions in your current shell session:\n\n"
    "\tsource <(@ completion bash)\n\n"
    "To load completions for every new session, execute once:\n\n"
    "#### Linux:\n\n"
    "\t@ completion bash > /etc/bash_completion.d/@\n\n"
    "#### macOS:\n\n"
    "\t@ completion bash > $(brew --prefix)/etc/bash_completion.d/@\n\n"
    "You will need to start a new shell for this setup to take effect.\n";

constexpr const char* kZshLong =
    "Generate the autocompletion script for the zsh shell.\n\n"
    "If shell completion is not already enabled in your environment you will need\n"
    "to enable it.  You can execute the following once:\n\n"
    "\techo \"autoload -U compinit; compinit\" >> ~/.zshrc\n\n"
    "To load completions in your current shell session:\n\n"
    "\tsource <(@ completion zsh)\n\n"
    "To load completions for every new session, execute once:\n\n"
    "#### Linux:\n\n"
    "\t@ completion zsh > \"${fpath[1]}/_@\"\n\n"
    "#### macOS:\n\n"
    "\t@ completion zsh > $(brew --prefix)/share/zsh/site-functions/_@\n\n"
    "You will need to start a new shell for this setup to take effect.\n";

constexpr const char* kFishLong =
    "Generate the autocompletion script for the fish shell.\n\n"
    "To load completions in your current shell session:\n\n"
    "\t@ completion fish | source\n\n"
    "To load completions for every new session, execute once:\n\n"
    "\t@ completion fish > ~/.config/fish/completions/@.fish\n\n"
    "You will need to start a new shell for this setup to take effect.\n";

constexpr const char* kPowershellLong =
    "Generate the autocompletion script for powershell.\n\n"
    "To load completions in your current shell session:\n\n"
    "\t@ completion powershell | Out-String | Invoke-Expression\n\n"
    "To load completions for every new session, add the output of the above command\n"
    "to your powershell profile.\n";

}  // namespace

std::string directiveNames(int directive) {
  static const std::pair<int, const char*> kNames[] = {
      {kDirectiveError, "Error"},           {kDirectiveNoSpace, "NoSpace"},
      {kDirectiveNoFileComp, "NoFileComp"}, {kDirectiveFilterFileExt, "FilterFileExt"},
      {kDirectiveFilterDirs, "FilterDirs"}, {kDirectiveKeepOrder, "KeepOrder"},
  };
  std::vector<std::string> names;
  for (const auto& [bit, name] : kNames) {
    if ((directive & bit) != 0) names.emplace_back(name);
  }
  if (names.empty()) names.emplace_back("Default");
  return text::join(names, ", ");
}

CompletionAnswer answerCompletion(Command& root, const std::vector<std::string>& words,
                                  bool descriptions) {
  CompletionAnswer answer;
  if (words.empty()) return answer;
  const std::vector<std::string> before(words.begin(), words.end() - 1);

  Completions found;
  [&] {
    Location location = locate(root, before);
    if (location.unknownWord) {
      answer.errors.push_back("Unable to find a command for arguments: " + bracketed(root, before));
      return;
    }
    Command& command = *location.command;
    if (command.parsesOptions) addAutomaticOptions(command);

    ValueCompletion value = findValueCompletion(command, location.words, words.back());
    std::vector<std::string> args = value.args;
    bool optionsOpen = true;
    if (command.parsesOptions) {
      Result<ParsedWords> parsed = parseOptions(allOptions(command), args);
      if (!parsed) {
        answer.errors.push_back("Error while parsing flags from args " + bracketed(command, args) + ": " +
                                parsed.error().text);
        return;
      }
      // After "--" every word is a plain argument, so nothing is completed as an option.
      optionsOpen = !parsed->terminated;
      args = std::move(parsed->args);
    }
    if (value.error && optionsOpen) {
      answer.errors.push_back(*value.error);
      return;
    }
    if (automaticOptionGiven(command)) {
      found.directive = kDirectiveNoFileComp;
      return;
    }

    const std::string& toComplete = value.toComplete;
    if (value.option == nullptr && !toComplete.empty() && toComplete[0] == '-' &&
        toComplete.find('=') == std::string::npos && optionsOpen) {
      for (Option* option : sortedByName(inheritedOptions(command))) {
        if (!option->changed || option->kind == OptionKind::TextList) {
          addOptionCandidates(*option, toComplete, found.candidates);
        }
      }
      for (Option* option : sortedByName(ownOptions(command))) {
        if (!option->changed || option->kind == OptionKind::TextList) {
          addOptionCandidates(*option, toComplete, found.candidates);
        }
      }
      found.directive = kDirectiveNoFileComp;
      return;
    }

    if (value.option == nullptr) {
      bool localGiven = std::any_of(command.localOptions.begin(), command.localOptions.end(),
                                    [](const Option& option) { return option.changed; });
      if (args.empty() && !localGiven) {
        for (const Command* sub : sortedSubcommands(command)) {
          if (isAvailable(*sub) || sub == command.helpCommand) {
            found.directive = kDirectiveNoFileComp;
          }
        }
        addCommandCandidates(command, toComplete, found.candidates);
      }
    }
    const bool completesValue = value.option != nullptr && optionsOpen;
    if (!completesValue && command.completeArguments) {
      Completions more = command.completeArguments(command, args, toComplete);
      found.candidates.insert(found.candidates.end(), more.candidates.begin(),
                              more.candidates.end());
      found.directive = more.directive;
    }
  }();

  answer.directive = found.directive;
  for (std::string candidate : found.candidates) {
    if (!descriptions) candidate = candidate.substr(0, candidate.find('\t'));
    candidate = candidate.substr(0, candidate.find('\n'));
    answer.lines.emplace_back(text::trimSpace(candidate));
  }
  return answer;
}

void addCompletionCommands(Command& root, std::ostream& out) {
  if (findSubcommand(root, "completion") != nullptr) return;
  const std::string program = root.name();
  auto completion =
      makeCommand("completion", "Generate the autocompletion script for the specified shell");
  completion->longText = "Generate the autocompletion script for " + program +
                         " for the specified shell.\n"
                         "See each sub-command's help for details on how to use the generated "
                         "script.\n";
  completion->completeArguments = noFileCompletions;

  const Shell shells[] = {
      {"bash", bashScript, kBashLong},
      {"zsh", zshScript, kZshLong},
      {"fish", fishScript, kFishLong},
      {"powershell", powershellScript, kPowershellLong},
  };
  for (const Shell& shell : shells) {
    auto command = makeCommand(shell.name,
                               std::string("Generate the autocompletion script for ") + shell.name);
    command->longText = text::replaceAll(shell.longText, "@", program);
    command->completeArguments = noFileCompletions;
    command->argumentRule = [](Command& self, const std::vector<std::string>& args) -> Result<> {
      if (!args.empty()) {
        return fail("unknown command " + text::quote(args[0]) + " for " +
                    text::quote(commandPath(self)));
      }
      return {};
    };
    bool& noDescriptions = addOwnedBoolOption(*command, Scope::Local, "no-descriptions", 0,
                                              "disable completion descriptions");
    auto script = shell.script;
    command->handler = [&out, &noDescriptions, script, program](
                           Command&, const std::vector<std::string>&) -> Result<> {
      out << script(program, !noDescriptions);
      return {};
    };
    if (std::string_view(shell.name) == "bash") command->flagsInUseLine = false;
    completion->add(std::move(command));
  }
  root.add(std::move(completion));
}

std::unique_ptr<Command> makeCompleteCommand(Command& root, std::ostream& out, std::ostream& err,
                                             std::string debugFile) {
  auto complete = makeCommand(
      std::string(kCompleteCommandName) + " [command-line]",
      "Request shell completion choices for the specified command-line",
      [&root, &out, &err, debugFile](Command& self,
                                     const std::vector<std::string>& args) -> Result<> {
        const bool descriptions = self.calledAs != kCompleteNoDescCommandName;
        CompletionAnswer answer = answerCompletion(root, args, descriptions);
        for (const std::string& error : answer.errors) {
          const std::string line = "[Debug] [Error] " + error + "\n";
          appendDebugLine(debugFile, line);
          err << line;
        }
        for (const std::string& line : answer.lines) out << line << "\n";
        out << ":" << answer.directive << "\n";
        err << "Completion ended with directive: " << directiveNames(answer.directive) << "\n";
        return {};
      });
  complete->longText = std::string(kCompleteCommandName) +
                       " is a special command that is used by the shell completion logic\n"
                       "to request completion choices for the specified command-line.";
  complete->aliases = {kCompleteNoDescCommandName};
  complete->hidden = true;
  complete->flagsInUseLine = false;
  complete->parsesOptions = false;
  complete->argumentRule = minimumArgs(1);
  return complete;
}

}  // namespace envhatch::cli
