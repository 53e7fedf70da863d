/*
 * Answers shell completion requests for a command tree and builds the commands that serve them. A
 * request goes from answerCompletion to completionsFor, where readRequest finds the command,
 * decides whether the last word is an option's value and parses the words before it; the outcome
 * then selects option names or arguments as candidates. Parsing marks options in the tree as
 * changed, and the later steps read those marks to see what is still worth offering. Nothing here
 * resets them, so a request expects a tree on which no options have been set. The rest adds the
 * script-printing commands and the hidden command that writes an answer in the form the scripts
 * read.
 */
#include "cli/completion.h"

#include <algorithm>

#include "cli/completion_scripts.h"
#include "cli/locate.h"
#include "cli/option_parser.h"
#include "platform/files.h"
#include "support/output.h"
#include "support/text.h"

namespace envhatch::cli {

namespace {

// The words in brackets, separated by spaces, with the values of the command's secret
// options (--name value, --name=value, -x value, -xvalue) shown as "***".
std::string bracketed(Command& command, std::vector<std::string> words) {
  // Options are looked up in the command's full set, so a secret option is recognised wherever the
  // set got it from.
  const OptionSet options = allOptions(command);
  for (size_t at = 0; at < words.size(); ++at) {
    const OptionWord word = classifyWord(words[at]);
    // Words after "--" are plain arguments, so the scan for option values ends here.
    if (word.kind == WordKind::EndOfOptions) break;
    if (word.kind == WordKind::Plain) continue;
    const bool isLong = word.kind == WordKind::Long;
    const Option* option =
        isLong ? findLong(options, word.name) : findShort(options, word.name.front());
    if (option == nullptr || !option->secret) continue;
    if (isLong && word.value) {
      // The name stays readable and only the value goes: "--secret-id=s2" becomes
      // "--secret-id=***".
      words[at] = "--" + std::string(word.name) + "=***";
    } else if (!isLong && word.name.size() > 1) {
      // The '=' is kept when it was typed. For a secret option with the letter x, "-x=abc" becomes
      // "-x=***" and "-xabc" becomes "-x***".
      words[at] = std::string("-") + word.name[0] + (word.name[1] == '=' ? "=***" : "***");
    } else if (at + 1 < words.size()) {
      // The value is the next word. Advancing `at` also keeps the loop from reading that value as
      // an option when it begins with '-'. If the option is the last word there is nothing to
      // mask.
      words[++at] = "***";
    }
  }
  return "[" + text::join(words, " ") + "]";
}

// The option a name stands for: a single letter is a short form, anything else a long name.
Option* findOption(Command& command, const std::string& name) {
  // A letter is resolved twice, first to an option and then by that option's long name, so "-p"
  // and "--path" end at the same object. A one-character name is only tried as a short form. The
  // result is null when nothing matches.
  const OptionSet options = allOptions(command);
  if (name.size() == 1) {
    Option* option = findShort(options, name[0]);
    return option == nullptr ? nullptr : findLong(options, option->name);
  }
  return findLong(options, name);
}

// Takes the list by value, so the caller's order is untouched. The sort is stable: options with
// equal names keep their relative order.
std::vector<Option*> sortedByName(std::vector<Option*> options) {
  std::stable_sort(options.begin(), options.end(),
                   [](const Option* a, const Option* b) { return a->name < b->name; });
  return options;
}

// The prefix is compared with the whole spelling, dashes included: "-" matches both forms, "--p"
// only the long form and "-p" only the short one. A candidate is the word, a tab and the help
// text, which answerLine later takes apart at that tab.
void addOptionCandidates(const Option& option, const std::string& prefix,
                         std::vector<std::string>& candidates) {
  if (option.hidden) return;
  if (std::string word = "--" + option.name; word.starts_with(prefix)) {
    candidates.push_back(word + "\t" + option.help);
  }
  // A shorthand of 0 means the option has no short form.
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
    // The help command is let through even when isAvailable turns it down.
    if (!isAvailable(*sub) && sub != command.helpCommand) continue;
    if (sub->name().starts_with(prefix)) candidates.push_back(sub->name() + "\t" + sub->shortText);
  }
}

// Relies on the `changed` marks, so it gives a useful answer only after readRequest has parsed the
// words.
bool automaticOptionGiven(Command& command) {
  for (Option* option : ownOptions(command)) {
    if (option->automatic && option->changed) return true;
  }
  return false;
}

// The option whose value the last word is, when it is one; the words before it lose that
// option's name.
struct ValueCompletion {
  // Null when the last word is not an option's value: a plain argument, an option name still being
  // typed, or the word after a boolean option.
  Option* option = nullptr;
  std::vector<std::string> args;
  // Only the part to complete: "x" when the last word is "--role=x", otherwise the whole last
  // word.
  std::string toComplete;
  // Kept as data instead of failing at once, because readRequest must first learn whether a "--"
  // makes the word a plain argument.
  std::optional<std::string> error;
};

// Looks for the option name in two places: before an '=' in the last word, then in the word before
// it. `found` starts as the answer "not a value" with the words unchanged, and the changes are
// made on copies, so an early return hands back the original words.
ValueCompletion findValueCompletion(Command& command, const std::vector<std::string>& args,
                                    const std::string& lastWord) {
  ValueCompletion found{nullptr, args, lastWord, std::nullopt};
  if (!command.parsesOptions) return found;
  std::string name;
  bool withEquals = false;
  std::vector<std::string> trimmed = args;
  std::string toComplete = lastWord;
  if (lastWord.starts_with('-')) {
    const size_t equals = lastWord.find('=');
    if (equals == std::string::npos) return found;  // an option name being typed
    // In a short group the value belongs to the letter just before the '='.
    const OptionWord word = classifyWord(lastWord);
    // For "-up=x" the '=' is at 3 and the name is the letter at 2, "p". The word begins with '-',
    // so the '=' is at 1 or later and equals - 1 cannot wrap around.
    name = word.kind == WordKind::Long ? std::string(word.name) : lastWord.substr(equals - 1, 1);
    toComplete = lastWord.substr(equals + 1);
    withEquals = true;
  }
  // The last word gave no name, so the word before it may be an option waiting for its value.
  if (name.empty() && !args.empty()) {
    const std::string& previous = args.back();
    const OptionWord word = classifyWord(previous);
    // "--path" waits for a value, while "--path=a" already has one and leaves the last word a
    // plain argument.
    if (word.kind == WordKind::Long && !word.value) {
      name = word.name;
      trimmed.pop_back();
    } else if (word.kind == WordKind::ShortGroup && previous.find('=') == std::string::npos) {
      // Only the last letter of a group can be waiting for the next word: "-up" gives "p". The
      // whole group is dropped from the words to parse.
      name = previous.substr(previous.size() - 1);
      trimmed.pop_back();
    }
  }
  if (name.empty()) return found;

  Option* option = findOption(command, name);
  if (option == nullptr) {
    found.error = "Subcommand '" + command.name() + "' does not support flag '" + name + "'";
    return found;
  }
  // A boolean takes a value only through '='. In "env -u " the last word is therefore a plain
  // argument, and returning `found` keeps "-u" among the words, so that it is still parsed.
  if (!withEquals && option->kind == OptionKind::Boolean) return found;
  return ValueCompletion{option, std::move(trimmed), std::move(toComplete), std::nullopt};
}

// What the command line before the word under the cursor comes to.
struct Request {
  // Points into the tree the request was read from, which must outlive it.
  Command* command = nullptr;
  ValueCompletion value;
  std::vector<std::string> args;  // the plain arguments, without an option value being typed
  bool optionsOpen = true;        // false after "--": no word is completed as an option
};

// Fails with the text the completion request reports when the command line cannot be read.
Result<Request> readRequest(Command& root, const std::vector<std::string>& words) {
  // `words` must not be empty, or end() - 1 would be invalid; answerCompletion sees to that. The
  // word under the cursor is left out because it may be half typed, so an unknown word there is no
  // error.
  const std::vector<std::string> before(words.begin(), words.end() - 1);
  Location location = locate(root, before);
  if (location.unknownWord) {
    // No command was found, so the root's options decide which values are masked.
    return fail("Unable to find a command for arguments: " + bracketed(root, before));
  }
  Command& command = *location.command;
  // These options must exist before names are looked up and words are parsed, or "--help" would be
  // reported as unknown.
  if (command.parsesOptions) addAutomaticOptions(command);

  Request request{&command, findValueCompletion(command, location.words, words.back()), {}, true};
  // Starts from the trimmed words. With "export --path " the parser gets no words at all; given
  // "--path" alone it would find an option without its value.
  request.args = request.value.args;
  if (command.parsesOptions) {
    // Parsing does two jobs: it sets the options in the tree, whose `changed` marks are read
    // later, and it leaves only the plain arguments.
    Result<ParsedWords> parsed = parseOptions(allOptions(command), request.args);
    if (!parsed) {
      return fail("Error while parsing flags from args " + bracketed(command, request.args) + ": " +
                  parsed.error().text);
    }
    request.optionsOpen = !parsed->terminated;
    request.args = std::move(parsed->args);
  }
  // This has to wait until the words are parsed, since only then is it known whether "--" came
  // first. After "--" a word such as "--nosuch=" is an argument and no error. A parse error is
  // reported ahead of this one.
  if (request.value.error && request.optionsOpen) return fail(*request.value.error);
  return request;
}

// The long and short names that begin with `prefix`: inherited options first, then the
// command's own, each group by name. An option already given is offered again only when it
// collects a list.
Completions optionNameCandidates(Command& command, const std::string& prefix) {
  // File names stay off even when no option matches, because a word that begins with '-' is taken
  // as an option name here.
  Completions found{{}, kDirectiveNoFileComp};
  for (const std::vector<Option*>& group : {inheritedOptions(command), ownOptions(command)}) {
    for (Option* option : sortedByName(group)) {
      if (!option->changed || option->kind == OptionKind::TextList) {
        addOptionCandidates(*option, prefix, found.candidates);
      }
    }
  }
  return found;
}

// Subcommands while no argument or local option has been given, then whatever the command
// offers for its arguments, unless the word is an option's value.
Completions argumentCandidates(Command& command, const Request& request) {
  Completions found;
  const std::string& toComplete = request.value.toComplete;
  if (request.value.option == nullptr) {
    // Only the command's local options count. An inherited one, or the root's own shared options
    // as in "-p a ex", does not stop subcommands from being offered.
    const bool localGiven = std::any_of(command.localOptions.begin(), command.localOptions.end(),
                                        [](const Option& option) { return option.changed; });
    if (request.args.empty() && !localGiven) {
      for (const Command* sub : sortedSubcommands(command)) {
        // Set by the presence of a subcommand, not by a match: "x" matches nothing at the root and
        // still gets directive 4, so the shell does not fall back to file names.
        if (isAvailable(*sub) || sub == command.helpCommand) found.directive = kDirectiveNoFileComp;
      }
      addCommandCandidates(command, toComplete, found.candidates);
    }
  }
  // After "--" a value found earlier does not count as one, and the command's own argument
  // completion is asked instead.
  const bool completesValue = request.value.option != nullptr && request.optionsOpen;
  if (!completesValue && command.completeArguments) {
    Completions more = command.completeArguments(command, request.args, toComplete);
    found.candidates.insert(found.candidates.end(), more.candidates.begin(), more.candidates.end());
    // The candidates are added to the subcommands, but the directive replaces the one set above.
    // For a real option value neither step runs, so no candidates are given and file names remain
    // possible.
    found.directive = more.directive;
  }
  return found;
}

// The order matters: the request must be read before the help and version marks mean anything, and
// option names are tried before arguments.
Result<Completions> completionsFor(Command& root, const std::vector<std::string>& words) {
  Result<Request> request = readRequest(root, words);
  if (!request) return std::unexpected(request.error());
  Command& command = *request->command;
  // After help or version nothing further is run, so nothing is worth offering.
  if (automaticOptionGiven(command)) return Completions{{}, kDirectiveNoFileComp};
  const std::string& toComplete = request->value.toComplete;
  // Four conditions make the word an option name: it is not a value, no "--" came before it, it
  // begins with '-' and it has no '='. Otherwise it is completed as an argument or value.
  if (request->value.option == nullptr && request->optionsOpen && toComplete.starts_with('-') &&
      toComplete.find('=') == std::string::npos) {
    return optionNameCandidates(command, toComplete);
  }
  return argumentCandidates(command, *request);
}

// A candidate as the script reads it: its first line, without the description when none
// are wanted, trimmed.
std::string answerLine(std::string candidate, bool descriptions) {
  // Without a tab, find gives npos and substr keeps the whole candidate.
  if (!descriptions) candidate = candidate.substr(0, candidate.find('\t'));
  // A line break inside a help text would otherwise reach the script as a second candidate.
  // Trimming afterwards also removes the tab left by an empty description: "env\t" becomes "env".
  candidate = candidate.substr(0, candidate.find('\n'));
  return std::string(text::trimSpace(candidate));
}

// For commands that have nothing to suggest for their arguments; it keeps the shell from offering
// file names there.
Completions noFileCompletions(Command&, const std::vector<std::string>&, const std::string&) {
  return {{}, kDirectiveNoFileComp};
}

// An empty name means that no debug file is wanted. The file is opened and closed for each line,
// so nothing stays open between calls.
void appendDebugLine(const std::string& file, const std::string& line) {
  if (file.empty()) return;
  // A debug file that cannot be written is no reason to fail the completion.
  if (Result<platform::AppendingFile> debug = platform::AppendingFile::open(file)) {
    static_cast<void>(debug->append(line));
    static_cast<void>(debug->close());
  }
}

// One row of the table from which addCompletionCommands builds a command per shell.
struct Shell {
  const char* name;
  std::string (*script)(const std::string& program, bool descriptions);
  const char* longText;
};

// In these long texts "@" stands for the program's name, so no literal '@' can be used in them.
// For envhatch, "@ completion bash" reads "envhatch completion bash".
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

// The file name needs its leading underscore, since compinit picks up completion files in fpath by
// that mark.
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

// Fish loads completions on demand from a file named after the command, hence "@.fish".
constexpr const char* kFishLong =
    "Generate the autocompletion script for the fish shell.\n\n"
    "To load completions in your current shell session:\n\n"
    "\t@ completion fish | source\n\n"
    "To load completions for every new session, execute once:\n\n"
    "\t@ completion fish > ~/.config/fish/completions/@.fish\n\n"
    "You will need to start a new shell for this setup to take effect.\n";

// Out-String joins the lines into one string, so that Invoke-Expression gets the script whole and
// not line by line.
constexpr const char* kPowershellLong =
    "Generate the autocompletion script for powershell.\n\n"
    "To load completions in your current shell session:\n\n"
    "\t@ completion powershell | Out-String | Invoke-Expression\n\n"
    "To load completions for every new session, add the output of the above command\n"
    "to your powershell profile.\n";

}  // namespace

std::string directiveNames(int directive) {
  // The order of this table is the order of the names in the result.
  static const std::pair<int, const char*> kNames[] = {
      {kDirectiveError, "Error"},           {kDirectiveNoSpace, "NoSpace"},
      {kDirectiveNoFileComp, "NoFileComp"}, {kDirectiveFilterFileExt, "FilterFileExt"},
      {kDirectiveFilterDirs, "FilterDirs"}, {kDirectiveKeepOrder, "KeepOrder"},
  };
  std::vector<std::string> names;
  for (const auto& [bit, name] : kNames) {
    // For 12 the bits 4 and 8 match, giving "NoFileComp, FilterFileExt". Bits that are not in the
    // table are ignored.
    if ((directive & bit) != 0) names.emplace_back(name);
  }
  if (names.empty()) names.emplace_back("Default");
  return text::join(names, ", ");
}

CompletionAnswer answerCompletion(Command& root, const std::vector<std::string>& words,
                                  bool descriptions) {
  CompletionAnswer answer;
  // Protects readRequest, which takes the last word without checking that there is one.
  if (words.empty()) return answer;
  Result<Completions> found = completionsFor(root, words);
  if (!found) {
    // A failure becomes part of the answer, with no lines and directive 0, so the caller can still
    // reply to the script.
    answer.errors.push_back(found.error().text);
    return answer;
  }
  answer.directive = found->directive;
  for (const std::string& candidate : found->candidates) {
    answer.lines.push_back(answerLine(candidate, descriptions));
  }
  return answer;
}

void addCompletionCommands(Command& root, Output& out) {
  if (findSubcommand(root, "completion") != nullptr) return;
  // A copy, because the handlers below keep it and run after this function has returned.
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
    // The shell commands take no arguments, so the first extra word is reported as an unknown
    // command.
    command->argumentRule = [](Command& self, const std::vector<std::string>& args) -> Result<> {
      if (!args.empty()) {
        return fail("unknown command " + text::quote(args[0]) + " for " +
                    text::quote(commandPath(self)));
      }
      return {};
    };
    // Held by reference so that the handler sees the value parsing has stored by then; a copy
    // taken here would keep the default.
    const bool& noDescriptions = *addOwnedBoolOption(*command, Scope::Local, "no-descriptions", 0,
                                                     "disable completion descriptions")
                                      .boolean;
    // The table is local to this function, so the handler takes a copy of the function pointer and
    // not a reference to the row. `out` is captured by reference and must outlive the tree.
    auto script = shell.script;
    command->handler = [&out, &noDescriptions, script, program](
                           Command&, const std::vector<std::string>&) -> Result<> {
      // The option is negative and the parameter positive, hence the negation: with
      // --no-descriptions the script asks __completeNoDesc.
      out << script(program, !noDescriptions);
      return {};
    };
    // The string_view compares the text; comparing the two pointers would not.
    if (std::string_view(shell.name) == "bash") command->flagsInUseLine = false;
    completion->add(std::move(command));
  }
  root.add(std::move(completion));
}

// The handler keeps references to `root`, `out` and `err`, so they must outlive the command.
// `debugFile` is copied and may be empty.
std::unique_ptr<Command> makeCompleteCommand(Command& root, Output& out, Output& err,
                                             std::function<std::string()> debugFile) {
  auto complete = makeCommand(
      std::string(kCompleteCommandName) + " [command-line]",
      "Request shell completion choices for the specified command-line",
      [&root, &out, &err, debugFile](Command& self,
                                     const std::vector<std::string>& args) -> Result<> {
        // Both names share this handler, and the name used in the call is what turns descriptions
        // off.
        const bool descriptions = self.calledAs != kCompleteNoDescCommandName;
        CompletionAnswer answer = answerCompletion(root, args, descriptions);
        for (const std::string& error : answer.errors) {
          const std::string line = "[Debug] [Error] " + error + "\n";
          // An empty std::function must not be called, hence the check. The file name is asked for
          // only when there is an error to write.
          if (debugFile) appendDebugLine(debugFile(), line);
          err << line;
        }
        for (const std::string& line : answer.lines) out << line << "\n";
        // The directive follows the candidates as the last line of standard output, for example
        // ":4". Messages for people go to `err`, where the script does not take them for
        // candidates.
        out << ":" << answer.directive << "\n";
        err << "Completion ended with directive: " << directiveNames(answer.directive) << "\n";
        // The command succeeds even when the answer holds errors; the script learns of them only
        // through an answer without candidates.
        return {};
      });
  complete->longText = std::string(kCompleteCommandName) +
                       " is a special command that is used by the shell completion logic\n"
                       "to request completion choices for the specified command-line.";
  complete->aliases = {kCompleteNoDescCommandName};
  complete->hidden = true;
  complete->flagsInUseLine = false;
  // Words such as "--p" belong to the command line being completed. If this command parsed them
  // they would not reach answerCompletion as words.
  complete->parsesOptions = false;
  // The word under the cursor must be given, even if it is empty, because the last argument is
  // taken for it.
  complete->argumentRule = minimumArgs(1);
  return complete;
}

}  // namespace envhatch::cli
