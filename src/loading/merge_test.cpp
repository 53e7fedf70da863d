/*
 * Checks how secret values become text and how pairs are merged under upper-cased names. Inputs go
 * through the JSON reader first, so the tables also depend on its keeping numbers as written and
 * repeated names in order. The last test repeats the conversion at the greatest nesting depth on a
 * thread with a small stack, to show that deep nesting does not use the stack up.
 */
#include "loading/merge.h"

#include <pthread.h>

#include <gtest/gtest.h>

#include <functional>

namespace envhatch {
namespace {

json::Value parsed(std::string_view document) {
  Result<json::Value> value = json::parse(document);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and this function has to
  // return one; after a failure the test goes on with a default value.
  EXPECT_TRUE(value) << value.error().text;
  return value ? *value : json::Value{};
}

TEST(ValueText, WritesEveryKind) {
  struct Case {
    const char* what;
    std::string json, text;
  };
  // Byte order puts "B" (0x42) before "a" (0x61), and "é", whose UTF-8 form starts with 0xC3,
  // last.
  const Case cases[] = {
      {"text unchanged", R"(" a\n'b\" ")", " a\n'b\" "},
      {"integer", "42", "42"},
      {"fraction as written", "1.50", "1.50"},
      {"exponent as written", "1e3", "1e3"},
      {"negative zero", "-0", "-0"},
      {"twenty digits", "12345678901234567890", "12345678901234567890"},
      {"true", "true", "true"},
      {"false", "false", "false"},
      {"null", "null", "<nil>"},
      {"list", R"(["a b",2])", "[a b 2]"},
      {"empty list", "[]", "[]"},
      {"null in a list", "[null,1]", "[<nil> 1]"},
      {"object sorted by name", R"({"y":1,"x":"q"})", "map[x:q y:1]"},
      {"byte order of names", R"({"b":1,"B":2,"é":3,"a":4})", "map[B:2 a:4 b:1 é:3]"},
      {"empty object", "{}", "map[]"},
      {"repeated name keeps the later", R"({"x":1,"x":2})", "map[x:2]"},
      {"nested, case kept", R"({"Inner":[{"k":[true,null]},[]],"n":1.0})",
       "map[Inner:[map[k:[true <nil>]] []] n:1.0]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(valueText(parsed(c.json)), c.text);
  }
}

TEST(MergeSecret, UpperCasesNamesAndLaterPairWins) {
  SecretEnv secrets{{"KEPT", "old"}, {"REPLACED", "old"}};
  mergeSecret(secrets, parsed(R"({"replaced":"new","db_user":"one","DB_USER":"two",)"
                              R"("café":"x","straße":"y","a-b.c d":"z","":"e","n":{"k":1}})")
                           .members);
  // "ß" stays as it is while "é" becomes "É", and an empty name is kept as a key.
  const SecretEnv expected{
      {"KEPT", "old"}, {"REPLACED", "new"}, {"DB_USER", "two"}, {"CAFÉ", "x"},
      {"STRAßE", "y"}, {"A-B.C D", "z"},    {"", "e"},          {"N", "map[k:1]"},
  };
  EXPECT_EQ(secrets, expected);
}

// Here the upper-case spelling comes first, the reverse of the test above: position decides, not
// case.
TEST(MergeSecret, LaterMemberWinsWhateverItsCase) {
  SecretEnv secrets;
  mergeSecret(secrets, parsed(R"({"DB_USER":"one","db_user":"two"})").members);
  EXPECT_EQ(secrets, (SecretEnv{{"DB_USER", "two"}}));
}

// Runs `body` on a thread whose stack is only 1 MiB.
void onSmallStack(const std::function<void()>& body) {
  pthread_attr_t attributes;
  ASSERT_EQ(pthread_attr_init(&attributes), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, 1 << 20), 0);
  pthread_t thread;
  // pthread_create takes a plain function pointer, so the lambda captures nothing and gets `body`
  // as its argument; the join below keeps `body` alive while the thread uses it.
  auto run = [](void* argument) -> void* {
    (*static_cast<const std::function<void()>*>(argument))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attributes, run, const_cast<std::function<void()>*>(&body)),
            0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  pthread_attr_destroy(&attributes);
}

TEST(ValueText, NestingAsDeepAsTheReaderAllowsFitsASmallStack) {
  const size_t depth = json::kMaxDepth;
  // The innermost "[1]" is itself one level, which makes exactly `depth` levels.
  std::string arrays = std::string(depth - 1, '[') + "[1]" + std::string(depth - 1, ']');
  std::string objects;
  for (size_t i = 0; i < depth; ++i) objects += R"({"k":)";
  objects += "null" + std::string(depth, '}');
  onSmallStack([&] {
    for (const std::string& document : {arrays, objects}) {
      Result<json::Value> value = json::parse(document);
      ASSERT_TRUE(value) << value.error().text;
      json::Value copy = *value;
      json::Value assigned;
      assigned = copy;
      EXPECT_EQ(json::write(assigned), document);
      std::string text = valueText(copy);
      // Arrays print as written: `depth` brackets on each side and the 1. Each object level adds
      // "map[", "k:" and "]", 7 characters, around the 5 of the null text; two levels give 19.
      EXPECT_EQ(text.size(), document == arrays ? 2 * depth + 1 : depth * 7 + 5);
    }
    EXPECT_EQ(json::parse("[" + arrays + "]").error().text, "exceeded max depth");
  });
}

}  // namespace
}  // namespace envhatch
