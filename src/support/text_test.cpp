/*
 * Checks the text functions against tables of inputs and expected results, most of them written as
 * raw bytes so that invalid UTF-8 can be given too. String literals are split after some hex
 * escapes because an escape takes in all hex digits that follow it: "\xff" directly before "a"
 * would be read as one escape. Inputs that may be unprintable are shown through quote() or the
 * test library's printer in several of the failure messages.
 */
#include "support/text.h"

#include <gtest/gtest.h>

namespace envhatch::text {
namespace {

TEST(TextQuote, EscapesLikeGoQuoting) {
  struct Case {
    std::string value, quoted;
  };
  // The cases cover the short escapes, two-digit escapes for controls, a printable é kept as it
  // is, a no-break space written as a character and a lone 0xff written as a byte.
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\t\r\a\b\f\v", "\"\\n\\t\\r\\a\\b\\f\\v\""},
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {"\xc3\xa9", "\"\xc3\xa9\""},
      {"\xc2\xa0", "\"\\u00a0\""},
      {"\xff", "\"\\xff\""},
      {"", "\"\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quote(c.value), c.quoted) << c.value;
  }
  EXPECT_EQ(quoteRune('v'), "'v'");
  // The single quote is escaped here because it is this literal's own quote.
  EXPECT_EQ(quoteRune('\''), "'\\''");
  EXPECT_EQ(quoteRune('\n'), "'\\n'");
  EXPECT_EQ(quoteBackquoted("nosuch"), "`nosuch`");
  // The back quote forces double quotes, inside which it needs no escape.
  EXPECT_EQ(quoteBackquoted("a`b"), "\"a`b\"");
  EXPECT_EQ(quoteBackquoted("a\nb"), "\"a\\nb\"");
}

TEST(TextToUpper, UsesSimpleMapping) {
  EXPECT_EQ(toUpper("db_user-1.x y"), "DB_USER-1.X Y");
  EXPECT_EQ(toUpper("caf\xc3\xa9"), "CAF\xc3\x89");  // é -> É
  EXPECT_EQ(toUpper("stra\xc3\x9f"
                    "e"),
            "STRA\xc3\x9f"
            "E");  // ß stays
  // The bad byte passes unchanged and the letter after it is still mapped.
  EXPECT_EQ(toUpper("\xff"
                    "a"),
            "\xff"
            "A");
  EXPECT_EQ(toUpper(""), "");
}

TEST(TextEqualFold, IgnoresLetterCaseOnly) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  // The pairs include characters of different byte lengths, which a comparison by size or by byte
  // would reject, and a prefix in both orders, so that a remainder on either side is noticed.
  const Case cases[] = {
      {"secrets", "SeCrEtS", true},
      {"\xc5\xbf"
       "ecrets",
       "secrets", true},  // long s
      {"client_to\xe2\x84\xaa"
       "en",
       "CLIENT_TOKEN", true},  // Kelvin sign
      {"\xc3\xa9t\xc3\xa9", "\xc3\x89T\xc3\x89", true},
      {"path", "paths", false},
      {"paths", "path", false},
      {"\xc4\xb1"
       "d",
       "ID", false},  // dotless i folds to no other letter
      {"\xc4\xb0"
       "D",
       "id", false},                       // nor does the dotted capital I
      {"\xc3\x9f", "\xe1\xba\x9e", true},  // sharp s and its capital
      {"a\xff", "A\xff", true},
      {"a\xff", "a\xfe", false},
      {"", "", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(equalFold(c.a, c.b), c.equal) << quote(c.a) << " " << quote(c.b);
  }
}

TEST(TextToValidUtf8, ReplacesEachByteOfAnInvalidSequenceWhereverItStands) {
  // The UTF-8 bytes of U+FFFD, expected once for each bad byte.
  const std::string fffd = "\xEF\xBF\xBD";
  const std::string ascii = "0123456789abcdef";  // two words of eight bytes
  struct Case {
    std::string in;
    std::string out;
  };
  // An empty `out` stands for "same as the input". The ASCII stretches put the bad bytes before,
  // inside and after the eight-byte words that the scan reads.
  const Case cases[] = {
      {"", ""},
      {ascii, ascii},
      {ascii + "\xC3\xA9" + ascii + "\xE2\x82\xAC\xF0\x9F\x98\x80", ""},
      {"\xF4\x8F\xBF\xBF", ""},                            // the last code point
      {ascii + "\xFF", ascii + fffd},                          // after whole words
      {"abc\xFF" + ascii, "abc" + fffd + ascii},               // inside the first word
      {"\xC3" + ascii, fffd + ascii},                          // a lead byte alone
      {ascii + "\xE2\x82", ascii + fffd + fffd},              // cut off at the end
      {"\xED\xA0\x80" + ascii, fffd + fffd + fffd + ascii},  // a surrogate
      {"\xC0\xAF", fffd + fffd},                              // an overlong form
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},      // beyond U+10FFFF
      {"\xC3\xA9\x80" + ascii + "\xC3\xA9", "\xC3\xA9" + fffd + ascii + "\xC3\xA9"},
  };
  for (const Case& c : cases) {
    // The input is printed by the test library since it may not be valid UTF-8.
    EXPECT_EQ(toValidUtf8(c.in), c.out.empty() ? c.in : c.out) << testing::PrintToString(c.in);
  }
}

TEST(TextEscapeControls, LeavesNothingThatSteersATerminal) {
  struct Case {
    const char* what;
    std::string value, shown;
  };
  // The length of 7 is given for the C0 case because the text holds a zero byte, at which a plain
  // literal would end.
  const Case cases[] = {
      {"plain text unchanged", "permission denied", "permission denied"},
      {"line feed and tab kept", "a\nb\tc", "a\nb\tc"},
      {"C0 controls", std::string("\x1b[2J\r\0\x07", 7), "\\x1b[2J\\x0d\\x00\\x07"},
      {"delete", "a\x7f", "a\\x7f"},
      {"C1 as UTF-8",
       "\xc2\x9b"
       "2J\xc2\x9d"
       "0;t\xc2\x9c",
       "\\u009b2J\\u009d0;t\\u009c"},
      {"C1 as raw bytes",
       "\x9b"
       "2J\x9d"
       "0;t\x9c",
       "\\x9b2J\\x9d0;t\\x9c"},
      {"C1 range inside valid characters kept", "\xe2\x80\x9c\xe2\x9b\x80\xc3\xa9",
       "\xe2\x80\x9c\xe2\x9b\x80\xc3\xa9"},
      {"cut sequence: its C1-range byte escaped", "\xe2\x80", "\xe2\\x80"},
      {"surrogate: its C1-range byte escaped", "\xed\xa0\x80", "\xed\xa0\\x80"},
      {"other invalid bytes unchanged", "\xff\xa0\xc3(", "\xff\xa0\xc3("},
      {"first and last C1 code points", "\xc2\x80\xc2\x9f\xc2\xa0", "\\u0080\\u009f\xc2\xa0"},
      {"overlong C1 escaped byte by byte", "\xc1\x9b", "\xc1\\x9b"},
  };
  for (const Case& c : cases) {
    // Adds the case's description to a failure message, as the raw bytes alone would be hard to
    // recognise.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(text::escapeControls(c.value), c.shown);
  }
}

TEST(TextTrimSpace, RemovesUnicodeWhiteSpace) {
  EXPECT_EQ(trimSpace(" \t app/a \n"), "app/a");
  EXPECT_EQ(trimSpace("\xc2\xa0"
                      "a b\xe2\x80\x83"),
            "a b");  // no-break space, em space
  // With nothing but white space the front scan takes it all, and the backward scan has nothing
  // left to read.
  EXPECT_EQ(trimSpace(" \r\n "), "");
  // The last byte of é is a continuation byte, so the backward step must find the whole character
  // and leave it.
  EXPECT_EQ(trimSpace("\xc3\xa9"), "\xc3\xa9");
}

TEST(TextIsPrintable, AcceptsGraphicCharactersAndSpace) {
  EXPECT_TRUE(isPrintable("hvs.ABC-_/+= x\xc3\xa9\xe2\x82\xac"));
  EXPECT_TRUE(isPrintable(""));
  // The zero byte is built with a count, since a literal "\0" would convert to an empty string,
  // which is printable.
  for (const std::string& bad :
       std::vector<std::string>{"a\n", "a\t", "\xc2\xa0", "a\x7f", "\xff", std::string(1, '\0')}) {
    EXPECT_FALSE(isPrintable(bad)) << quote(bad);
  }
}

TEST(TextSplit, KeepsEmptyPieces) {
  EXPECT_EQ(split("a,,b", ','), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(split(",", ','), (std::vector<std::string>{"", ""}));
  EXPECT_EQ(split("", ','), (std::vector<std::string>{""}));
  // The replacement contains the searched quote itself, so this also shows that replaced text is
  // not searched again.
  EXPECT_EQ(replaceAll("a'b''", "'", "'\\''"), "a'\\''b'\\'''\\''");
}

TEST(TextParseBoolWord, AcceptsOnlyTheUsualSpellings) {
  for (const char* yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    EXPECT_EQ(parseBoolWord(yes), true) << yes;
  }
  for (const char* no : {"0", "f", "F", "FALSE", "false", "False"}) {
    // An empty optional does not equal false, so an unrecognised word would fail here.
    EXPECT_EQ(parseBoolWord(no), false) << no;
  }
  // Mixed case, surrounding white space and other numbers must give no value at all, not false.
  for (const char* other : {"", "yes", "tRUE", "fAlse", "2", " true", "true\n"}) {
    EXPECT_EQ(parseBoolWord(other), std::nullopt) << quote(other);
  }
}

}  // namespace
}  // namespace envhatch::text
