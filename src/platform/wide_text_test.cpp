/*
 * Checks both conversions on well-formed text and the replacement of malformed text.
 */
#include "platform/wide_text.h"

#include <gtest/gtest.h>

namespace envhatch::platform {
namespace {

TEST(WideText, RoundTripsEveryPlane) {
  struct Case {
    const char* what;
    std::string utf8;
    std::u16string utf16;
  };
  // The strings with a NUL are given their length, since a plain literal would end at it.
  const Case cases[] = {
      {"empty", "", u""},
      {"ASCII with NUL", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
      {"two bytes", "\xC3\xA4", u"\u00E4"},
      {"three bytes", "\xE2\x82\xAC", u"\u20AC"},
      {"surrogate pair", "\xF0\x9F\x94\x91", u"\U0001F511"},
      {"mixed", "C:\\Users\\J\xC3\xB6rg\\\xF0\x9F\x94\x91.exe",
       u"C:\\Users\\J\u00F6rg\\\U0001F511.exe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(utf16FromUtf8(c.utf8), c.utf16);
    EXPECT_EQ(utf8FromUtf16(c.utf16), c.utf8);
  }
}

TEST(WideText, MalformedInputBecomesReplacementCharacters) {
  struct Case {
    const char* what;
    std::string utf8;
    std::u16string utf16;
  };
  // One U+FFFD is expected for each bad byte, not for each sequence: after E2 fails, 82 is tried
  // alone and fails too.
  const Case cases[] = {
      {"stray continuation byte", "a\x80z", u"a\uFFFDz"},
      {"cut short", "\xE2\x82", u"\uFFFD\uFFFD"},
      {"overlong slash", "\xC0\xAF", u"\uFFFD\uFFFD"},
      {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Checked one way only, as U+FFFD does not tell which bytes it replaced.
    EXPECT_EQ(utf16FromUtf8(c.utf8), c.utf16);
  }
  // The expected literal is split because the b would otherwise be read as another digit of the
  // \xBD escape.
  EXPECT_EQ(utf8FromUtf16(std::u16string(u"a") + char16_t(0xD800) + u"b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(utf8FromUtf16(std::u16string(1, char16_t(0xDC00))), "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace envhatch::platform
