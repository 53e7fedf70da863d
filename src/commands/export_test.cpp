/*
 * Pins the exact text of an export line and the names allowed in one, by comparing strings without
 * running a shell.
 */
#include "commands/export.h"

#include <gtest/gtest.h>

namespace envhatch {
namespace {

TEST(ExportLine, QuotesValueForPosixShells) {
  struct Case {
    const char* what;
    std::string value, line;
  };
  // Each quote in the value turns into '\'' between the outer pair, so two quotes give ''\'''\'''.
  const Case cases[] = {
      {"single quote", "it's", "export A='it'\\''s'\n"},
      {"line feed kept", "a\nb", "export A='a\nb'\n"},
      {"carriage return and tab kept", "a\r\tb", "export A='a\r\tb'\n"},
      {"backslash n stays two characters", "a\\nb", "export A='a\\nb'\n"},
      {"shell specials untouched", "$HOME `x` \"q\" \\", "export A='$HOME `x` \"q\" \\'\n"},
      {"empty", "", "export A=''\n"},
      {"quotes only", "''", "export A=''\\'''\\'''\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(exportLine("A", c.value), c.line);
  }
}

TEST(ExportLine, AcceptsOnlyShellNames) {
  for (const char* name : {"A", "_", "_A1", "a_b", "Z9"}) {
    EXPECT_TRUE(isShellName(name)) << name;
  }
  // The accented name is refused because its UTF-8 bytes are not ASCII letters, whatever the
  // locale says.
  for (const char* name : {"", "1A", "A-B", "A.B", "A B", "\xc3\x89T\xc3\x89", "A="}) {
    EXPECT_FALSE(isShellName(name)) << name;
  }
}

}  // namespace
}  // namespace envhatch
