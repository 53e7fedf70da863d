/*
 * Tests completion at three levels: the answer computed for a list of words, the hidden command's
 * output on its two streams and in the debug file, and the generated scripts. Tables of cases go
 * through `answer`, which calls answerCompletion directly, while runWords sends words through
 * `execute` as a real call would. Both helpers build a new TestTree for each call, because parsing
 * leaves its marks on the options. The expected texts repeat the help texts of the program's own
 * command tree, so a change there must be made here too.
 */
#include "cli/completion.h"

#include <gtest/gtest.h>

#include "support/output.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "cli/command_tree_testing.h"
#include "cli/completion_scripts.h"
#include "cli/execute.h"
#include "platform/files.h"

namespace envhatch::cli {
namespace {

using testing::TestTree;

// One row of a table: the words typed, with the one under the cursor last, and the full answer
// expected.
struct Case {
  const char* what;
  std::vector<std::string> words;
  std::vector<std::string> lines;
  int directive;
  // The default lets rows that expect no error leave this out; expectAnswers then checks that none
  // was reported.
  std::vector<std::string> errors = {};
};

// In name order, as the answer gives them. The tests pick entries by position, 1 for env and 2 for
// export, so a new command in between shifts those indexes.
const std::vector<std::string> kRootCommands = {
    "completion\tGenerate the autocompletion script for the specified shell",
    "env\tCreate a .env file with the secrets",
    "export\tExport secrets as bash commands",
    "help\tHelp about any command",
    "run\tRun a command with the secrets as environment variables",
};

// Answers as the hidden command would: on a tree with the automatic commands added.
CompletionAnswer answer(const std::vector<std::string>& words, bool descriptions = true) {
  // A new tree for each call: an option set by one case would otherwise count as already given in
  // the next.
  TestTree tree;
  std::string written;
  Output sink(written);
  // Adds what the tests expect beside the tree's own commands, such as help and completion. Their
  // output would go to the sink, and these tests do not look at it.
  addAutomaticCommands(*tree.root, sink, sink, RunContext{});
  return answerCompletion(*tree.root, words, descriptions);
}

// Takes the array by reference so that its length is deduced and a table needs no count.
template <size_t N>
void expectAnswers(const Case (&cases)[N]) {
  for (const Case& c : cases) {
    // Names the row in a failure message. The checks are EXPECT, so one wrong row does not hide
    // the others.
    SCOPED_TRACE(c.what);
    CompletionAnswer got = answer(c.words);
    EXPECT_EQ(got.lines, c.lines);
    EXPECT_EQ(got.directive, c.directive);
    EXPECT_EQ(got.errors, c.errors);
  }
}

// Covers answers without errors. In the rows 4 means that file names are not to be offered, and 0
// leaves them possible, as for option values and for the arguments of export and run.
TEST(CompletionAnswer, OffersCommandsAndOptions) {
  const Case cases[] = {
      {"all commands", {""}, kRootCommands, 4},
      {"commands by prefix", {"e"}, {kRootCommands[1], kRootCommands[2]}, 4},
      {"no command matches", {"x"}, {}, 4},
      {"option names by prefix",
       {"export", "--p"},
       {"--path\tComma-separated paths to the KV "
        "secrets (required)"},
       4},
      {"inherited options first, each group by name",
       {"env", "-"},
       {"--engine\tName of the KV secrets engine", "-e\tName of the KV secrets engine",
        "--path\tComma-separated paths to the KV secrets (required)",
        "-p\tComma-separated paths to the KV secrets (required)",
        "--role\tRole to use when resolving ID token (required if VAULT_ID_TOKEN is set)",
        "-r\tRole to use when resolving ID token (required if VAULT_ID_TOKEN is set)",
        "--role-id\tRole ID for AppRole authentication",
        "--secret-id\tSecret ID for AppRole authentication", "--help\thelp for env",
        "-h\thelp for env", "--unquoted\tDo not wrap values in quotes",
        "-u\tDo not wrap values in quotes"},
       4},
      {"options already given are left out, lists stay",
       {"env", "-u", "-r", "x", "-p", "a", "--"},
       {"--engine\tName of the KV secrets engine",
        "--path\tComma-separated paths to the KV secrets (required)",
        "--role-id\tRole ID for AppRole authentication",
        "--secret-id\tSecret ID for AppRole authentication", "--help\thelp for env"},
       4},
      {"root options include help and version", {"--v"}, {"--version\tversion for envhatch"}, 4},
      {"value of a long option", {"export", "--path", ""}, {}, 0},
      {"value of a short option", {"export", "-p", "ap"}, {}, 0},
      {"value after =", {"export", "--role=x"}, {}, 0},
      {"value after = of a short option", {"-e=x"}, {}, 0},
      {"a boolean takes no value", {"env", "-u", ""}, {}, 0},
      {"help given", {"export", "--help", ""}, {}, 4},
      {"version given", {"-v", ""}, {}, 4},
      {"plain argument of export", {"export", ""}, {}, 0},
      {"plain argument of run", {"run", "ap"}, {}, 0},
      {"after run's program, options are still options",
       {"run", "app", "--ign"},
       {"--ignore-if-fail\tContinue running command even if secret loading fails"},
       4},
      {"after --, nothing is an option", {"run", "--", "--ign"}, {}, 0},
      {"help offers commands", {"help", ""}, kRootCommands, 4},
      {"help offers subcommands of the named command",
       {"help", "completion", "z"},
       {"zsh\tGenerate the autocompletion script for zsh"},
       4},
      {"help with an unknown command", {"help", "nosuch", ""}, {}, 4},
      {"shells of completion",
       {"completion", ""},
       {"bash\tGenerate the autocompletion script for bash",
        "fish\tGenerate the autocompletion script for fish",
        "powershell\tGenerate the autocompletion script for powershell",
        "zsh\tGenerate the autocompletion script for zsh"},
       4},
      {"after a shell command", {"completion", "bash", ""}, {}, 4},
      {"options of a shell command",
       {"completion", "fish", "--n"},
       {"--no-descriptions\tdisable completion descriptions"},
       4},
      {"options before the command", {"-p", "a", "ex"}, {kRootCommands[2]}, 4},
  };
  expectAnswers(cases);
}

// In these cases the answer has no candidates, directive 0 and exactly one error. The word under
// the cursor is missing from the quoted words, as only the words before it are located and parsed.
TEST(CompletionAnswer, ReportsErrorsWithoutCandidates) {
  const Case cases[] = {
      {"unknown command",
       {"nosuch", ""},
       {},
       0,
       {"Unable to find a command for arguments: [nosuch]"}},
      {"unknown command after options",
       {"-p", "a", "nosuch", "x", "e"},
       {},
       0,
       {"Unable to find a command for arguments: [-p a nosuch x]"}},
      {"unknown option",
       {"export", "--nosuch", "x", ""},
       {},
       0,
       {"Error while parsing flags from args [--nosuch x]: unknown flag: --nosuch"}},
      {"bad value",
       {"env", "--unquoted=maybe", ""},
       {},
       0,
       {"Error while parsing flags from args [--unquoted=maybe]: invalid argument \"maybe\" for "
        "\"-u, --unquoted\" flag: parsing \"maybe\": invalid syntax"}},
      {"the secret ID is not repeated",
       {"--secret-id", "s1", "nosuch", "--secret-id=s2", "x"},
       {},
       0,
       {"Unable to find a command for arguments: [--secret-id *** nosuch --secret-id=***]"}},
      {"the secret ID is not repeated in a parse error",
       {"export", "--secret-id", "s1", "--nosuch", ""},
       {},
       0,
       {"Error while parsing flags from args [--secret-id *** --nosuch]: unknown flag: "
        "--nosuch"}},
      {"value of an unknown option",
       {"export", "--nosuch="},
       {},
       0,
       {"Subcommand 'export' does not support flag 'nosuch'"}},
  };
  // The two secret ID rows pin both masking forms, the value as a separate word and the value
  // after '=', and both messages that quote the command line.
  expectAnswers(cases);
}

// The same request as the first row of OffersCommandsAndOptions, with everything from the tab on
// cut away; the directive stays the same.
TEST(CompletionAnswer, WithoutDescriptionsGivesNamesOnly) {
  CompletionAnswer got = answer({""}, false);
  EXPECT_EQ(got.lines, (std::vector<std::string>{"completion", "env", "export", "help", "run"}));
  EXPECT_EQ(got.directive, 4);
}

// Builds its own tree instead of calling `answer`, because the short texts must be changed before
// the request is answered.
TEST(CompletionAnswer, WritesOnlyTheFirstLineOfACandidateTrimmed) {
  TestTree tree;
  std::string written;
  Output sink(written);
  addAutomaticCommands(*tree.root, sink, sink, RunContext{});
  // Two spaces stand before the line break, so the test sees both the cut at the break and the
  // trimming after it.
  tree.command("export").shortText = "first line  \nsecond line";
  // The candidate starts as "env" and a tab with nothing behind it; trimming removes the tab,
  // leaving the bare name.
  tree.command("env").shortText = "";
  CompletionAnswer got = answerCompletion(*tree.root, {"e"}, true);
  EXPECT_EQ(got.lines, (std::vector<std::string>{"env", "export\tfirst line"}));
}

// The three calls cover no bit, one bit and several bits.
TEST(CompletionDirective, NamesTheSetBits) {
  EXPECT_EQ(directiveNames(0), "Default");
  EXPECT_EQ(directiveNames(4), "NoFileComp");
  // The value is 59, every bit of the protocol except 4, and the names come in the order of the
  // bits.
  EXPECT_EQ(directiveNames(1 | 2 | 8 | 16 | 32),
            "Error, NoSpace, FilterFileExt, FilterDirs, KeepOrder");
}

// What one run leaves behind: its result and the text written to each stream.
struct Outcome {
  Result<> result;
  std::string out;
  std::string err;
};

// Goes through `execute`, so finding the hidden command and its argument handling are tested as
// well. An empty debugFile means that no debug file is written.
Outcome runWords(const std::vector<std::string>& words, const std::string& debugFile = "") {
  TestTree tree;
  std::string outText, errText;
  Output out(outText);
  Output err(errText);
  // The lambda copies the name, since the context gets a function that is called only if an error
  // has to be written.
  Result<> result =
      execute(*tree.root, words, out, err, RunContext{[=] { return debugFile; }, nullptr});
  return Outcome{result, outText, errText};
}

// Checks the exact bytes on both streams: candidates and the directive line on standard output,
// errors and the directive's names on standard error.
TEST(CompleteCommand, WritesCandidatesDirectiveAndErrors) {
  Outcome run = runWords({"__complete", "export", "--p"});
  // ASSERT ends the test here, as the output of a failed run would tell nothing.
  ASSERT_TRUE(run.result);
  EXPECT_EQ(run.out, "--path\tComma-separated paths to the KV secrets (required)\n:4\n");
  EXPECT_EQ(run.err, "Completion ended with directive: NoFileComp\n");

  // The second name runs the same handler, which notices how it was called and drops the
  // descriptions.
  Outcome noDesc = runWords({"__completeNoDesc", "ex"});
  EXPECT_EQ(noDesc.out, "export\n:4\n");

  Outcome unknown = runWords({"__complete", "nosuch", ""});
  // An unknown command is still a successful run: the script gets ":0" and no candidates, and the
  // reason goes to standard error.
  ASSERT_TRUE(unknown.result);
  EXPECT_EQ(unknown.out, ":0\n");
  EXPECT_EQ(unknown.err,
            "[Debug] [Error] Unable to find a command for arguments: [nosuch]\n"
            "Completion ended with directive: Default\n");
}

// Shows that errors are added after what the file already holds and that runs without an error
// leave it alone.
TEST(CompleteCommand, AppendsErrorsToTheDebugFile) {
  // The name is given as UTF-8, as the environment holds it, whatever the system's own form.
  const std::filesystem::path file = std::filesystem::path(::testing::TempDir()) /
                                     std::filesystem::path(u8"envhatch-complete-d\u00e9bug.log");
  // The path goes back to text through pathText, because that is the form in which the program is
  // given the name.
  const std::string name = platform::pathText(file);
  // A file left by an earlier run would add lines to the comparison below.
  std::filesystem::remove(file);
  { std::ofstream(file) << "earlier\n"; }
  // Two runs with an error, each opening the file anew; the second line must follow the first and
  // not replace it.
  runWords({"__complete", "nosuch", ""}, name);
  runWords({"__complete", "export", "--nosuch", ""}, name);
  runWords({"__complete", "export", ""}, name);  // no error, nothing written
  std::stringstream content;
  // Closed before the file is removed, which Windows refuses for an open file.
  content << std::ifstream(file).rdbuf();
  // Both error lines stand after "earlier", in the order of the runs, and the third run has added
  // nothing.
  EXPECT_EQ(content.str(),
            "earlier\n"
            "[Debug] [Error] Unable to find a command for arguments: [nosuch]\n"
            "[Debug] [Error] Error while parsing flags from args [--nosuch]: unknown flag: "
            "--nosuch\n");
  std::filesystem::remove(file);
  // A file that cannot be opened is passed over.
  Outcome run = runWords({"__complete", "nosuch", ""}, "/nonexistent-dir/debug.log");
  // The line that could not be written changes neither the result nor the answer on standard
  // output.
  EXPECT_TRUE(run.result);
  EXPECT_EQ(run.out, ":0\n");
}

// The command must work when called by name and yet not turn up in the four places checked here:
// the help text, help topics, suggestions for a mistyped name and candidates.
TEST(CompleteCommand, IsHiddenFromHelpSuggestionsAndCandidates) {
  Outcome help = runWords({"--help"});
  EXPECT_EQ(help.out.find("__complete"), std::string::npos);
  Outcome topic = runWords({"help", "__complete"});
  // As a help topic the name counts as unknown, so the message and the usage go to standard error
  // and standard output stays empty.
  EXPECT_EQ(topic.out, "");
  EXPECT_TRUE(topic.err.starts_with("Unknown help topic [`__complete`]\nUsage:\n")) << topic.err;
  // One letter short of the hidden name, so a suggestion would be expected here if the command
  // were visible.
  Outcome suggestion = runWords({"__complet"});
  EXPECT_FALSE(suggestion.result);
  EXPECT_EQ(suggestion.err.find("Did you mean"), std::string::npos);
  Outcome offered = runWords({"__complete", "__"});
  // No candidate begins with "__", yet the directive is 4, because the root has subcommands to
  // offer.
  EXPECT_EQ(offered.out, ":4\n");
}

// Checks the text of the scripts without running them, so no shell has to be installed for this
// test.
TEST(CompletionScripts, AskTheHiddenCommand) {
  struct Script {
    const char* shell;
    std::string (*script)(const std::string&, bool);
    // The text that ties the completion to the program's name. It differs by shell and shows that
    // the name was filled in, also inside function names.
    const char* registration;
  };
  const Script cases[] = {
      {"bash", bashScript, "complete -F __envhatch_complete envhatch\n"},
      {"zsh", zshScript, "compdef _envhatch envhatch\n"},
      {"fish", fishScript,
       "complete -c envhatch -n '__envhatch_prepare' -f -k -a '$__envhatch_results'\n"},
      {"powershell", powershellScript,
       "Register-ArgumentCompleter -Native -CommandName 'envhatch'"},
  };
  for (const Script& c : cases) {
    SCOPED_TRACE(c.shell);
    const std::string with = c.script("envhatch", true);
    const std::string without = c.script("envhatch", false);
    EXPECT_NE(with.find(c.registration), std::string::npos);
    // The spaces around the name matter: "__complete" is also the beginning of "__completeNoDesc",
    // so a bare search would match either command.
    EXPECT_NE(with.find(" __complete "), std::string::npos);
    // With descriptions the other command must not occur anywhere in the script, so the two forms
    // cannot be mixed up.
    EXPECT_EQ(with.find("__completeNoDesc"), std::string::npos);
    EXPECT_NE(without.find(" __completeNoDesc "), std::string::npos);
    EXPECT_NE(with.find("BASH_COMP_DEBUG_FILE"), std::string::npos);
    // A placeholder still found here would mean that `fill` did not replace it and that the shell
    // would get it literally.
    for (const char* placeholder : {"@PROGRAM@", "@FUNC@", "@REQUEST@"}) {
      EXPECT_EQ(with.find(placeholder), std::string::npos) << placeholder;
    }
  }
}

}  // namespace
}  // namespace envhatch::cli
