/*
 * Checks the exact texts, orders and limits that the process-start rules give, without touching a
 * real file system or a real child process. Most tests walk a local table of cases, name the
 * running case in the failure output, and compare the whole result. Where a function can fail,
 * success is asserted before the result is dereferenced. The program lookup tests share a fixture
 * whose two sets act as the disk and must be filled before `find` is called. The reaping tests
 * feed scripted wait results and count how many were used. Error messages are compared word for
 * word, so rewording one in the rules means changing it here too.
 */
#include "platform/process_rules.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <set>

namespace envhatch::platform {
namespace {

using Entries = std::vector<std::string>;

TEST(ReduceEnvironment, LaterEntryWinsAndOrderStays) {
  struct Case {
    const char* what;
    NameCase nameCase;
    Entries in, out;
  };
  // Vectors are compared in order, so these cases fix the position of the survivor as well as its
  // value: A=1, B=2, A=3 must give B=2, A=3, with A at its later place and not moved up to where A
  // first stood. The two LONE entries both survive because text without an equals sign has no name
  // to collide on.
  const Case cases[] = {
      {"later wins, kept at its own place",
       NameCase::Sensitive,
       {"A=1", "B=2", "A=3"},
       {"B=2", "A=3"}},
      {"case matters on POSIX", NameCase::Sensitive, {"Path=x", "PATH=y"}, {"Path=x", "PATH=y"}},
      {"case ignored on Windows",
       NameCase::Insensitive,
       {"Path=x", "B=1", "PATH=y"},
       {"B=1", "PATH=y"}},
      {"non-ASCII names compared by upper case",
       NameCase::Insensitive,
       {"\xC3\xA4=1", "\xC3\x84=2"},
       {"\xC3\x84=2"}},
      {"name stops at first equals", NameCase::Sensitive, {"A=b=c", "A=d"}, {"A=d"}},
      {"drive variable keeps its leading equals",
       NameCase::Insensitive,
       {"=C:=C:\\a", "=D:=D:\\", "=c:=C:\\b"},
       {"=D:=D:\\", "=c:=C:\\b"}},
      {"entry without equals stays, empty one goes",
       NameCase::Sensitive,
       {"LONE", "", "LONE", "X="},
       {"LONE", "LONE", "X="}},
      {"empty value still replaces", NameCase::Sensitive, {"A=1", "A="}, {"A="}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<Entries> reduced = reduceEnvironment(c.in, c.nameCase);
    // Ends the test on an error, since the next line dereferences the result and there would be no
    // list in it.
    ASSERT_TRUE(reduced) << reduced.error().text;
    EXPECT_EQ(*reduced, c.out);
  }
}

TEST(ReduceEnvironment, NulAnywhereFailsWithoutNamingTheVariable) {
  // The explicit lengths 10 and 9 keep the bytes after the embedded NUL. Built from the bare
  // literal, the strings would end at the NUL, the entries would be valid, and nothing would be
  // tested. One entry has the NUL in its value, the other in its name.
  for (const std::string& bad : {std::string("SECRET=a\0b", 10), std::string("SE\0CRET=x", 9)}) {
    for (NameCase nameCase : {NameCase::Sensitive, NameCase::Insensitive}) {
      Result<Entries> reduced = reduceEnvironment({"A=1", bad, "B=2"}, nameCase);
      ASSERT_FALSE(reduced);
      // Comparing the whole text also proves that neither the name nor the value of the entry
      // leaks into the message.
      EXPECT_EQ(reduced.error().text, "exec: environment variable contains NUL");
    }
  }
}

// The second check has a different directory in the existing entry: the caller's value stays and
// no second entry is appended.
TEST(WithSystemRoot, AddedOnlyWhenMissingInAnyCase) {
  EXPECT_EQ(withSystemRoot({"A=1"}, "C:\\Windows"), (Entries{"A=1", "SYSTEMROOT=C:\\Windows"}));
  EXPECT_EQ(withSystemRoot({"SystemRoot=D:\\W"}, "C:\\Windows"), (Entries{"SystemRoot=D:\\W"}));
}

TEST(LookupIgnoringCase, TellsEmptyFromMissing) {
  const Entries entries = {"Path=a", "EMPTY=", "LONE"};
  EXPECT_EQ(lookupIgnoringCase(entries, "PATH"), std::optional<std::string>("a"));
  EXPECT_EQ(lookupIgnoringCase(entries, "empty"), std::optional<std::string>(""));
  // An entry without an equals sign does not count as a variable of that name, so the answer is
  // the same as for a missing one.
  EXPECT_EQ(lookupIgnoringCase(entries, "LONE"), std::nullopt);
  EXPECT_EQ(lookupIgnoringCase(entries, "OTHER"), std::nullopt);
}

// 65535 and 65536 sit on either side of the switch in notation; 65536 is 0x10000, printed without
// padding.
TEST(ExitStatusText, DecimalBelow65536ElseLowerCaseHex) {
  EXPECT_EQ(exitStatusText(3), "exit status 3");
  EXPECT_EQ(exitStatusText(65535), "exit status 65535");
  EXPECT_EQ(exitStatusText(65536), "exit status 0x10000");
  EXPECT_EQ(exitStatusText(0xC000013A), "exit status 0xc000013a");
  EXPECT_EQ(exitStatusText(0xFFFFFFFF), "exit status 0xffffffff");
}

TEST(WindowsProgramExtensions, FromPathExtOrDefault) {
  struct Case {
    const char* what;
    Entries environment, extensions;
  };
  // An empty PATHEXT falls back to the four defaults, while one made of separators gives an empty
  // list. In the last case .EXE;;PS1;.Cmd splits into four pieces, the empty one goes, PS1 gains
  // its dot, and the order is kept because the lookup tries extensions in that order.
  const Case cases[] = {
      {"unset", {}, {".com", ".exe", ".bat", ".cmd"}},
      {"empty", {"PATHEXT="}, {".com", ".exe", ".bat", ".cmd"}},
      {"only separators", {"PATHEXT=;;"}, {}},
      {"lower-cased, dot added, empty pieces dropped",
       {"PathExt=.EXE;;PS1;.Cmd"},
       {".exe", ".ps1", ".cmd"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(windowsProgramExtensions(c.environment), c.extensions);
  }
}

// Empty pieces must survive here, including the one after a trailing semicolon, because the lookup
// treats an empty PATH entry as a relative place and refuses what it finds there. Quotes may also
// open in the middle of an entry, as in the last check.
TEST(SplitWindowsPath, SemicolonsInsideQuotesDoNotSplit) {
  EXPECT_EQ(splitWindowsPath(""), Entries{});
  EXPECT_EQ(splitWindowsPath("a;;b"), (Entries{"a", "", "b"}));
  EXPECT_EQ(splitWindowsPath("\"C:\\a;b\";C:\\c"), (Entries{"C:\\a;b", "C:\\c"}));
  EXPECT_EQ(splitWindowsPath("C:\\x\"y\"z;"), (Entries{"C:\\xyz", ""}));
}

// A fake file system: the set of files, and pairs of paths that name one file.
class WindowsLookup : public ::testing::Test {
 protected:
  // Both callbacks capture the fixture and read its sets when called, so the returned object must
  // not outlive the test. Paths match by exact spelling and case, which means a test has to list a
  // file just as the lookup will write its path.
  WindowsFiles files() {
    return WindowsFiles{[this](const std::string& path) { return existing_.contains(path); },
                        [this](const std::string& a, const std::string& b) {
                          // Tries the pair both ways round, so a test needs to list it once.
                          return a == b || same_.contains({a, b}) || same_.contains({b, a});
                        }};
  }
  Result<std::string> find(const std::string& name, const Entries& environment) {
    return findWindowsProgram(name, environment, files());
  }
  std::set<std::string> existing_;
  std::set<std::pair<std::string, std::string>> same_;
};

TEST_F(WindowsLookup, FindsThroughPathAndPathExt) {
  existing_ = {"C:\\bin\\app.cmd", "C:\\tools\\app.exe", "C:\\tools\\tool.ps1", "C:\\tools\\x.y",
               "C:\\tools\\x.y.exe"};
  struct Case {
    const char* what;
    std::string name;
    Entries environment;
    std::string found;
  };
  const Case cases[] = {
      {"extension order decides within a directory",
       "app",
       {"PATH=C:\\tools;C:\\bin"},
       "C:\\tools\\app.exe"},
      {"PATH order decides between directories",
       "app",
       {"Path=C:\\bin;C:\\tools"},
       "C:\\bin\\app.cmd"},
      {"own PATHEXT", "tool", {"PATH=C:\\tools", "PATHEXT=.PS1"}, "C:\\tools\\tool.ps1"},
      {"name with an extension tried as it is first", "x.y", {"PATH=C:\\tools"}, "C:\\tools\\x.y"},
      {"quoted entry", "app", {"PATH=\"C:\\tools\""}, "C:\\tools\\app.exe"},
      {"entry with trailing separator", "app", {"PATH=C:\\tools\\"}, "C:\\tools\\app.exe"},
      {"name with a path is not searched",
       "C:\\tools\\app",
       {"PATH=C:\\bin"},
       "C:\\tools\\app.exe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<std::string> found = find(c.name, c.environment);
    ASSERT_TRUE(found) << found.error().text;
    EXPECT_EQ(*found, c.found);
  }
}

TEST_F(WindowsLookup, RefusesTheCurrentDirectoryAndRelativeEntries) {
  // The current directory's only.exe is listed in two spellings, with and without the leading .\,
  // and C:drive.exe is what joining the bare drive C: with a name gives.
  existing_ = {".\\app.exe",   "C:\\bin\\app.exe", "C:\\bin\\tool.exe", "rel\\tool.exe",
               "only.exe",     ".\\only.exe",      ".\\same.exe",       "C:\\bin\\same.exe",
               "sub\\run.bat", "C:drive.exe",      "C:\\bin\\drive.exe"};
  // This pair is what separates "same" from "app": both names exist in the current directory and
  // in C:\bin, but only for "same" are the two one file, so that lookup succeeds and returns the
  // PATH spelling.
  same_ = {{".\\same.exe", "C:\\bin\\same.exe"}};
  const std::string relative = ": cannot run executable found relative to current directory";
  struct Case {
    const char* what;
    std::string name;
    Entries environment;
    std::string outcome;  // the path found or the error text
  };
  // A relative hit ends the search with an error even when a later entry would do: with
  // PATH=rel;C:\bin, "tool" is refused although C:\bin\tool.exe exists. The switch that skips the
  // current directory works by being present, so an empty value turns it on, but it does not
  // excuse relative or empty PATH entries.
  const Case cases[] = {
      {"current directory only", "only", {"PATH=C:\\bin"}, "exec: \"only\"" + relative},
      {"current directory shadows a different PATH file",
       "app",
       {"PATH=C:\\bin"},
       "exec: \"app\"" + relative},
      {"current directory is the very file PATH names",
       "same",
       {"PATH=C:\\bin"},
       "C:\\bin\\same.exe"},
      {"current directory skipped when asked",
       "app",
       {"PATH=C:\\bin", "NoDefaultCurrentDirectoryInExePath="},
       "C:\\bin\\app.exe"},
      {"skip switch in any case",
       "only",
       {"PATH=C:\\bin", "NODEFAULTCURRENTDIRECTORYINEXEPATH=1"},
       "exec: \"only\": executable file not found in %PATH%"},
      {"relative entry", "tool", {"PATH=rel;C:\\bin"}, "exec: \"tool\"" + relative},
      {"drive-relative entry",
       "drive",
       {"PATH=C:;C:\\bin", "NoDefaultCurrentDirectoryInExePath="},
       "exec: \"drive\"" + relative},
      {"empty entry",
       "only",
       {"PATH=;C:\\bin", "NoDefaultCurrentDirectoryInExePath=1"},
       "exec: \"only\"" + relative},
      {"not found",
       "nothing",
       {"PATH=C:\\bin"},
       "exec: \"nothing\": executable file not found in %PATH%"},
      {"no PATH", "tool", {}, "exec: \"tool\": executable file not found in %PATH%"},
      {"path given relative runs", ".\\only", {}, ".\\only.exe"},
      {"path with slash", "sub/run", {}, "exec: \"sub/run\": file does not exist"},
      {"path with backslash", "sub\\run", {}, "sub\\run.bat"},
      {"quoted name in the error", "a\"b\\c", {}, "exec: \"a\\\"b\\\\c\": file does not exist"},
      {"empty name", "", {"PATH=C:\\bin"}, "exec: no command"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<std::string> found = find(c.name, c.environment);
    // Path and error text share one column, so an unexpected failure prints its message in place
    // of the path.
    EXPECT_EQ(found ? *found : found.error().text, c.outcome);
  }
}

TEST(QuoteWindowsArgument, ParserGetsTheWordBack) {
  struct Case {
    const char* what;
    std::string word, quoted;
  };
  const Case cases[] = {
      {"empty", "", "\"\""},
      {"plain", "abc", "abc"},
      {"space", "a b", "\"a b\""},
      {"tab", "a\tb", "\"a\tb\""},
      {"quote", "a\"b", "a\\\"b"},
      {"backslash alone stays", "C:\\dir\\", "C:\\dir\\"},
      {"backslashes before a quote doubled", "a\\\\\"b", "a\\\\\\\\\\\"b"},
      {"space and trailing backslash", "C:\\my dir\\", "\"C:\\my dir\\\\\""},
      {"space and inner backslash", "a\\b c", "\"a\\b c\""},
      {"space and quote", "say \"hi\"", "\"say \\\"hi\\\"\""},
      {"only a quote", "\"", "\\\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(quoteWindowsArgument(c.word), c.quoted);
  }
  // The empty word must appear as a pair of quotes, or the arguments after it would move up by
  // one.
  EXPECT_EQ(windowsCommandLine({"app", "", "a b", "x"}), "app \"\" \"a b\" x");
}

TEST(WindowsEnvironmentBlock, ReducedWithoutCaseThenSystemRootAddedInUtf16) {
  struct Case {
    const char* what;
    Entries in;
    std::u16string block;
  };
  // The lengths are needed because the blocks contain NULs. For the first: B=1 takes 4 units with
  // its NUL, PATH=C:\b takes 10, SystemRoot=C:\W takes 16, and the closing NUL makes 31. In the
  // second, the accented letter counts as one UTF-16 unit.
  const Case cases[] = {
      {"later entry wins without regard to case",
       {"Path=C:\\a", "B=1", "PATH=C:\\b", "SystemRoot=C:\\W"},
       std::u16string(u"B=1\0PATH=C:\\b\0SystemRoot=C:\\W\0\0", 31)},
      {"SYSTEMROOT added when missing",
       {"A=\u00E4"},
       std::u16string(u"A=\u00E4\0SYSTEMROOT=C:\\windows\0\0", 27)},
      {"drive directories kept",
       {"=C:=C:\\x", "systemroot=D:\\w"},
       std::u16string(u"=C:=C:\\x\0systemroot=D:\\w\0\0", 26)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<std::u16string> block = windowsEnvironmentBlock(c.in, "C:\\windows");
    ASSERT_TRUE(block) << block.error().text;
    EXPECT_EQ(*block, c.block);
  }
  Result<std::u16string> nul = windowsEnvironmentBlock({std::string("S=a\0b", 5)}, "C:\\w");
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().text, "exec: environment variable contains NUL");
}

TEST(StartedFromDesktopShell, OnlyExactlyExplorer) {
  EXPECT_TRUE(startedFromDesktopShell("explorer.exe"));
  for (const char* other : {"Explorer.exe", "EXPLORER.EXE", "cmd.exe", "explorer", ""}) {
    SCOPED_TRACE(other);
    EXPECT_FALSE(startedFromDesktopShell(std::string(other)));
  }
  // An absent name is what `parentProcessName` gives when the parent is no longer in the process
  // snapshot.
  EXPECT_FALSE(startedFromDesktopShell(std::nullopt));
}

TEST(PathText, ParentStopsAtTheRootOfEachStyle) {
  struct Case {
    const char* directory;
    PathStyle style;
    const char* parent;
  };
  // Runs of separators count as one: /a//b// loses its tail, then b, then the separators before
  // it, leaving /a. On POSIX a backslash is an ordinary character, so a\b has no parent to go to.
  // A share root keeps its final separator, and Z:/tmp keeps the slash it was written with.
  const Case cases[] = {
      {"/a/b", PathStyle::Posix, "/a"},
      {"/a//b//", PathStyle::Posix, "/a"},
      {"/a", PathStyle::Posix, "/"},
      {"/", PathStyle::Posix, "/"},
      {"a\\b", PathStyle::Posix, "a\\b"},
      {"C:\\Users\\me", PathStyle::Windows, "C:\\Users"},
      {"C:\\Users\\", PathStyle::Windows, "C:\\"},
      {"C:\\", PathStyle::Windows, "C:\\"},
      {"Z:/tmp/x", PathStyle::Windows, "Z:/tmp"},
      {"\\\\server\\share\\dir", PathStyle::Windows, "\\\\server\\share\\"},
      {"\\\\server\\share\\", PathStyle::Windows, "\\\\server\\share\\"},
      {"C:", PathStyle::Windows, "C:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.directory);
    EXPECT_EQ(parentDirectoryText(c.directory, c.style), c.parent);
  }
  EXPECT_EQ(joinPathText("C:\\x", "f", PathStyle::Windows), "C:\\x\\f");
  EXPECT_EQ(joinPathText("C:\\", "f", PathStyle::Windows), "C:\\f");
  // No separator may be added after a bare drive: C:f is relative to that drive's current
  // directory, while C:\f lies in its root.
  EXPECT_EQ(joinPathText("C:", "f", PathStyle::Windows), "C:f");
  EXPECT_EQ(joinPathText("/x", "f", PathStyle::Posix), "/x/f");
  EXPECT_EQ(joinPathText("/", "f", PathStyle::Posix), "/f");
}

TEST(ReapEnded, TakesEveryEndedProcessAndKeepsTheChildsStatus) {
  constexpr int kChild = 40;
  struct Case {
    const char* name;
    std::vector<WaitOutcome> waits;  // what each wait gives, in turn
    std::optional<int> childStatus;
    // Guards against stopping too early: once the child is found the loop must go on until a wait
    // gives 0 or no children are left, or orphan 53 in the third case would stay a zombie.
    size_t waitsUsed;
  };
  // Statuses come back raw, so 256 is returned undecoded, and a status of 0 is still a value,
  // distinct from nullopt. ECHILD after the child has been reaped is a normal end.
  const Case cases[] = {
      {"nothing ended yet", {{0, 0, 0}}, std::nullopt, 1},
      {"orphans reaped, child still runs", {{51, 9, 0}, {52, 0, 0}, {0, 0, 0}}, std::nullopt, 3},
      {"child among orphans", {{51, 0, 0}, {kChild, 256, 0}, {53, 0, 0}, {0, 0, 0}}, 256, 4},
      {"child was the last one", {{kChild, 3, 0}, {-1, 0, ECHILD}}, 3, 2},
      {"interrupted wait is tried again", {{-1, 0, EINTR}, {kChild, 0, 0}, {0, 0, 0}}, 0, 3},
  };
  for (const Case& c : cases) {
    size_t used = 0;
    // `at` throws when more waits are asked for than the case lists, so an endless loop fails
    // instead of reading past the vector.
    auto waitAny = [&] { return c.waits.at(used++); };
    Result<std::optional<int>> reaped =
        reapEnded(kChild, waitAny, [](int) { return std::string("reason"); });
    ASSERT_TRUE(reaped) << c.name;
    EXPECT_EQ(*reaped, c.childStatus) << c.name;
    EXPECT_EQ(used, c.waitsUsed) << c.name;
  }
}

TEST(ReapEnded, FailedWaitIsAnError) {
  // ECHILD is an error here, unlike in the test above, because child 40 was not among those
  // reaped: only orphan 51 was, and its status must not be reported as success.
  for (int error : {ECHILD, EINVAL}) {
    std::vector<WaitOutcome> waits = {{51, 0, 0}, {-1, 0, error}};
    size_t used = 0;
    Result<std::optional<int>> reaped = reapEnded(
        40, [&] { return waits.at(used++); }, [](int) { return std::string("no child"); });
    ASSERT_FALSE(reaped);
    EXPECT_EQ(reaped.error().text, "wait: no child");
  }
}

}  // namespace
}  // namespace envhatch::platform
