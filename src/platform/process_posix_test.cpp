/*
 * Checks program lookup, exit descriptions and child runs against the real system, with files in a
 * temporary directory and children started from /bin/sh. Most tests walk a table of cases and
 * compare whole result or error texts, so a change of wording in the code under test fails here.
 * The lookup tests share a fixture that builds its files anew for each test; the run tests need no
 * fixture.
 */
#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/process.h"
#include "support/scoped_temp_dir_testing.h"

namespace envhatch::platform {
namespace {

// A temporary directory with bin/prog (executable), bin/data (not executable) and bin/sub
// (a directory).
class FindProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root_ / "bin" / "sub");
    std::ofstream(root_ / "bin" / "prog") << "#!/bin/sh\n";
    std::ofstream(root_ / "bin" / "data") << "data\n";
    // The modes are set explicitly because a newly created file has no execute bit, and the umask
    // decides the rest.
    std::filesystem::permissions(root_ / "bin" / "prog", std::filesystem::perms(0755));
    std::filesystem::permissions(root_ / "bin" / "data", std::filesystem::perms(0644));
  }
  std::string bin() const { return (root_ / "bin").string(); }
  // Folds success and failure into one string, so a table can hold either the found path or the
  // error text.
  static std::string outcome(const Result<std::string>& found) {
    return found ? *found : found.error().text;
  }

  testing::ScopedTempDir temp_;
  // Initialized from temp_, so it must stay declared after it.
  std::filesystem::path root_ = temp_.path();
};

TEST_F(FindProgram, SearchesPathAndRefusesRelativeMatches) {
  // The lookup resolves a relative entry against the test's working directory, so the path is
  // computed from there; the assertion makes sure that the case really tests a relative entry.
  std::string relativeBin = std::filesystem::relative(root_ / "bin").string();
  ASSERT_FALSE(relativeBin.starts_with('/'));
  struct Case {
    const char* what;
    std::string name, path, outcome;
  };
  // In the relative case the absolute bin() comes second and would match too: the expected error
  // shows that the search stops at the first match instead of passing over it.
  const Case cases[] = {
      {"found in an absolute entry", "prog", "/nonexistent:" + bin(), bin() + "/prog"},
      {"not executable is skipped", "data", bin(),
       "exec: \"data\": executable file not found in $PATH"},
      {"directory is skipped", "sub", bin(), "exec: \"sub\": executable file not found in $PATH"},
      {"relative entry refused", "prog", relativeBin + ":" + bin(),
       "exec: \"prog\": cannot run executable found relative to current directory"},
      {"empty PATH finds nothing", "sh", "", "exec: \"sh\": executable file not found in $PATH"},
      {"name quoted in the error", "a\"b", bin(),
       "exec: \"a\\\"b\": executable file not found in $PATH"},
      {"empty name", "", bin(), "exec: no command"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(outcome(findProgram(c.name, Environment({"PATH=" + c.path}))), c.outcome);
  }
}

TEST_F(FindProgram, NameWithSlashIsUsedAsItStands) {
  // PATH leads nowhere, so a hit shows that it was not consulted.
  Environment noPath({"PATH=/nonexistent"});
  EXPECT_EQ(outcome(findProgram(bin() + "/prog", noPath)), bin() + "/prog");
  EXPECT_EQ(outcome(findProgram(bin() + "/none", noPath)),
            "exec: \"" + bin() + "/none\": no such file or directory");
  // Mode 0644 has no execute bit for anyone, so the check fails even when the tests run as root.
  EXPECT_EQ(outcome(findProgram(bin() + "/data", noPath)),
            "exec: \"" + bin() + "/data\": permission denied");
  EXPECT_EQ(outcome(findProgram(bin() + "/sub", noPath)),
            "exec: \"" + bin() + "/sub\": is a directory");
}

TEST(DescribeExit, CodesAndSignals) {
  struct Case {
    ExitStatus status;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {{0, 0}, std::nullopt},
      {{3, 0}, "exit status 3"},
      {{255, 0}, "exit status 255"},
      {{0, SIGTERM}, "signal: terminated"},
      {{0, SIGINT}, "signal: interrupt"},
      {{0, SIGKILL}, "signal: killed"},
      {{0, SIGUSR1}, "signal: user defined signal 1"},
  };
  for (const Case& c : cases) {
    // Packs both fields into one number: code 3 traces as 3000, signal 15 as 15.
    SCOPED_TRACE(c.status.code * 1000 + c.status.signal);
    EXPECT_EQ(describeExit(c.status), c.text);
  }
}

TEST(RunCaptured, CollectsBothStreamsWithoutDeadlock) {
  // Standard error is filled well past a pipe's buffer before standard output is written:
  // a reader that drained one stream first would wait forever.
  Result<CapturedRun> run =
      runCaptured("/bin/sh",
                  {"sh", "-c",
                   "head -c 300000 /dev/zero | tr '\\0' e >&2; head -c 200000 /dev/zero; "
                   "cat; echo \"$A\"; exit 7"},
                  {"PATH=/usr/bin:/bin", "A=first", "A=second"});
  ASSERT_TRUE(run) << run.error().text;
  EXPECT_EQ(run->status.code, 7);
  EXPECT_EQ(run->standardError, std::string(300000, 'e'));
  // cat adds nothing, since the null device ends at once, and "second" shows that the later of two
  // entries for A wins.
  EXPECT_EQ(run->standardOutput, std::string(200000, '\0') + "second\n");
}

TEST(RunCaptured, StartFailuresNameThePath) {
  struct Case {
    const char* what;
    std::string path;
    std::vector<std::string> environment;
    std::string text;
  };
  // The NUL entry passes its length, 3, because a plain literal would end at the NUL. Its error
  // has no "fork/exec" prefix: the environment is rejected before the start is attempted.
  const Case cases[] = {
      {"missing program",
       "/nonexistent/vault",
       {},
       "fork/exec /nonexistent/vault: no such file or directory"},
      {"NUL in the environment",
       "/bin/true",
       {std::string("A=\0", 3)},
       "exec: environment variable contains NUL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<CapturedRun> run = runCaptured(c.path, {"x"}, c.environment);
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().text, c.text);
  }
}

TEST(RunInherited, ReportsCodeAndSignal) {
  Result<ExitStatus> code = runInherited("/bin/sh", {"sh", "-c", "exit 3"}, {});
  ASSERT_TRUE(code) << code.error().text;
  EXPECT_EQ(code->code, 3);
  EXPECT_EQ(code->signal, 0);

  // $$ is the shell's own process id, so the signal ends the child and not the test.
  Result<ExitStatus> signalled = runInherited("/bin/sh", {"sh", "-c", "kill -TERM $$"}, {});
  ASSERT_TRUE(signalled) << signalled.error().text;
  EXPECT_EQ(signalled->signal, SIGTERM);

  Result<ExitStatus> missing = runInherited("/nonexistent/app", {"app"}, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "fork/exec /nonexistent/app: no such file or directory");
}

}  // namespace
}  // namespace envhatch::platform
