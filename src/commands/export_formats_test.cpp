/*
 * Checks how the export format is chosen and the exact bytes written for JSON, PowerShell and
 * GitHub Actions. The functions under test get all they need as arguments, so environments,
 * secrets and even the random draws are made up in place. Expected texts are spelled out in full,
 * which makes any change in escaping show up as a difference.
 */
#include "commands/export_formats.h"

#include <gtest/gtest.h>

#include <vector>

namespace envhatch {
namespace {

TEST(ExportFormat, ReadFromEnvironmentVariable) {
  struct Case {
    const char* what;
    std::vector<std::string> entries;
    ExportFormat format;
  };
  // Unset and empty have to agree: exportFormatFrom tests only whether the text it gets is empty.
  const Case cases[] = {
      {"unset", {}, ExportFormat::Export},
      {"empty", {"ENVHATCH_FORMAT="}, ExportFormat::Export},
      {"export", {"ENVHATCH_FORMAT=export"}, ExportFormat::Export},
      {"json", {"ENVHATCH_FORMAT=json"}, ExportFormat::Json},
      {"dotenv", {"ENVHATCH_FORMAT=dotenv"}, ExportFormat::Dotenv},
      {"powershell", {"ENVHATCH_FORMAT=powershell"}, ExportFormat::PowerShell},
      {"github", {"ENVHATCH_FORMAT=github"}, ExportFormat::Github},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<ExportFormat> format = exportFormatFrom(platform::Environment(c.entries));
    ASSERT_TRUE(format) << format.error().text;
    EXPECT_EQ(*format, c.format);
  }
  // Names are compared exactly, so a different case or a leading space makes a known format
  // unknown. The error has to quote the value as it was given.
  for (const char* value : {"JSON", " json", "yaml"}) {
    Result<ExportFormat> format =
        exportFormatFrom(platform::Environment({std::string("ENVHATCH_FORMAT=") + value}));
    ASSERT_FALSE(format) << value;
    EXPECT_EQ(format.error().text, "unknown ENVHATCH_FORMAT \"" + std::string(value) +
                                       "\": use export, json, dotenv, powershell or github");
  }
}

TEST(JsonExport, OneLineOfShellNamesWithExactValues) {
  // NOT-SHELL and 1A must vanish from the object, one for its hyphen and the other for its leading
  // digit. The value 1.50 must stay a string, since a JSON number could lose the final zero on its
  // way through a reader.
  const SecretEnv secrets = {
      {"A", "say \"hi\" \\ C:\\x"},
      {"B", "line\nfeed\r\ttab"},
      {"C", "caf\xC3\xA9 \xE2\x80\x99 $x <&>"},
      {"D", ""},
      {"E", "1.50"},
      {"NOT-SHELL", "x"},
      {"1A", "x"},
      {"F", std::string("\x01\x7F", 2)},
  };
  EXPECT_EQ(jsonExport(secrets),
            "{\"A\":\"say \\\"hi\\\" \\\\ C:\\\\x\",\"B\":\"line\\nfeed\\r\\ttab\","
            "\"C\":\"caf\xC3\xA9 \xE2\x80\x99 $x <&>\",\"D\":\"\",\"E\":\"1.50\","
            "\"F\":\"\\u0001\x7F\"}\n");
  // Without secrets the output is still a complete JSON object that a consumer can parse.
  EXPECT_EQ(jsonExport({}), "{}\n");
}

TEST(PowerShellLine, DoublesEveryQuoteCharacterPowerShellKnows) {
  struct Case {
    const char* what;
    std::string value, line;
  };
  // The typographic quotes are three bytes long, E2 80 98 to E2 80 9B, and are doubled as a whole.
  // E2 80 97 and E2 80 9C lie just outside that range. The last row ends after two bytes, where
  // the length check must stop a third from being read.
  const Case cases[] = {
      {"plain", "value", "$env:A = 'value'\n"},
      {"empty", "", "$env:A = ''\n"},
      {"apostrophe", "it's", "$env:A = 'it''s'\n"},
      {"typographic single quotes", "\xE2\x80\x98q\xE2\x80\x99 \xE2\x80\x9A \xE2\x80\x9B",
       "$env:A = '\xE2\x80\x98\xE2\x80\x98q\xE2\x80\x99\xE2\x80\x99 \xE2\x80\x9A\xE2\x80\x9A "
       "\xE2\x80\x9B\xE2\x80\x9B'\n"},
      {"double quotes and neighbours of the range stay", "\"\xE2\x80\x97\xE2\x80\x9C\"",
       "$env:A = '\"\xE2\x80\x97\xE2\x80\x9C\"'\n"},
      {"dollar, backtick and backslash literal", "$HOME `n \\", "$env:A = '$HOME `n \\'\n"},
      {"line breaks inside the quotes", "a\nb\r\n", "$env:A = 'a\nb\r\n'\n"},
      {"cut sequence at the end", "\xE2\x80", "$env:A = '\xE2\x80'\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(powerShellLine("A", c.value), c.line);
  }
}

TEST(GithubMasks, OneCommandPerLineWithText) {
  struct Case {
    const char* what;
    std::string value, masks;
  };
  // In "100%0A%" each percent sign becomes %25, giving 100%250A%25, which the runner decodes to
  // the original text; left alone, %0A would turn into a line feed. The blank line inside the key
  // yields no command, as it holds nothing to mask.
  const Case cases[] = {
      {"one line", "s3cret", "::add-mask::s3cret\n"},
      {"empty", "", ""},
      {"white space only", " \t ", ""},
      {"each line of a key", "-----BEGIN-----\nMIIB\n\n-----END-----\n",
       "::add-mask::-----BEGIN-----\n::add-mask::MIIB\n::add-mask::-----END-----\n"},
      {"carriage returns end lines too", "a\r\nb\rc",
       "::add-mask::a\n::add-mask::b\n::add-mask::c\n"},
      {"percent written so the runner decodes it back", "100%0A%", "::add-mask::100%250A%25\n"},
      {"spaces around text kept", " pass word ", "::add-mask:: pass word \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(githubMasks(c.value), c.masks);
  }
}

TEST(GithubEnvBlock, HeredocWithDelimiterLines) {
  EXPECT_EQ(githubEnvBlock("A", "one\ntwo", "D"), "A<<D\none\ntwo\nD\n");
  // An empty value keeps its own line feed, so the closing delimiter still stands on a line by
  // itself.
  EXPECT_EQ(githubEnvBlock("A", "", "D"), "A<<D\n\nD\n");
}

TEST(GithubDelimiter, DrawnAgainWhileAValueHoldsIt) {
  std::vector<std::string> draws = {std::string(32, 'a'), std::string(32, 'b'),
                                    std::string(32, 'c')};
  size_t drawn = 0;
  // Deals out the draws in order and counts them. The modulo keeps the index in range, so drawing
  // too often shows up as a wrong count and not as a read past the end.
  auto next = [&] { return draws[drawn++ % draws.size()]; };
  // X holds the first draw in the middle of its text and Y consists of the second, so only the
  // third is free and the count must be 3.
  const SecretEnv secrets = {{"X", "x ghadelimiter_" + std::string(32, 'a') + " y"},
                             {"Y", "ghadelimiter_" + std::string(32, 'b')}};
  EXPECT_EQ(githubDelimiter(secrets, next), "ghadelimiter_" + std::string(32, 'c'));
  EXPECT_EQ(drawn, 3u);

  // A source that repeats itself must lead to nullopt after the fixed number of draws, not to an
  // endless loop.
  const SecretEnv always = {{"X", "ghadelimiter_" + std::string(32, 'a')}};
  EXPECT_EQ(githubDelimiter(always, [] { return std::string(32, 'a'); }), std::nullopt);
}

}  // namespace
}  // namespace envhatch
