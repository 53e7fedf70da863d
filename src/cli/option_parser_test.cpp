/*
 * Checks the option parser against a real command tree, through exact error texts, plain arguments
 * and the values left in the bound variables. Most cases are table rows that check() runs one by
 * one: it builds a tree, picks the command, adds the automatic options, parses, and compares
 * either the error or the result. Results are compared as one line of text from describe(), so a
 * value written to the wrong option shows up too. The remaining tests cover what a row cannot
 * express, such as presets, values kept after an error, and the word classifier on its own.
 */
#include "cli/option_parser.h"

#include <gtest/gtest.h>

#include "cli/command_tree_testing.h"
#include "support/text.h"

namespace envhatch::cli {
namespace {

using testing::TestTree;

// One parse and its expected outcome. A row with an error is checked for that text alone, so its
// args and state stay empty.
struct Case {
  const char* what;
  const char* command;  // "" for the root
  std::vector<std::string> words;
  std::string error;  // empty: the parse succeeds
  std::vector<std::string> args;
  std::string state;  // the option values afterwards (see describe)
};

// Puts the option values into one line that a row can spell out. Paths are joined with "|" rather
// than a comma, so the entry "a,b" followed by "c" reads a,b|c and differs from three entries.
std::string describe(TestTree& tree, Command& command) {
  const Options& options = tree.options;
  std::string state = "paths=[" + text::join(options.paths, "|") + "] role=" + options.role +
                      " engine=" + options.engine + " role-id=" + options.roleId +
                      " secret-id=" + options.secretId;
  if (&command == &tree.command("env") && options.unquoted) state += " unquoted";
  if (&command == &tree.command("run") && options.ignoreIfFail) state += " ignore";
  // Only automatic options are read through `boolean`. They are help and version, and their names
  // are added when set.
  for (Option* option : ownOptions(command)) {
    if (option->automatic && *option->boolean) state += " " + option->name;
  }
  return state;
}

void check(const Case& c) {
  SCOPED_TRACE(c.what);
  // Each case needs its own tree, because options keep their values and their changed mark after a
  // parse.
  TestTree tree;
  Command& command = std::string(c.command).empty() ? *tree.root : tree.command(c.command);
  // Must come before allOptions, or -h and -v would be missing from the set being parsed.
  addAutomaticOptions(command);
  Result<ParsedWords> parsed = parseOptions(allOptions(command), c.words);
  if (!c.error.empty()) {
    // A failed ASSERT leaves only this function, so the table loop goes on with the next row.
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().text, c.error);
    return;
  }
  ASSERT_TRUE(parsed) << parsed.error().text;
  EXPECT_EQ(parsed->args, c.args);
  if (!c.state.empty()) {
    EXPECT_EQ(describe(tree, command), c.state);
  }
}

// The state after a parse that left the text and list options empty; rows append the booleans they
// expect.
const std::string kClear = "paths=[] role= engine= role-id= secret-id=";

TEST(OptionParser, ReadsEveryForm) {
  // The rows cover where a value may stand and which reading wins. In "-ur x", u is a boolean and
  // r, the last letter, takes "x"; in "-urx" the same value is the rest of the word. "-e=kv2"
  // drops the "=", but "-e=" keeps it as the value because nothing follows it, which gives the
  // state "engine==". A separate value may look like an option: "--path --role" stores "--role" as
  // a path.
  const Case cases[] = {
      {"--name=value",
       "export",
       {"--role=x"},
       "",
       {},
       "paths=[] role=x engine= role-id= secret-id="},
      {"--name= gives the empty text", "export", {"--role=", "a"}, "", {"a"}, kClear},
      {"--name value takes a word that looks like an option",
       "export",
       {"--role", "--engine"},
       "",
       {},
       "paths=[] role=--engine engine= role-id= secret-id="},
      {"--name for a boolean", "env", {"--unquoted"}, "", {}, kClear + " unquoted"},
      {"-x value",
       "export",
       {"-e", "kv2"},
       "",
       {},
       "paths=[] role= engine=kv2 role-id= secret-id="},
      {"-xvalue", "export", {"-ekv2"}, "", {}, "paths=[] role= engine=kv2 role-id= secret-id="},
      {"-x=value", "export", {"-e=kv2"}, "", {}, "paths=[] role= engine=kv2 role-id= secret-id="},
      {"-x= takes the equals sign as its value",
       "export",
       {"-e="},
       "",
       {},
       "paths=[] role= engine== role-id= secret-id="},
      {"group of booleans", "env", {"-uh"}, "", {}, kClear + " unquoted help"},
      {"group ending in a value-taking letter takes the next word",
       "env",
       {"-ur", "x"},
       "",
       {},
       "paths=[] role=x engine= role-id= secret-id= unquoted"},
      {"group with the value in the rest",
       "env",
       {"-urx"},
       "",
       {},
       "paths=[] role=x engine= role-id= secret-id= unquoted"},
      {"-x=value for a boolean", "env", {"-u=false"}, "", {}, kClear},
      {"--name=value for a boolean", "env", {"--unquoted=T"}, "", {}, kClear + " unquoted"},
      {"boolean never takes the next word",
       "env",
       {"--unquoted", "false"},
       "",
       {"false"},
       kClear + " unquoted"},
      {"-- ends the options", "run", {"--", "app", "--serve"}, "", {"app", "--serve"}, kClear},
      {"-- after a plain word", "run", {"app", "--", "--serve"}, "", {"app", "--serve"}, kClear},
      {"a later -- is a plain argument", "run", {"--", "a", "--"}, "", {"a", "--"}, kClear},
      {"lone - is plain", "run", {"-", "x"}, "", {"-", "x"}, kClear},
      {"empty word is plain", "run", {"", "x"}, "", {"", "x"}, kClear},
      {"options after plain arguments",
       "run",
       {"echo", "-r", "x"},
       "",
       {"echo"},
       "paths=[] role=x engine= role-id= secret-id="},
      {"-test. words are passed over", "run", {"-test.v", "a"}, "", {"a"}, kClear},
      {"a text option keeps the last value",
       "export",
       {"-r", "a", "--role", "b"},
       "",
       {},
       "paths=[] role=b engine= role-id= secret-id="},
      {"a boolean keeps the last value", "env", {"-u", "--unquoted=false"}, "", {}, kClear},
      {"list entries add up",
       "export",
       {"-p", "a,b", "-p", "c"},
       "",
       {},
       "paths=[a|b|c] role= engine= role-id= secret-id="},
      {"quoted list entry",
       "export",
       {"--path", "\"a,b\",c"},
       "",
       {},
       "paths=[a,b|c] role= engine= role-id= secret-id="},
      {"empty list value gives no entries", "export", {"--path="}, "", {}, kClear},
      {"--path followed by --role takes it as the value",
       "export",
       {"--path", "--role"},
       "",
       {},
       "paths=[--role] role= engine= role-id= secret-id="},
      {"help and version on the root", "", {"--help", "-v"}, "", {}, kClear + " help version"},
  };
  for (const Case& c : cases) check(c);
}

TEST(OptionParser, ReportsErrors) {
  // Errors in a group quote only the unread part, so "-uv" fails "in -v" while "-vu" fails "in
  // -vu". The non-ASCII row reads the first byte, 0xC3, as a letter and quotes it as the rune
  // U+00C3, which is the two bytes C3 83 in UTF-8; the raw bytes follow after "in -". Column 4 is
  // the quote in a,b"c, counted from 1. A value of one line feed is not empty, so it reaches the
  // CSV reader, which finds no record.
  const Case cases[] = {
      {"unknown long option", "run", {"app", "--serve"}, "unknown flag: --serve", {}, ""},
      {"unknown long option with a value", "run", {"--serve=1"}, "unknown flag: --serve", {}, ""},
      {"case matters", "export", {"--Path", "a"}, "unknown flag: --Path", {}, ""},
      {"no folding of _ and -", "export", {"--role_id", "a"}, "unknown flag: --role_id", {}, ""},
      {"unknown letter after a boolean",
       "env",
       {"-uv"},
       "unknown shorthand flag: 'v' in -v",
       {},
       ""},
      {"unknown first letter", "env", {"-vu"}, "unknown shorthand flag: 'v' in -vu", {}, ""},
      {"version only on the root", "export", {"-v"}, "unknown shorthand flag: 'v' in -v", {}, ""},
      {"-x= for a boolean leaves = as a letter",
       "env",
       {"-u="},
       "unknown shorthand flag: '=' in -=",
       {},
       ""},
      {"non-ASCII letter",
       "export",
       {"-\xc3\xa9"},
       "unknown shorthand flag: '\xc3\x83' in -\xc3\xa9",
       {},
       ""},
      {"long option without its value",
       "export",
       {"--path"},
       "flag needs an argument: --path",
       {},
       ""},
      {"short option without its value",
       "export",
       {"-p"},
       "flag needs an argument: 'p' in -p",
       {},
       ""},
      {"last letter of a group without its value",
       "env",
       {"-up"},
       "flag needs an argument: 'p' in -p",
       {},
       ""},
      {"three hyphens", "export", {"---path"}, "bad flag syntax: ---path", {}, ""},
      {"two hyphens and =", "export", {"--=x"}, "bad flag syntax: --=x", {}, ""},
      {"boolean word",
       "env",
       {"--unquoted=yes"},
       "invalid argument \"yes\" for \"-u, --unquoted\" flag: parsing \"yes\": invalid syntax",
       {},
       ""},
      {"boolean word without a short form",
       "run",
       {"--ignore-if-fail=on"},
       "invalid argument \"on\" for \"--ignore-if-fail\" flag: parsing \"on\": invalid syntax",
       {},
       ""},
      {"empty boolean value in the long form",
       "env",
       {"--unquoted="},
       "invalid argument \"\" for \"-u, --unquoted\" flag: parsing \"\": invalid syntax",
       {},
       ""},
      {"bare quote in a list entry",
       "export",
       {"-p", "a,b\"c"},
       "invalid argument \"a,b\\\"c\" for \"-p, --path\" flag: parse error on line 1, column 4: "
       "bare \" in non-quoted-field",
       {},
       ""},
      {"list value of line breaks only",
       "export",
       {"--path=\n"},
       "invalid argument \"\\n\" for \"-p, --path\" flag: EOF",
       {},
       ""},
  };
  for (const Case& c : cases) check(c);
}

TEST(OptionParser, AcceptsEveryBooleanWord) {
  for (const char* yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    TestTree tree;
    Command& env = tree.command("env");
    ASSERT_TRUE(parseOptions(allOptions(env), {std::string("--unquoted=") + yes}));
    EXPECT_TRUE(tree.options.unquoted) << yes;
  }
  for (const char* no : {"0", "f", "F", "FALSE", "false", "False"}) {
    TestTree tree;
    // Starts as true, so the check fails if the parse succeeds without writing the value.
    tree.options.unquoted = true;
    Command& env = tree.command("env");
    ASSERT_TRUE(parseOptions(allOptions(env), {std::string("-u=") + no}));
    EXPECT_FALSE(tree.options.unquoted) << no;
  }
  // Mixed case such as "TRue" and a leading space are refused: only the spellings listed above
  // count.
  for (const char* other : {"yes", "TRue", "2", " true"}) {
    TestTree tree;
    EXPECT_FALSE(parseOptions(allOptions(tree.command("env")), {std::string("-u=") + other}));
  }
}

// The first value replaces {"preset"} with {"a"}; the second finds the option changed and appends
// b and c. Mixing the short and the long form shows that the mark belongs to the option, not to
// the spelling.
TEST(OptionParser, FirstListUseReplacesThePreset) {
  std::vector<std::string> paths{"preset"};
  auto command = makeCommand("x", "x");
  addListOption(*command, Scope::Local, "path", 'p', "paths", paths);
  ASSERT_TRUE(parseOptions(allOptions(*command), {"-p", "a", "--path=b,c"}));
  EXPECT_EQ(paths, (std::vector<std::string>{"a", "b", "c"}));
}

// Parsing stops at "--nosuch": role was written before it, while "-e y" is not reached and engine
// stays empty.
TEST(OptionParser, KeepsValuesSetBeforeAnError) {
  TestTree tree;
  Command& command = tree.command("export");
  EXPECT_FALSE(parseOptions(allOptions(command), {"-r", "x", "--nosuch", "-e", "y"}));
  EXPECT_EQ(tree.options.role, "x");
  EXPECT_EQ(tree.options.engine, "");
}

TEST(OptionWord, TellsArgumentsFromOptions) {
  struct Row {
    const char* word;
    WordKind kind;
    const char* name;
    std::optional<std::string_view> value;
  };
  // "--path=" has an empty value while "--path" has none, and the parser relies on this to decide
  // whether to take the next word. "-up=a" stays whole here, since splitting a group needs the
  // option set.
  const Row rows[] = {
      {"app", WordKind::Plain, "", std::nullopt},
      {"", WordKind::Plain, "", std::nullopt},
      {"-", WordKind::Plain, "", std::nullopt},
      {"--", WordKind::EndOfOptions, "", std::nullopt},
      {"--path", WordKind::Long, "path", std::nullopt},
      {"--path=a=b", WordKind::Long, "path", "a=b"},
      {"--path=", WordKind::Long, "path", ""},
      {"--=x", WordKind::Long, "", "x"},
      {"---x", WordKind::Long, "-x", std::nullopt},
      {"-u", WordKind::ShortGroup, "u", std::nullopt},
      {"-up=a", WordKind::ShortGroup, "up=a", std::nullopt},
      {"-=", WordKind::ShortGroup, "=", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.word);
    OptionWord word = classifyWord(row.word);
    EXPECT_EQ(word.kind, row.kind);
    EXPECT_EQ(word.name, row.name);
    EXPECT_EQ(word.value, row.value);
  }
}

// False has two meanings here: the option takes a value, as path does, or the set has no such
// option, as with "nosuch".
TEST(OptionParser, TellsBooleanOptions) {
  TestTree tree;
  OptionSet set = allOptions(tree.command("env"));
  EXPECT_TRUE(isBooleanLong(set, "unquoted"));
  EXPECT_TRUE(isBooleanShort(set, 'u'));
  EXPECT_FALSE(isBooleanLong(set, "path"));
  EXPECT_FALSE(isBooleanShort(set, 'p'));
  EXPECT_FALSE(isBooleanLong(set, "nosuch"));
  EXPECT_FALSE(isBooleanShort(set, 'h'));  // help is added only when the command runs
}

}  // namespace
}  // namespace envhatch::cli
