/*
 * Tests how a load finds its login token: the token is read out of the vault program's JSON
 * output, a role name is made from a path, and a token source is chosen. Tables drive the parser
 * and source tests, and each row's label goes into SCOPED_TRACE so that a failure names its row.
 * Environments are built from lists of entries, independent of the process's own.
 */
#include "loading/login.h"

#include <gtest/gtest.h>

namespace envhatch {
namespace {

TEST(ParseCliTokenOutput, ReadsDataId) {
  struct Case {
    const char* what;
    std::string output, token;
  };
  // A missing or null token gives success with empty text, so a caller has to test for emptiness
  // itself. In the last row neither the object without an id nor the null clears the "a" read
  // first.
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
    // Each row holds only what follows the common prefix.
    EXPECT_EQ(token.error().text, "failed to parse vault CLI output: " + c.error);
  }
}

// Slashes map one to one and blanks stay: "//" becomes "__", not a single "_".
TEST(RoleFromPath, ReplacesEverySlash) {
  EXPECT_EQ(roleFromPath("team/app"), "team_app");
  EXPECT_EQ(roleFromPath(" /a//b/ "), " _a__b_ ");
  EXPECT_EQ(roleFromPath("plain"), "plain");
}

TEST(ChooseTokenSource, FollowsTheDispatchTable) {
  struct Case {
    const char* what;
    std::vector<std::string> environment;
    std::string roleId, secretId;
    TokenSource source;
  };
  // An ID token wins, then a complete pair. Half a pair yields Environment even when VAULT_TOKEN
  // is unset; VaultProgram is expected only where all four values are empty or unset.
  const Case cases[] = {
      {"nothing at all", {}, "", "", TokenSource::VaultProgram},
      {"empty values count as unset",
       {"VAULT_TOKEN=", "VAULT_ID_TOKEN="},
       "",
       "",
       TokenSource::VaultProgram},
      {"ID token over everything",
       {"VAULT_TOKEN=t", "VAULT_ID_TOKEN=j"},
       "r",
       "s",
       TokenSource::Jwt},
      {"ID token alone", {"VAULT_ID_TOKEN=j"}, "", "", TokenSource::Jwt},
      {"pair over token", {"VAULT_TOKEN=t"}, "r", "s", TokenSource::AppRole},
      {"pair alone", {}, "r", "s", TokenSource::AppRole},
      {"token alone", {"VAULT_TOKEN=t"}, "", "", TokenSource::Environment},
      {"role ID alone", {}, "r", "", TokenSource::Environment},
      {"secret ID alone", {}, "", "s", TokenSource::Environment},
      {"half pair with token", {"VAULT_TOKEN=t"}, "", "s", TokenSource::Environment},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Settings settings;
    settings.RoleID = c.roleId;
    settings.SecretID = c.secretId;
    EXPECT_EQ(chooseTokenSource(settings, platform::Environment(c.environment)), c.source);
  }
}

}  // namespace
}  // namespace envhatch
