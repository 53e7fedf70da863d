#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/protection.h"

namespace envhatch::platform {
namespace {

TEST(ProtectProcessMemory, MakesTheProcessNotDumpableButNotItsPrograms) {
  // In a child of its own, so that the test process stays as it was.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    protectProcessMemory();
    if (prctl(PR_GET_DUMPABLE) != 0) _exit(2);
    // A program started afterwards is dumpable again.
    execl("/usr/bin/python3", "python3", "-c",
          "import ctypes, sys; sys.exit(0 if ctypes.CDLL(None).prctl(3, 0, 0, 0, 0) == 1 else 4)",
          static_cast<char*>(nullptr));
    _exit(3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace envhatch::platform
