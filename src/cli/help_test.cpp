/*
 * These tests pin the exact text of help, usage, version and unknown-command messages, and the
 * edit distance behind the suggestions. Where a test needs the whole command tree it builds a
 * fresh TestTree, so hiding or adding a command in one test does not reach the next. The other
 * text tests declare small commands in place to isolate one layout rule. Whole strings are
 * compared in most of them, so a changed space or line feed fails as surely as a changed word.
 */
#include "cli/help.h"

#include <gtest/gtest.h>

#include "cli/command_tree_testing.h"

namespace envhatch::cli {
namespace {

using testing::TestTree;

// The options that export, env and run inherit from the root, in byte order of their long names.
// The help column starts three spaces after the longest entry, "--secret-id string".
const char* const kGlobalFlags =
    "Global Flags:\n"
    "  -e, --engine string      Name of the KV secrets engine\n"
    "  -p, --path strings       Comma-separated paths to the KV secrets (required)\n"
    "  -r, --role string        Role to use when resolving ID token (required if VAULT_ID_TOKEN "
    "is set)\n"
    "      --role-id string     Role ID for AppRole authentication\n"
    "      --secret-id string   Secret ID for AppRole authentication\n";

TEST(Help, UsageOfSubcommandsAlignsEachBlockOnItsOwn) {
  TestTree tree;
  // The automatic options have to be added before usageText is called, as the expected "Flags:"
  // blocks list --help.
  for (const char* name : {"export", "env", "run"}) addAutomaticOptions(tree.command(name));
  EXPECT_EQ(usageText(tree.command("export")),
            std::string("Usage:\n  envhatch export [flags]\n\n"
                        "Flags:\n  -h, --help   help for export\n\n") +
                kGlobalFlags);
  EXPECT_EQ(usageText(tree.command("env")),
            std::string("Usage:\n  envhatch env [flags]\n\n"
                        "Flags:\n  -h, --help       help for env\n"
                        "  -u, --unquoted   Do not wrap values in quotes\n\n") +
                kGlobalFlags);
  EXPECT_EQ(usageText(tree.command("run")),
            std::string("Usage:\n  envhatch run [command] [flags]\n\n"
                        "Flags:\n  -h, --help             help for run\n"
                        "      --ignore-if-fail   Continue running command even if secret "
                        "loading fails\n\n") +
                kGlobalFlags);
}

// A preset is recorded when the option is declared, so the variables must hold their values before
// the add calls. Text is shown in quotes, a list in brackets with CSV quoting around "a,b" because
// of its comma, and an empty text gets no default note.
TEST(Help, ShowsPresetsThatDifferFromTheEmptyValue) {
  std::string name = "kv";
  std::vector<std::string> list{"a,b", "c"};
  bool flag = true;
  std::string empty;
  auto command = makeCommand("x", "x");
  addTextOption(*command, Scope::Local, "name", 'n', "a name", name);
  addListOption(*command, Scope::Local, "list", 0, "a list", list);
  addBoolOption(*command, Scope::Local, "flag", 0, "a flag", flag);
  addTextOption(*command, Scope::Local, "empty", 0, "nothing", empty);
  EXPECT_EQ(optionLines(ownOptions(*command)),
            "      --empty string   nothing\n"
            "      --flag           a flag (default true)\n"
            "      --list strings   a list (default [\"a,b\",c])\n"
            "  -n, --name string    a name (default \"kv\")\n");
}

TEST(Help, HidesHiddenOptionsAndCommands) {
  TestTree tree;
  tree.command("export").hidden = true;
  tree.command("env").persistentOptions.clear();
  tree.root->persistentOptions[0].hidden = true;  // path
  std::string usage = usageText(*tree.root);
  EXPECT_EQ(usage.find("export"), std::string::npos);
  EXPECT_EQ(usage.find("--path"), std::string::npos);
  EXPECT_NE(usage.find("  env         Create"), std::string::npos);
}

// The longest name has 16 bytes and one space follows it, so "b" is followed by 16 spaces. Both
// subcommands get a run function because one without it, and without subcommands, would not count
// as available.
TEST(Help, PadsCommandNamesToTheLongest) {
  auto root = makeCommand("tool", "A tool");
  root->add(
      makeCommand("a-very-long-name", "long", [](Command&, auto&) -> Result<> { return {}; }));
  root->add(makeCommand("b", "short", [](Command&, auto&) -> Result<> { return {}; }));
  EXPECT_EQ(usageText(*root),
            "Usage:\n  tool [command]\n\nAvailable Commands:\n"
            "  a-very-long-name long\n"
            "  b                short\n\n"
            "Use \"tool [command] --help\" for more information about a command.\n");
}

// The two trailing line feeds of the long text are dropped before the separating empty line is
// added, so exactly one empty line remains.
TEST(Help, HelpTextTrimsTheLongText) {
  auto command = makeCommand("x", "short", [](Command&, auto&) -> Result<> { return {}; });
  command->longText = "Long text.\n\n";
  EXPECT_EQ(helpText(*command), "Long text.\n\nUsage:\n  x\n");
}

TEST(Help, VersionLine) {
  TestTree tree;
  EXPECT_EQ(versionLine(*tree.root), "envhatch version v0.8\n");
}

TEST(EditDistance, CountsSingleByteEdits) {
  struct Case {
    const char* a;
    const char* b;
    size_t distance;
  };
  // Swapping two letters costs 2, as in "exprot". The two-byte UTF-8 letter in the last row also
  // costs 2 against "e": one substitution and one deletion.
  const Case cases[] = {
      {"", "", 0},
      {"", "abc", 3},
      {"abc", "", 3},
      {"export", "export", 0},
      {"exprot", "export", 2},
      {"expor", "export", 1},
      {"hlp", "help", 1},
      {"kitten", "sitting", 3},
      {"\xc3\xa9", "e", 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(editDistance(c.a, c.b), c.distance) << c.a << " / " << c.b;
    // Swapping the arguments must not change the distance, since an insertion one way is a
    // deletion the other way.
    EXPECT_EQ(editDistance(c.b, c.a), c.distance) << c.b << " / " << c.a;
  }
}

TEST(Suggestions, ByDistanceOrPrefixInTheOrderOfAdding) {
  TestTree tree;
  tree.root->add(makeCommand("completion", "c"));  // not runnable, no subcommands: unavailable
  struct Case {
    const char* word;
    std::vector<std::string> names;
  };
  // "rn" is one edit from "run" and two from "env", yet env comes first: the order of adding
  // decides, not closeness. The empty word begins every name, so it yields each available command.
  const Case cases[] = {
      {"exprot", {"export"}},         {"e", {"export", "env"}},
      {"EXPORT", {"export"}},         {"hlp", {}},
      {"rn", {"env", "run"}},         {"xyz", {}},
      {"", {"export", "env", "run"}},
  };
  for (const Case& c : cases) EXPECT_EQ(suggestionsFor(*tree.root, c.word), c.names) << c.word;
}

TEST(Suggestions, UnknownCommandText) {
  TestTree tree;
  EXPECT_EQ(unknownCommandText(*tree.root, "exprot"),
            "unknown command \"exprot\" for \"envhatch\"\n\nDid you mean this?\n\texport\n");
  EXPECT_EQ(unknownCommandText(*tree.root, "e"),
            "unknown command \"e\" for \"envhatch\"\n\nDid you mean this?\n\texport\n\tenv\n");
  // The word is quoted with escapes, so its line feed cannot break the message. Without
  // suggestions the text ends at the closing quote, with no line feed.
  EXPECT_EQ(unknownCommandText(*tree.root, "say \"hi\"\n"),
            "unknown command \"say \\\"hi\\\"\\n\" for \"envhatch\"");
}

}  // namespace
}  // namespace envhatch::cli
