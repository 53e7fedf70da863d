/*
 * Checks two steps that come before secrets are read: completing the settings from options,
 * project file, environment and defaults, and reading the switch that asks for token revocation.
 * Both are called directly with configurations and environments built in memory, so neither a
 * project file nor a Vault server takes part. Most values carry a prefix for their source, which
 * lets a mismatch show where the wrong one came from.
 */
#include <gtest/gtest.h>

#include "loading/resolve.h"
#include "loading/secrets.h"

namespace envhatch {
namespace {

using Strings = std::vector<std::string>;

Config fileWith(Strings paths, std::string path, std::string role, std::string engine) {
  Config config;
  // Initialised by position, and three of the four are texts, so a changed member order in Config
  // could still compile and mix them up.
  config.Secrets = {std::move(paths), std::move(path), std::move(role), std::move(engine)};
  return config;
}

TEST(ResolveSettings, OptionThenFileThenEnvironmentThenDefault) {
  const platform::Environment environment({"ENVHATCH_PATH=e1,e2", "ENVHATCH_ROLE=env-role",
                                           "ENVHATCH_ENGINE=env-engine", "VAULT_ROLE_ID=env-id",
                                           "VAULT_SECRET_ID=env-secret"});
  struct Case {
    const char* what;
    Settings options;
    std::optional<Config> config;
    platform::Environment environment;
    Settings expected;
  };
  // Settings are listed as Paths, Role, Engine, RoleID, SecretID. The last two come from the
  // environment even when the file gives everything else. A lone "," gives two empty entries,
  // which is not an empty list; getSecrets skips such entries only later, when it gathers the
  // paths to read.
  const Case cases[] = {
      {"options win",
       {{"o"}, "o-role", "o-engine", "o-id", "o-secret"},
       fileWith({"f"}, "fp", "f-role", "f-engine"),
       environment,
       {{"o"}, "o-role", "o-engine", "o-id", "o-secret"}},
      {"file over environment, path before paths",
       {},
       fileWith({"f1", "f2"}, "a,b", "f-role", "f-engine"),
       environment,
       {{"a,b"}, "f-role", "f-engine", "env-id", "env-secret"}},
      {"file paths when path empty",
       {},
       fileWith({"f1", " f2"}, "", "", ""),
       environment,
       {{"f1", " f2"}, "env-role", "env-engine", "env-id", "env-secret"}},
      {"empty file",
       {},
       Config{},
       environment,
       {{"e1", "e2"}, "env-role", "env-engine", "env-id", "env-secret"}},
      {"no file, environment split unchanged",
       {},
       std::nullopt,
       platform::Environment({"ENVHATCH_PATH= a,,b "}),
       {{" a", "", "b "}, "", "kv", "", ""}},
      {"single comma gives two blank entries",
       {},
       std::nullopt,
       platform::Environment({"ENVHATCH_PATH=,"}),
       {{"", ""}, "", "kv", "", ""}},
      {"empty variables count as unset",
       {},
       std::nullopt,
       platform::Environment({"ENVHATCH_PATH=", "ENVHATCH_ENGINE="}),
       {{}, "", "kv", "", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Settings settings = resolveSettings(c.options, c.config, c.environment);
    // Compared member by member, so that a failure names the setting that differs.
    EXPECT_EQ(settings.Paths, c.expected.Paths);
    EXPECT_EQ(settings.Role, c.expected.Role);
    EXPECT_EQ(settings.Engine, c.expected.Engine);
    EXPECT_EQ(settings.RoleID, c.expected.RoleID);
    EXPECT_EQ(settings.SecretID, c.expected.SecretID);
  }
}

TEST(RevokeLoginToken, ReadFromEnvironmentVariable) {
  struct Case {
    const char* what;
    std::vector<std::string> entries;
    bool revoke;
  };
  const Case cases[] = {
      {"unset", {}, false},
      {"empty", {"ENVHATCH_REVOKE_TOKEN="}, false},
      {"one", {"ENVHATCH_REVOKE_TOKEN=1"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<bool> revoke = revokeLoginTokenFrom(platform::Environment(c.entries));
    ASSERT_TRUE(revoke) << revoke.error().text;
    EXPECT_EQ(*revoke, c.revoke);
  }
  // A set but unknown value is an error rather than false, so a mistyped request for revocation
  // does not pass unnoticed.
  Result<bool> other = revokeLoginTokenFrom(platform::Environment({"ENVHATCH_REVOKE_TOKEN=yes"}));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text, "unknown ENVHATCH_REVOKE_TOKEN \"yes\": use 1, or leave it unset");
}

}  // namespace
}  // namespace envhatch
