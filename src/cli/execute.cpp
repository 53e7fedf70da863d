/*
 * Carries one command line from its words to a handler or to printed text. The automatic commands
 * are added to the tree first, then the words select a command, that command gets its automatic
 * options, and its words are parsed. Help, version and the help of a command that cannot run are
 * answered before the argument rule and the handler are reached. Errors are written to `err` and
 * also returned.
 */
#include "cli/execute.h"


#include "cli/completion.h"
#include "cli/help.h"
#include "cli/locate.h"
#include "cli/option_parser.h"
#include "support/output.h"
#include "support/text.h"

namespace envhatch::cli {

namespace {

// The automatic `help` command: shows the help of the command its arguments name.
std::unique_ptr<Command> makeHelpCommand(Command& root, Output& out, Output& err) {
  // The handler keeps references to the root and both outputs, so these have to outlive every use
  // of the command.
  auto help =
      makeCommand("help [command]", "Help about any command",
                  [&root, &out, &err](Command&, const std::vector<std::string>& args) -> Result<> {
                    Location location = locate(root, args);
                    // A hidden command is left out of help, and so has no topic of its own.
                    if (location.unknownWord || location.command->hidden) {
                      std::vector<std::string> topics;
                      for (const std::string& arg : args)
                        topics.push_back(text::quoteBackquoted(arg));
                      err << "Unknown help topic [" << text::join(topics, " ") << "]\n";
                      err << usageText(root);
                      // An unknown topic is not an error of the run: the text goes to `err` and
                      // the result is success.
                      return {};
                    }
                    // execute adds these options only to the command it selected, here `help`
                    // itself, so the named command needs its own call before its options are
                    // listed.
                    addAutomaticOptions(*location.command);
                    out << helpText(*location.command);
                    return {};
                  });
  help->completeArguments = [&root](Command&, const std::vector<std::string>& args,
                                    const std::string& toComplete) {
    Completions completions{{}, kDirectiveNoFileComp};
    Location location = locate(root, args);
    if (location.unknownWord) return completions;
    const Command& named = *location.command;
    for (const Command* sub : sortedSubcommands(named)) {
      // The help command is let through by identity, whether or not isAvailable accepts it.
      if ((isAvailable(*sub) || sub == named.helpCommand) && sub->name().starts_with(toComplete)) {
        completions.candidates.push_back(sub->name() + "\t" + sub->shortText);
      }
    }
    return completions;
  };
  help->longText = "Help provides help for any command in the application.\nSimply type " +
                   root.name() + " help [path to command] for full details.";
  return help;
}

// "Error: " and the text, the command's usage and an empty line.
Result<> reportError(Command& command, const Error& error, Output& err) {
  err << "Error: " << error.text << "\n" << usageText(command) << "\n";
  return std::unexpected(error);
}

// Only an option marked automatic counts, so one that a command declares itself under the same
// name does not trigger help or version.
bool isSet(Command& command, const char* name) {
  for (Option* option : ownOptions(command)) {
    if (option->automatic && option->name == name) return *option->boolean;
  }
  return false;
}

}  // namespace

void addAutomaticCommands(Command& root, Output& out, Output& err,
                          const RunContext& context) {
  // On a second run over the same tree the existing help command stays, with the outputs it was
  // built with.
  if (root.helpCommand == nullptr) root.helpCommand = &root.add(makeHelpCommand(root, out, err));
  addCompletionCommands(root, out);
  if (findSubcommand(root, kCompleteCommandName) == nullptr) {
    root.add(makeCompleteCommand(root, out, err, context.completionDebugFile));
  }
}

Result<> execute(Command& root, const std::vector<std::string>& words, Output& out,
                 Output& err, const RunContext& context) {
  // Has to come before locate, which could not find `help` or `completion` otherwise.
  addAutomaticCommands(root, out, err, context);
  Location location = locate(root, words);
  if (location.unknownWord) {
    Error error{unknownCommandText(root, *location.unknownWord)};
    err << "Error: " << error.text << "\n"
        << "Run '" << commandPath(root) << " --help' for usage.\n";
    return std::unexpected(error);
  }
  Command& command = *location.command;
  // Has to come before parsing, or `--help` would be an unknown flag.
  addAutomaticOptions(command);

  std::vector<std::string> args = location.words;
  if (command.parsesOptions) {
    const SecretValueSeen seen = [&](size_t word, size_t offset) {
      // The parser counts within location.words; origins turns that into the index among the words
      // given to execute. The check matters because calling an empty std::function throws.
      if (context.secretValueSeen) context.secretValueSeen(location.origins[word], offset);
    };
    Result<ParsedWords> parsed = parseOptions(allOptions(command), location.words, seen);
    // A parse error wins over help: `run app --help --nosuch=1` reports the flag and prints no
    // help.
    if (!parsed) return reportError(command, parsed.error(), err);
    args = std::move(parsed->args);
  }

  if (isSet(command, "help")) {
    out << helpText(command);
    return {};
  }
  if (command.parent == nullptr && isSet(command, "version")) {
    out << versionLine(command);
    return {};
  }
  if (!isRunnable(command)) {
    out << helpText(command);
    return {};
  }
  if (command.argumentRule) {
    if (Result<> rule = command.argumentRule(command, args); !rule) {
      return reportError(command, rule.error(), err);
    }
  }
  if (Result<> handled = command.handler(command, args); !handled) {
    return reportError(command, handled.error(), err);
  }
  return {};
}

}  // namespace envhatch::cli
