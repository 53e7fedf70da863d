/*
 * Checks lookups on one list of entries under both name-case rules, so that a differing result
 * comes from the rule alone.
 */
#include "platform/environment.h"

#include <gtest/gtest.h>

namespace envhatch::platform {
namespace {

TEST(Environment, NamesCompareAsTheSystemDoes) {
  const std::vector<std::string> entries = {"Path=C:\\a", "VAULT_ADDR=", "vault_addr=x",
                                            "=C:=C:\\"};
  const Environment posix(entries, NameCase::Sensitive);
  EXPECT_EQ(posix.get("PATH"), "");
  EXPECT_FALSE(posix.has("PATH"));
  // "vault_addr=x" is another variable here, so the empty entry answers.
  EXPECT_EQ(posix.get("VAULT_ADDR"), "");
  EXPECT_EQ(posix.get("=C:"), "C:\\");

  const Environment windows(entries, NameCase::Insensitive);
  EXPECT_EQ(windows.get("PATH"), "C:\\a");
  EXPECT_TRUE(windows.has("path"));
  // The last entry of the name wins, whatever its case.
  EXPECT_EQ(windows.get("VAULT_ADDR"), "x");
  EXPECT_EQ(windows.get("=c:"), "C:\\");
  // "PAT" only begins the name "Path"; a match needs the whole name.
  EXPECT_EQ(windows.get("PAT"), "");
}

}  // namespace
}  // namespace envhatch::platform
