/*
 * Checks the JSON reader, the writer and the member lookup against fixed documents with known
 * values and error texts. Most reader tests loop over both reading ways, so a difference between
 * decoding in a copy and reading in place shows up as a failure naming the way. The large-document
 * tests use a plain read as the reference instead: they read the same bytes by two routes and
 * compare what write makes of the two trees. The tests share no changing state and can run in any
 * order.
 */
#include "support/json.h"
#include "support/json_testing.h"

#include <gtest/gtest.h>

namespace envhatch::json {
namespace {

// Both ways of reading a document, which must give the same values and errors.
constexpr Way kWays[] = {Way::InPlace, Way::Copying};

// Numbers are compared as text, so turning "1.50" into 1.5 or "-0" into 0 on the way would fail
// here. The name "b" appears twice and both members must survive, in document order; the second is
// a Bool, whose text stays empty.
TEST(JsonParse, KeepsNumberTextAndMemberOrder) {
  Result<Value> v = parse(R"({"b":1.50,"a":1e3,"c":-0,"d":12345678901234567890,"b":true})");
  ASSERT_TRUE(v) << v.error().text;
  ASSERT_EQ(v->members.size(), 5u);
  const char* names[] = {"b", "a", "c", "d", "b"};
  const char* texts[] = {"1.50", "1e3", "-0", "12345678901234567890", ""};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(v->members[i].name, names[i]);
    EXPECT_EQ(v->members[i].value.text, texts[i]);
  }
  EXPECT_EQ(v->members[4].value.kind, Value::Kind::Bool);
}

// The exponents and the 400-digit integers don't fit a double, yet they are valid JSON and must
// come back as written. The string and the 1.0 behind each number show that reading goes on at the
// right place afterwards.
TEST(JsonParse, KeepsNumbersBeyondADouble) {
  const std::string longInteger(400, '7');
  for (const std::string& number :
       {std::string("1e400"), std::string("-1.5E+99999999999"), std::string("2e-400"), longInteger,
        "-" + longInteger + ".250e3"}) {
    for (Way way : kWays) {
      // The way is printed as its enumerator's value: 1 is InPlace, 2 is Copying.
      SCOPED_TRACE(testing::Message() << number << ", way " << static_cast<int>(way));
      Result<Value> v = parse("[" + number + ",\"\\u00e9\",1.0]", way);
      ASSERT_TRUE(v) << v.error().text;
      ASSERT_EQ(v->items.size(), 3u);
      EXPECT_EQ(v->items[0].text, number);
      EXPECT_EQ(v->items[1].text, "\xc3\xa9");
      EXPECT_EQ(v->items[2].text, "1.0");
    }
  }
}

TEST(JsonParse, DecodesStrings) {
  struct Case {
    const char* what;
    std::string document, text;
  };
  const Case cases[] = {
      {"escapes", R"("a\"b\\c\n\u003c\u00e9")", "a\"b\\c\n<\xc3\xa9"},
      {"surrogate pair", R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {"escaped NUL", R"("a\u0000b")", std::string("a\0b", 3)},
      {"invalid UTF-8 replaced",
       "\"a\xff"
       "b\"",
       "a\xef\xbf\xbd"
       "b"},
      {"truncated sequence replaced", "\"\xc3\"", "\xef\xbf\xbd"},
      {"raw UTF-8 kept", "\"\xc3\x9f\"", "\xc3\x9f"},
      {"lone high surrogate", R"("\ud800x")", "\xef\xbf\xbdx"},
      {"lone low surrogate", R"("\udc00")", "\xef\xbf\xbd"},
      {"high surrogate before a letter", R"("\uD800\u0041")",
       "\xef\xbf\xbd"
       "A"},
      {"high surrogate before a pair", R"("\ud800\ud800\udc00")", "\xef\xbf\xbd\xf0\x90\x80\x80"},
  };
  for (const Case& c : cases) {
    for (Way way : kWays) {
      SCOPED_TRACE(testing::Message() << c.what << ", way " << static_cast<int>(way));
      Result<Value> v = parse(c.document, way);
      ASSERT_TRUE(v) << v.error().text;
      EXPECT_EQ(v->kind, Value::Kind::String);
      EXPECT_EQ(v->text, c.text);
    }
  }
}

TEST(JsonParse, ReportsSyntaxErrors) {
  struct Case {
    std::string document, error;
  };
  // Documents with a NUL are built with an explicit length, since a plain literal would end at the
  // NUL. A byte order mark is not skipped: its first byte, 0xEF, is reported as the character
  // U+00EF, hence \xc3\xaf in the text. The \x1f case has no closing quote, so the control
  // character must be reported before the missing end.
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {"{\"a\":", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"{}{}", "invalid character '{' after top-level value"},
      {"\xef\xbb\xbf{}", "invalid character '\xc3\xaf' looking for beginning of value"},
      {"{a:1}", "invalid character 'a' looking for beginning of object key string"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {"{\"a\":1}//", "invalid character '/' after top-level value"},
      {std::string("{}\0", 3), "invalid character '\\x00' after top-level value"},
      {std::string(" \0{}", 4), "invalid character '\\x00' looking for beginning of value"},
      {std::string("[1\0]", 4), "invalid character '\\x00' after array element"},
      {std::string("\"a\0\"", 4), "invalid character '\\x00' in string literal"},
      // Control characters past the first 16 bytes of a long string.
      {"[\"" + std::string(40, 'a') + "\x1c\"]", "invalid character '\\x1c' in string literal"},
      {"\"" + std::string(40, 'a') + "\x1f", "invalid character '\\x1f' in string literal"},
      {"\"" + std::string(40, 'a') + "\x19\"", "invalid character '\\x19' in string literal"},
      {R"("\q")", "invalid character 'q' in string escape code"},
      {R"("\u12x4")", "invalid character 'x' in \\u hexadecimal character escape"},
      {R"("\u12)", "unexpected end of JSON input"},
      {"[tru!]", "invalid character '!' in literal true (expecting 'e')"},
      {"fx", "invalid character 'x' in literal false (expecting 'a')"},
      {"{\"a\":n ", "invalid character ' ' in literal null (expecting 'u')"},
      {"[-]", "invalid character ']' in numeric literal"},
  };
  for (const Case& c : cases) {
    for (Way way : kWays) {
      SCOPED_TRACE(testing::Message() << c.document << ", way " << static_cast<int>(way));
      Result<Value> v = parse(c.document, way);
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().text, c.error);
    }
  }
}

TEST(JsonParse, FirstValueIgnoresTrailingText) {
  for (Way way : kWays) {
    SCOPED_TRACE(static_cast<int>(way));
    Result<Value> v = parseFirst("{\"a\":1}\n{garbage", way);
    ASSERT_TRUE(v) << v.error().text;
    EXPECT_EQ(v->members.size(), 1u);
    // Bytes above 0x7F in a string, then a NUL and more after the value.
    v = parseFirst(std::string("{\"k\\u00e9\":\"\xc3\xa9\xff\\n\"}\0{\"x\"", 22), way);
    ASSERT_TRUE(v) << v.error().text;
    ASSERT_EQ(v->members.size(), 1u);
    EXPECT_EQ(v->members[0].name, "k\xc3\xa9");
    // The valid pair C3 A9 stays as it is, while the lone FF after it becomes the three bytes of
    // U+FFFD.
    EXPECT_EQ(v->members[0].value.text, "\xc3\xa9\xef\xbf\xbd\n");
    Result<Value> empty = parseFirst(" \n\t", way);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().text, "EOF");
  }
}

TEST(JsonParse, LargeDocumentsAreReadWhereTheyAre) {
  // One string past the limit for reading in a copy, with escapes and a number after it.
  std::string big(kInPlaceLimit, 'a');
  // Four bytes replace four, so the string keeps kInPlaceLimit bytes and the brackets and number
  // around it push the document over the limit.
  big.replace(10, 4, "\\\"\\n");
  const std::string document = "[\"" + big + "\",1e400]";
  Result<Value> chosen = parse(document);
  // Naming the way forces the copy that a document of this size would not get by itself.
  Result<Value> inPlace = parse(document, Way::InPlace);
  ASSERT_TRUE(chosen) << chosen.error().text;
  ASSERT_TRUE(inPlace) << inPlace.error().text;
  EXPECT_EQ(write(*chosen), write(*inPlace));
  // The two escapes at offsets 10 to 13 decode to two characters at 10 and 11, so six characters
  // from offset 8 are two a's, the quote, the newline and two a's.
  EXPECT_EQ(chosen->items[0].text.substr(8, 6), "aa\"\naa");
  EXPECT_EQ(chosen->items[1].text, "1e400");
}

TEST(JsonParse, WipingAsItReadsGivesWhatReadingGives) {
  // Documents of several wiping steps (1 MiB), each with what the reader must still see
  // behind it: numbers longer than the part kept behind, number texts the reader changes
  // (exponents, so the copy is read), and errors late in the document.
  std::string members, numbers;
  for (int i = 0; i < 7000; ++i) {
    // Neighbouring members hold different letters, so text taken from the wrong member would
    // change the written result.
    members += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":\"" + std::string(150, 'a' + i % 26) +
               "\\n\\u00e9\"";
    numbers += (i ? "," : "") + std::to_string(i * 7919);
  }
  for (int i = 0; i < 150000; ++i) numbers += "," + std::to_string(i);
  const std::string longNumber(100 * 1024, '9');
  // At 1126400 characters, this string alone is longer than one step of 1048576 bytes.
  const std::string longString = "\"" + std::string(1100 * 1024, 'x') + "\"";
  struct Case {
    const char* what;
    std::string document;
  };
  const Case cases[] = {
      {"many members", "{" + members + "}\n"},
      {"many numbers", "[" + numbers + "]"},
      {"a long number after a long string", "[" + longString + "," + longNumber + ",1]"},
      {"exponents: the copy is read", "[" + numbers + ",1e400," + longString + ",2E-9]"},
      {"trailing text", "{" + members + "} {x"},
      {"an error at the end", "[" + longString + "," + numbers + ",tru"},
      {"an error in the middle", "{" + members + ",\"x\":nul,\"y\":" + longString + "}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<Value> expected = parseFirst(c.document);
    // The wiping reader empties its argument, so it gets a copy and the case keeps its document.
    std::string given = c.document;
    Result<Value> got = parseFirstWiping(given);
    ASSERT_EQ(got.has_value(), expected.has_value());
    if (expected) {
      EXPECT_EQ(write(*got), write(*expected));
    } else {
      EXPECT_EQ(got.error().text, expected.error().text);
    }
    EXPECT_TRUE(given.empty());
    // Clearing a string usually keeps its buffer, so an empty string isn't enough: a small
    // capacity shows that the large buffer was given up, also after an error.
    EXPECT_LT(given.capacity(), 64u);
  }
}

TEST(JsonParse, RefusesExcessiveNesting) {
  // This is twice kMaxDepth and never closed, so the depth must be checked while descending;
  // otherwise the error would be about the end of input.
  Result<Value> v = parse(std::string(20000, '['));
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().text, "exceeded max depth");
}

TEST(JsonWrite, CompactWithSortedMembers) {
  Result<Value> v =
      parse(R"({ "secret_id": "s\"1", "role_id" : "r\n", "n": [1.50, null, false] })");
  ASSERT_TRUE(v) << v.error().text;
  EXPECT_EQ(write(*v), R"({"n":[1.50,null,false],"role_id":"r\n","secret_id":"s\"1"})");
}

TEST(JsonFindMember, LastMatchIgnoringCaseWins) {
  Result<Value> v = parse(R"({"Data":1,"data":2,"other":3})");
  ASSERT_TRUE(v);
  ASSERT_NE(findMember(*v, "data"), nullptr);
  // An exact name gets no preference: "Data" matches first, then "data" replaces it, so looking up
  // "Data" would give 2 as well.
  EXPECT_EQ(findMember(*v, "data")->text, "2");
  EXPECT_EQ(findMember(*v, "DATA")->text, "2");
  EXPECT_EQ(findMember(*v, "missing"), nullptr);
}

}  // namespace
}  // namespace envhatch::json
