#include "loading/login.h"

#include <gtest/gtest.h>

namespace envhatch {
namespace {

TEST(ParseCliTokenOutput, ReadsDataId) {
  struct Case {
    const char* what;
    std::string output, token;
  };
  const Case cases[] = {
      {"id inside data, line feed after",
       R"({"data":{"id":"hvs.x","ttl":0},"x":1})"
       "\n",
       "hvs.x"},
      {"names in other case", R"({"DATA":{"Id":"t"}})", "t"},
      {"no data", R"({"request_id":"r"})", ""},
      {"null data", R"({"data":null})", ""},
      {"no id", R"({"data":{}})", ""},
      {"null id", R"({"data":{"id":null}})", ""},
      {"null output", "null", ""},
      {"later data applied over earlier", R"({"data":{"id":"a"},"Data":{"x":1},"data":null})", "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<std::string> token = parseCliTokenOutput(c.output);
    ASSERT_TRUE(token) << token.error().text;
    EXPECT_EQ(*token, c.token);
  }
}

TEST(ParseCliTokenOutput, RejectsOtherOutput) {
  struct Case {
    const char* what;
    std::string output, error;
  };
  const Case cases[] = {
      {"empty", "", "unexpected end of JSON input"},
      {"not JSON", "Error looking up token",
       "invalid character 'E' looking for beginning of value"},
      {"text after the value", "{} x", "invalid character 'x' after top-level value"},
      {"list", "[]", "cannot read array into the output: expected object"},
      {"data a text", R"({"data":"x"})", "cannot read string into data: expected object"},
      {"id a number", R"({"data":{"id":5}})", "cannot read number into data.id: expected string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<std::string> token = parseCliTokenOutput(c.output);
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error().text, "failed to parse vault CLI output: " + c.error);
  }
}

TEST(RoleFromPath, ReplacesEverySlash) {
  EXPECT_EQ(roleFromPath("team/app"), "team_app");
  EXPECT_EQ(roleFromPath(" /a//b/ "), " _a__b_ ");
  EXPECT_EQ(roleFromPath("plain"), "plain");
}

}  // namespace
}  // namespace envhatch
