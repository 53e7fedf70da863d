#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace envhatch::text {

// Double-quoted with backslash escapes: \" \\ \n \t \r \a \b \f \v; other control
// characters and invalid UTF-8 as \x.. (a byte) / \u.... / \U........ (a character);
// printable Unicode is kept as it is.
std::string quote(std::string_view value);

// A single character in single quotes ('v'), escaped as quote() escapes ('\'' for a quote).
std::string quoteRune(char32_t rune);

// Back-quoted when it holds no back quote and no control character, else quote().
std::string quoteBackquoted(std::string_view value);

// Every character replaced by its simple upper-case mapping (utf8proc), except that
// characters whose mapping is not a single character stay (ß stays ß).
std::string toUpper(std::string_view value);

// True when the two texts differ at most in letter case, character by character, by the
// Unicode case mappings: "secrets", "SECRETS" and "ſecrets" (long s) are one name. Bytes
// that are not valid UTF-8 match only themselves.
bool equalFold(std::string_view a, std::string_view b);

// A decimal integer with an optional sign, within the range of a 64-bit signed integer; the
// whole text is read.
std::optional<std::int64_t> parseInt64(std::string_view value);

// ASCII character classes; bytes beyond ASCII belong to none.
constexpr bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool isAsciiAlnum(char c) { return isAsciiLetter(c) || isAsciiDigit(c); }
constexpr bool isAsciiHexDigit(char c) {
  return isAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// ASCII lower case.
std::string toLowerAscii(std::string_view value);

// Leading and trailing Unicode white space removed.
std::string_view trimSpace(std::string_view value);

// True when every character is a Unicode letter, mark, number, punctuation or symbol, or
// the ASCII space. Invalid UTF-8 is not printable.
bool isPrintable(std::string_view value);

// The text with every byte that is not part of a valid UTF-8 sequence replaced by U+FFFD.
std::string toValidUtf8(std::string_view value);

// The text with every control character but line feed and tab written as an escape, so that
// a text from outside cannot steer the terminal it is shown on: \x1b for the C0 controls and
// DEL, \u009b for the C1 controls written as UTF-8, and \x9b for a byte of the C1 range that
// is not part of a valid UTF-8 sequence. Other bytes, valid or not, pass unchanged: a text
// without such controls comes back byte for byte.
std::string escapeControls(std::string_view value);

// At most the first `limit` bytes of `value`, cut at a character boundary, followed by a note
// of how many bytes were left out when any were.
std::string truncateForDisplay(std::string_view value, size_t limit);

// Splits at every occurrence of `separator`; an empty text gives one empty piece.
std::vector<std::string> split(std::string_view value, char separator);

std::string join(const std::vector<std::string>& pieces, std::string_view separator);

bool startsWith(std::string_view value, std::string_view prefix);
bool contains(std::string_view value, std::string_view part);

// "1", "t", "T", "TRUE", "true", "True" are true and "0", "f", "F", "FALSE", "false", "False"
// false; any other word, other cases and surrounding spaces included, is none of them.
std::optional<bool> parseBoolWord(std::string_view word);

// Replaces every occurrence of `from` (not empty) by `to`.
std::string replaceAll(std::string_view value, std::string_view from, std::string_view to);

}  // namespace envhatch::text
