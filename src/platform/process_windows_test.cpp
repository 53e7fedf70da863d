/*
 * Starts real programs on Windows and checks what reaches them and what comes back. The child
 * program writes its raw command line first and then its environment entries, one per line, and
 * exits with the status given as its first argument, so each check reads the captured output or
 * the exit status. The fixture at the end adds lookup through PATH and PATHEXT and runs the batch
 * file it finds.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "platform/process.h"
#include "platform/process_rules.h"
#include "support/scoped_temp_dir_testing.h"
#include "support/text.h"

namespace envhatch::platform {
namespace {

// The first line of what the test child writes: its command line as it arrived.
std::string firstLine(const std::string& output) { return output.substr(0, output.find('\n')); }

const std::vector<std::string> kEnvironment = {"SECRET_NAME=a value", "Path=C:\\windows"};

// The second word of each case is the status the child ends with, so a right exit code also shows
// that this argument was split off correctly. Status 0 has no description, 65535 is still decimal,
// and 65536 switches to hexadecimal.
TEST(WindowsProcess, ChildGetsTheQuotedCommandLineAndTheWholeExitCode) {
  struct Case {
    const char* what;
    std::vector<std::string> words;
    std::optional<std::string> ending;
  };
  const Case cases[] = {
      {"plain", {"child", "0", "a"}, std::nullopt},
      {"spaces, quotes, backslashes and empty words",
       {"child", "3", "a b", "", "say \"hi\"", "C:\\dir with space\\", "x\\\"y"},
       "exit status 3"},
      {"largest decimal status", {"child", "65535"}, "exit status 65535"},
      {"status shown in hexadecimal", {"child", "65536"}, "exit status 0x10000"},
      {"NTSTATUS", {"child", "3221225477"}, "exit status 0xc0000005"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<CapturedRun> run = runCaptured(ENVHATCH_TEST_CHILD, c.words, kEnvironment);
    ASSERT_TRUE(run) << run.error().text;
    // The child echoes GetCommandLineW untouched, so this compares the quoting as it arrived and
    // not the words parsed from it.
    EXPECT_EQ(firstLine(run->standardOutput), windowsCommandLine(c.words));
    EXPECT_EQ(describeExit(run->status), c.ending);
  }
}

// Names that differ only in case are one variable here: the later entry wins with its own
// spelling, and the unrelated A=1 stays.
TEST(WindowsProcess, ChildEnvironmentIsReducedWithoutCase) {
  Result<CapturedRun> run =
      runCaptured(ENVHATCH_TEST_CHILD, {"child"}, {"path=first", "A=1", "PATH=second"});
  ASSERT_TRUE(run) << run.error().text;
  std::vector<std::string> lines = text::split(run->standardOutput, '\n');
  EXPECT_NE(std::find(lines.begin(), lines.end(), "PATH=second"), lines.end());
  EXPECT_EQ(std::find(lines.begin(), lines.end(), "path=first"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "A=1"), lines.end());
}

TEST(WindowsProcess, StartFailureNamesThePath) {
  Result<CapturedRun> run = runCaptured("C:\\no\\such\\program.exe", {"program"}, kEnvironment);
  ASSERT_FALSE(run);
  EXPECT_TRUE(run.error().text.starts_with("fork/exec C:\\no\\such\\program.exe: "))
      << run.error().text;
}

// Programs found through PATH and PATHEXT on real files, and run: an .exe and a batch file.
class WindowsProgramFiles : public ::testing::Test {
 protected:
  // The batch file prints its arguments and ends with 7, a status that cannot be mistaken for
  // success.
  void SetUp() override {
    std::filesystem::create_directory(root_ / "bin");
    std::filesystem::copy_file(ENVHATCH_TEST_CHILD, root_ / "bin" / "tool.exe");
    std::ofstream(root_ / "bin" / "script.cmd", std::ios::binary)
        << "@echo off\r\necho args %*\r\nexit /b 7\r\n";
  }
  std::string bin() const { return root_.string() + "\\bin"; }

  testing::ScopedTempDir temp_;
  // Initialized from temp_, so it must stay declared after it.
  std::filesystem::path root_ = temp_.path();
};

TEST_F(WindowsProgramFiles, FindsAndRunsProgramsAndBatchFiles) {
  // The first PATH directory holds neither program, so the search has to go on to the second.
  const Environment environment({"PATH=C:\\nowhere;" + bin(), "PATHEXT=.COM;.EXE;.BAT;.CMD",
                                 "NoDefaultCurrentDirectoryInExePath=1"},
                                NameCase::Insensitive);
  Result<std::string> tool = findProgram("tool", environment);
  ASSERT_TRUE(tool) << tool.error().text;
  EXPECT_EQ(*tool, bin() + "\\tool.exe");
  Result<std::string> script = findProgram("script", environment);
  ASSERT_TRUE(script) << script.error().text;
  EXPECT_EQ(*script, bin() + "\\script.cmd");

  Result<CapturedRun> ran = runCaptured(*script, {"script", "one", "two"}, environment.entries());
  ASSERT_TRUE(ran) << ran.error().text;
  // %* leaves out the first word, the script's own name, and echo ends its line with CR LF.
  EXPECT_EQ(ran->standardOutput, "args one two\r\n");
  EXPECT_EQ(describeExit(ran->status), "exit status 7");

  Result<std::string> missing = findProgram("nothing", environment);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "exec: \"nothing\": executable file not found in %PATH%");
}

}  // namespace
}  // namespace envhatch::platform
