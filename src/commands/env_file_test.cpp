/*
 * Pins the text rules of the .env output: how a value looks in either quoting, and which names get
 * a line at all. Each test walks a table, and SCOPED_TRACE names the row that failed. Nothing here
 * loads secrets or writes a file.
 */
#include "commands/env_file.h"

#include <gtest/gtest.h>

namespace envhatch {
namespace {

TEST(EnvFileLine, QuotedAndUnquotedForms) {
  struct Case {
    const char* what;
    std::string value, quoted, unquoted;
  };
  // The unquoted form only adds the name, the equals sign and a final line feed. The value
  // "a\nb\n" therefore ends in two line feeds, its own and that of the line.
  const Case cases[] = {
      {"plain", "value", "A=\"value\"\n", "A=value\n"},
      {"empty", "", "A=\"\"\n", "A=\n"},
      {"double quotes escaped everywhere", "say \"hi\" \"", "A=\"say \\\"hi\\\" \\\"\"\n",
       "A=say \"hi\" \"\n"},
      {"line feeds written as backslash n", "a\nb\n", "A=\"a\\nb\\n\"\n", "A=a\nb\n\n"},
      {"carriage return and tab unchanged", "a\rb\tc", "A=\"a\rb\tc\"\n", "A=a\rb\tc\n"},
      {"backslashes unchanged, trailing one too", "a\\nb\\", "A=\"a\\nb\\\"\n", "A=a\\nb\\\n"},
      {"backslash before a quote not doubled", "\\\"", "A=\"\\\\\"\"\n", "A=\\\"\n"},
      {"dollar and single quote unchanged", "$HOME 'x'", "A=\"$HOME 'x'\"\n", "A=$HOME 'x'\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(envFileLine("A", c.value, Quoting::Double), c.quoted);
    EXPECT_EQ(envFileLine("A", c.value, Quoting::None), c.unquoted);
  }
}

TEST(EnvFileName, LeavesOutNamesThatWouldBreakTheirLine) {
  struct Case {
    const char* what;
    std::string name;
    bool written;
  };
  // The NUL row passes its length of 3, because a bare literal would stop at the NUL and test the
  // acceptable name "A".
  const Case cases[] = {
      {"shell name", "DB_USER", true},
      {"not a shell name but harmless", "APP.KEY-1 x\t\xC3\xA9", true},
      {"hash after the start", "A#B", true},
      {"line feed", "A\nLD_PRELOAD", false},
      {"carriage return", "A\rB", false},
      {"equals sign", "A=B", false},
      {"NUL", std::string("A\0B", 3), false},
      {"comment", "#A", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(isEnvFileName(c.name), c.written);
  }
}

}  // namespace
}  // namespace envhatch
