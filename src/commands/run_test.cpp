/*
 * Checks which mode ENVHATCH_RUN_STATUS selects and which number stands for a child's ending, by
 * calling childStatusFrom and statusOf directly, so that no process has to be started.
 */
#include "commands/run.h"

#include <gtest/gtest.h>

namespace envhatch {
namespace {

TEST(ChildStatus, ReadFromEnvironmentVariable) {
  for (const char* entry : {"OTHER=1", "ENVHATCH_RUN_STATUS="}) {
    Result<ChildStatus> status = childStatusFrom(platform::Environment({entry}));
    ASSERT_TRUE(status) << entry;
    EXPECT_EQ(*status, ChildStatus::Report) << entry;
  }
  Result<ChildStatus> child = childStatusFrom(platform::Environment({"ENVHATCH_RUN_STATUS=child"}));
  ASSERT_TRUE(child) << child.error().text;
  EXPECT_EQ(*child, ChildStatus::PassOn);

  // The error quotes the value found, so even a plausible setting such as "1" is refused by name
  // instead of falling back to Report.
  Result<ChildStatus> other = childStatusFrom(platform::Environment({"ENVHATCH_RUN_STATUS=1"}));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text, "unknown ENVHATCH_RUN_STATUS \"1\": use child, or leave it unset");
}

TEST(ChildStatus, AsAShellReportsIt) {
  struct Case {
    const char* what;
    platform::ExitStatus ended;
    int status;
  };
  // The pairs hold the exit code, then the signal: {0, 15} must give 128 + 15 = 143.
  const Case cases[] = {
      {"success", {0, 0}, 0},
      {"exit code", {3, 0}, 3},
      {"highest POSIX code", {255, 0}, 255},
      {"terminated", {0, 15}, 143},
      {"killed", {0, 9}, 137},
      {"Windows code beyond 8 bits",
       {static_cast<int>(0xC0000005u), 0},
       static_cast<int>(0xC0000005u)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(statusOf(c.ended), c.status);
  }
}

}  // namespace
}  // namespace envhatch
