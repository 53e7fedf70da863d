/*
 * Runs whole command lines against a sample command tree and checks what reaches standard output,
 * standard error, the returned result and the handler. Most cases go through one helper that
 * collects both outputs in strings, and expected help is produced by the `help` command on a tree
 * of its own. The last tests cover secret values: where the parser finds them, and how they are
 * overwritten in an argument list.
 */
#include "cli/execute.h"

#include <gtest/gtest.h>

#include "support/output.h"

#include <sstream>

#include "cli/command_tree_testing.h"
#include "cli/help.h"

namespace envhatch::cli {
namespace {

using testing::TestTree;

struct Outcome {
  Result<> result;
  std::string out;
  std::string err;
};

// Use a tree for one run only: execute leaves a help command in it that refers to the local out
// and err, which are gone when this function returns.
Outcome runWords(TestTree& tree, const std::vector<std::string>& words) {
  std::string outText, errText;
  Output out(outText);
  Output err(errText);
  Result<> result = execute(*tree.root, words, out, err, RunContext{});
  return Outcome{result, outText, errText};
}

// The help of a command as a fresh tree prints it.
std::string helpOf(const std::string& path) {
  // The names are split at white space, so "completion bash" becomes two words and an empty path
  // leaves just `help`, which shows the root.
  TestTree tree;
  std::vector<std::string> words{"help"};
  std::istringstream names(path);
  for (std::string name; names >> name;) words.push_back(name);
  return runWords(tree, words).out;
}

TEST(Execute, CallsTheHandlerWithPlainArguments) {
  TestTree tree;
  // The options are taken from both sides of the command name, while the words after `--` reach
  // the handler untouched, even `-p`, which would otherwise be an option.
  Outcome run = runWords(tree, {"-p", "a", "run", "app", "-r", "x", "--", "--serve", "-p"});
  ASSERT_TRUE(run.result);
  EXPECT_EQ(tree.called, "run");
  EXPECT_EQ(tree.args, (std::vector<std::string>{"app", "--serve", "-p"}));
  EXPECT_EQ(tree.options.paths, (std::vector<std::string>{"a"}));
  EXPECT_EQ(tree.options.role, "x");
  EXPECT_EQ(run.out + run.err, "");
}

TEST(Execute, LocatesTheSubcommandPastOptionValues) {
  struct Case {
    std::vector<std::string> words;
    std::string called;  // empty: no handler ran
  };
  // A word taken as an option's value cannot name the command. With `=` the value sits in the same
  // word, so the next word is free to be the command. An empty word and a lone `-` are passed
  // over.
  const Case cases[] = {
      {{"--path", "export", "env"}, "env"},  // export is the value of --path
      {{"-p", "x", "export"}, "export"},
      {{"-p=x", "export"}, "export"},
      {{"--path=x", "env"}, "env"},
      {{"-h", "export"}, ""},  // help is not known to the scan: export is its "value"
      {{"", "export"}, "export"},
      {{"-", "export"}, "export"},
      {{"--", "export"}, ""},  // no subcommand after "--": the root prints its help
  };
  for (const Case& c : cases) {
    TestTree tree;
    Outcome run = runWords(tree, c.words);
    EXPECT_TRUE(run.result) << run.err;
    EXPECT_EQ(tree.called, c.called) << ::testing::PrintToString(c.words);
  }
}

TEST(Execute, HelpAndVersionAreAnsweredBeforeAnythingElse) {
  const std::string rootHelp = helpOf("");
  // Guards the comparisons below: without it, an empty help text on both sides would pass.
  ASSERT_TRUE(rootHelp.starts_with("Load secrets from Vault"));
  struct Case {
    std::vector<std::string> words;
    std::string out;
  };
  // `-v export` has to stay at the root, because execute answers the version only for a command
  // without a parent. `--help --version` shows that help is checked first.
  const Case cases[] = {
      {{}, rootHelp},
      {{"-h"}, rootHelp},
      {{"--help", "export"}, rootHelp},
      {{"-h", "export"}, rootHelp},
      {{"--help", "--version"}, rootHelp},
      {{"--version"}, "envhatch version v0.8\n"},
      {{"-v", "export"}, "envhatch version v0.8\n"},
      {{"export", "--help"}, helpOf("export")},
      {{"run", "-h"}, helpOf("run")},
      {{"run", "app", "--help", "--nosuch=1"}, ""},  // the parse error comes first
      {{"completion"}, helpOf("completion")},
      {{"completion", "nosuch"}, helpOf("completion")},
      {{"help", "completion", "bash"}, helpOf("completion bash")},
  };
  for (const Case& c : cases) {
    TestTree tree;
    Outcome run = runWords(tree, c.words);
    // Only standard output is compared, since the case with the unknown flag ends in an error and
    // the others succeed.
    EXPECT_EQ(run.out, c.out) << ::testing::PrintToString(c.words);
    EXPECT_EQ(tree.called, "");
  }
}

TEST(Execute, ReportsErrorsWithTheUsageOfTheSelectedCommand) {
  struct Case {
    std::vector<std::string> words;
    std::string command;
    std::string error;
  };
  // `export -v` fails because the version option belongs to the root alone. An empty command name
  // stands for the root.
  const Case cases[] = {
      {{"run"}, "run", "requires at least 1 arg(s), only received 0"},
      {{"run", "app", "--serve"}, "run", "unknown flag: --serve"},
      {{"export", "-v"}, "export", "unknown shorthand flag: 'v' in -v"},
      {{"-x"}, "", "unknown shorthand flag: 'x' in -x"},
      {{"env", "--unquoted=yes"},
       "env",
       "invalid argument \"yes\" for \"-u, --unquoted\" flag: parsing \"yes\": invalid syntax"},
      {{"completion", "bash", "x"},
       "completion bash",
       "unknown command \"x\" for \"envhatch completion bash\""},
      {{"__complete"}, "__complete", "requires at least 1 arg(s), only received 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    TestTree tree;
    Outcome run = runWords(tree, c.words);
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error().text, c.error);
    EXPECT_EQ(run.out, "");
    // The usage is taken from the tree that was run, not from a fresh one, because the run added
    // the automatic options that the printed usage lists.
    Command* command = tree.root.get();
    std::istringstream names(c.command);
    for (std::string name; names >> name;) command = findSubcommand(*command, name);
    ASSERT_NE(command, nullptr);
    EXPECT_EQ(run.err, "Error: " + c.error + "\n" + usageText(*command) + "\n");
    EXPECT_EQ(tree.called, "");
  }
}

TEST(Execute, ReportsTheHandlersError) {
  TestTree tree;
  // The handler is set to fail, which shows that its error gets the same report as a parse error,
  // with the usage of the command that ran.
  tree.handlerResult = fail("path(s) are required");
  Outcome run = runWords(tree, {"export"});
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error().text, "path(s) are required");
  EXPECT_EQ(run.err, "Error: path(s) are required\n" + usageText(tree.command("export")) + "\n");
}

TEST(Execute, UnknownCommandNamesNoUsage) {
  TestTree tree;
  // `exprot` is two substitutions away from `export`, just within the suggestion limit. `--nosuch`
  // goes unmentioned because the unknown command ends the run before options are parsed.
  Outcome run = runWords(tree, {"-p", "a", "exprot", "--nosuch"});
  ASSERT_FALSE(run.result);
  const std::string text =
      "unknown command \"exprot\" for \"envhatch\"\n\nDid you mean this?\n\texport\n";
  // The suggestion list ends with its own line feed, so the one added here leaves an empty line
  // before "Run".
  EXPECT_EQ(run.result.error().text, text);
  EXPECT_EQ(run.err, "Error: " + text + "\nRun 'envhatch --help' for usage.\n");

  TestTree other;
  // `hlp` is one edit from `help`, yet nothing is suggested, since suggestions are drawn only from
  // commands that isAvailable accepts.
  Outcome hidden = runWords(other, {"hlp"});
  EXPECT_EQ(hidden.err,
            "Error: unknown command \"hlp\" for \"envhatch\"\n"
            "Run 'envhatch --help' for usage.\n");
  // A name is matched only exactly.
  for (const char* word : {"EXPORT", "exp", "__completeNoDes"}) {
    // `exp` is a prefix of `export`, which is enough for a suggestion but not for running it.
    TestTree tree2;
    EXPECT_FALSE(runWords(tree2, {word}).result) << word;
  }
}

TEST(Execute, UnknownHelpTopicShowsTheRootsUsageOnStandardError) {
  TestTree tree;
  Outcome run = runWords(tree, {"help", "nosuch", "a`b"});
  ASSERT_TRUE(run.result);
  EXPECT_EQ(run.out, "");
  // Each topic is quoted on its own: one that contains a backquote gets double quotes instead.
  EXPECT_TRUE(run.err.starts_with("Unknown help topic [`nosuch` \"a`b\"]\nUsage:\n"));
  // Only the root's five declared options: help was never added to the root.
  EXPECT_EQ(run.err.find("-h, --help"), std::string::npos);
  EXPECT_NE(run.err.find("--secret-id"), std::string::npos);
}

TEST(Execute, HelpCommandNamesTheRootWithoutArguments) {
  TestTree tree;
  Outcome run = runWords(tree, {"help"});
  EXPECT_EQ(run.out, helpOf(""));
  // The version option is listed because the help handler adds the automatic options to the root
  // before printing it.
  EXPECT_NE(run.out.find("  -v, --version            version for envhatch\n"), std::string::npos);
}

TEST(Execute, TellsWhereTheParserTookEachSecretValue) {
  struct Case {
    const char* what;
    std::vector<std::string> words;
    std::vector<std::pair<size_t, size_t>> seen;  // word, offset of the value
  };
  // Word indexes count from the start of the whole command line, command name included. The offset
  // is 0 for a value in its own word and 12 after `--secret-id=`, which is 12 bytes long. A `--`
  // consumed as an option's value does not end the options, so a secret after it is still found;
  // after a real `--` the words belong to the child and are not reported.
  const Case cases[] = {
      {"separate word", {"run", "--secret-id", "S", "--", "app"}, {{2, 0}}},
      {"with =", {"run", "--secret-id=S", "--", "app"}, {{1, 12}}},
      {"after -p --",
       {"run", "-p", "--", "--role-id", "r", "--secret-id", "S", "-p", "app", "--", "cmd"},
       {{6, 0}}},
      {"after --path --", {"--path", "--", "run", "--secret-id=S", "--", "x"}, {{3, 12}}},
      {"after -e --",
       {"run", "-e", "--", "--secret-id", "S", "--secret-id", "T"},
       {{4, 0}, {6, 0}}},
      {"after --role --", {"run", "--role", "--", "--secret-id", "S"}, {{4, 0}}},
      {"after --role-id --", {"run", "--role-id", "--", "--secret-id", "S"}, {{4, 0}}},
      {"as another option's value", {"run", "--role-id", "--secret-id", "-p", "x"}, {}},
      {"the child's", {"run", "-p", "x", "--", "app", "--secret-id", "S"}, {}},
      {"before an error", {"run", "--secret-id", "S", "--nosuch"}, {{2, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestTree tree;
    std::vector<std::pair<size_t, size_t>> seen;
    RunContext context;
    context.secretValueSeen = [&](size_t word, size_t offset) { seen.emplace_back(word, offset); };
    std::string outText, errText;
    Output out(outText);
    Output err(errText);
    (void)execute(*tree.root, c.words, out, err, context);
    // Compared whatever execute returned: several cases end in an error, and a value seen before
    // the error still has to be reported.
    EXPECT_EQ(seen, c.seen);
  }
}

TEST(OverwriteWordFrom, OverwritesFromTheOffsetToTheEnd) {
  std::string first = "--secret-id=abc";
  std::string second = "xyz";
  // The pointers lead into the two strings, so the changes are made in place and can be read from
  // the strings afterwards.
  std::vector<char*> arguments = {first.data(), second.data()};
  overwriteWordFrom(arguments, 0, 12);
  overwriteWordFrom(arguments, 1, 0);
  overwriteWordFrom(arguments, 1, 10);  // past the end: nothing
  overwriteWordFrom(arguments, 2, 0);   // no such word: nothing
  EXPECT_STREQ(first.c_str(), "--secret-id=***");
  EXPECT_STREQ(second.c_str(), "***");
}

TEST(OverwriteSecretValues, HidesTheSecretIdInTheArgumentList) {
  TestTree tree;
  // Both spellings of the option are covered, along with two that must stay as they are: a longer
  // option name that merely begins the same way, and the same option among the child's words.
  std::vector<std::string> texts = {
      "run", "--secret-id", "s3cret", "--secret-id=other", "-p", "a", "--secret-idx=keep", "--",
      "app", "--secret-id", "child"};
  std::vector<std::vector<char>> storage;
  std::vector<char*> arguments;
  for (const std::string& text : texts) storage.emplace_back(text.begin(), text.end() + 0);
  for (auto& bytes : storage) {
    // The terminator has to be appended before data() is taken, because push_back may move the
    // bytes. It also ends the strings built from these pointers below.
    bytes.push_back('\0');
    arguments.push_back(bytes.data());
  }
  overwriteSecretValues(*tree.root, arguments);
  std::vector<std::string> after(arguments.begin(), arguments.end());
  // Each value is replaced by as many asterisks as it had bytes: six for `s3cret`, five for
  // `other`.
  EXPECT_EQ(after, (std::vector<std::string>{"run", "--secret-id", "******", "--secret-id=*****",
                                             "-p", "a", "--secret-idx=keep", "--", "app",
                                             "--secret-id", "child"}));
}

}  // namespace
}  // namespace envhatch::cli
