/*
 * Quotes, escapes, compares, trims, cuts and parses text held as UTF-8 bytes. The functions that
 * look at characters step through the text with one decoder, which reports a bad byte as -1 with a
 * width of 1, so that a loop moves on past it and each caller decides what becomes of it.
 * Character categories and case mappings come from utf8proc, while ASCII is mostly handled
 * directly. No state is kept between calls; the only data that outlives one is constant.
 */
#include "support/text.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

namespace envhatch::text {

namespace {

// Decodes one character at `i`; an invalid sequence gives -1 and a width of 1.
utf8proc_int32_t decode(std::string_view s, size_t i, size_t& width) {
  // ASCII needs no library call. The caller must pass an `i` below the size, since the byte is
  // read unchecked.
  if (auto byte = static_cast<unsigned char>(s[i]); byte < 0x80) {
    width = 1;
    return byte;
  }
  utf8proc_int32_t rune = -1;
  utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                        static_cast<utf8proc_ssize_t>(s.size() - i), &rune);
  // The width of 1 makes a broken sequence count byte by byte: a three-byte character cut to two
  // bytes gives two errors.
  if (n <= 0) {
    width = 1;
    return -1;
  }
  width = static_cast<size_t>(n);
  return rune;
}

void appendUtf8(std::string& out, utf8proc_int32_t rune) {
  // Four bytes hold the longest UTF-8 form of a code point.
  utf8proc_uint8_t buffer[4];
  utf8proc_ssize_t n = utf8proc_encode_char(rune, buffer);
  out.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(n));
}

bool isPrintableRune(utf8proc_int32_t rune) {
  // Among the separators only the ASCII space counts as printable; a no-break space, of category
  // ZS, falls through to false and is escaped by quote().
  if (rune == ' ') return true;
  switch (utf8proc_category(rune)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO: return true;
    default: return false;
  }
}

bool isSpaceRune(utf8proc_int32_t rune) {
  switch (rune) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    // U+0085 has a control category, not a separator one, so the category test below would miss
    // it.
    case 0x85:
    case 0xA0: return true;
    default: break;
  }
  // The switch has named all white space below 0x100, so the category lookup is left to higher
  // characters.
  if (rune < 0x100) return false;
  utf8proc_category_t category = utf8proc_category(rune);
  return category == UTF8PROC_CATEGORY_ZS || category == UTF8PROC_CATEGORY_ZL ||
         category == UTF8PROC_CATEGORY_ZP;
}

void appendHex(std::string& out, unsigned long value, int digits) {
  static const char kHex[] = "0123456789abcdef";
  // The highest digit comes first: value 0x1b with two digits is shifted by 4, then 0, giving
  // "1b". Bits above the asked digits are dropped.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out.push_back(kHex[(value >> shift) & 0xF]);
  }
}

// Appends one character escaped for a quoted literal whose own quote is `quote`.
void appendEscaped(std::string& out, utf8proc_int32_t rune, std::string_view raw, char quote) {
  if (rune < 0) {
    out.append("\\x");
    appendHex(out, static_cast<unsigned char>(raw[0]), 2);
    return;
  }
  // This comes before the printable test, which would let both characters through bare. Only the
  // literal's own quote is escaped, so a single quote stays plain inside double quotes.
  if (rune == quote || rune == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(rune));
    return;
  }
  if (isPrintableRune(rune)) {
    out.append(raw);
    return;
  }
  switch (rune) {
    case '\a': out.append("\\a"); return;
    case '\b': out.append("\\b"); return;
    case '\f': out.append("\\f"); return;
    case '\n': out.append("\\n"); return;
    case '\r': out.append("\\r"); return;
    case '\t': out.append("\\t"); return;
    case '\v': out.append("\\v"); return;
    default: break;
  }
  if (rune < ' ' || rune == 0x7F) {
    out.append("\\x");
    appendHex(out, static_cast<unsigned long>(rune), 2);
  } else if (rune < 0x10000) {
    out.append("\\u");
    appendHex(out, static_cast<unsigned long>(rune), 4);
  } else {
    out.append("\\U");
    appendHex(out, static_cast<unsigned long>(rune), 8);
  }
}

}  // namespace

std::string quote(std::string_view value) {
  std::string out = "\"";
  for (size_t i = 0, width = 0; i < value.size(); i += width) {
    utf8proc_int32_t rune = decode(value, i, width);
    appendEscaped(out, rune, value.substr(i, width), '"');
  }
  out.push_back('"');
  return out;
}

std::string quoteRune(char32_t rune) {
  std::string raw;
  auto r = static_cast<utf8proc_int32_t>(rune);
  // A surrogate such as 0xD800, or a value above 0x10FFFF, has no valid UTF-8 form and is shown as
  // U+FFFD.
  if (!utf8proc_codepoint_valid(r)) r = 0xFFFD;
  appendUtf8(raw, r);
  std::string out = "'";
  appendEscaped(out, r, raw, '\'');
  out.push_back('\'');
  return out;
}

std::string quoteBackquoted(std::string_view value) {
  for (size_t i = 0, width = 0; i < value.size(); i += width) {
    utf8proc_int32_t rune = decode(value, i, width);
    bool control = rune >= 0 && rune != '\t' && (rune < ' ' || rune == 0x7F);
    // Back quotes have no escapes, so a single character that cannot stand there as it is sends
    // the whole value to quote(). Tab is let through.
    if (rune < 0 || rune == '`' || rune == 0xFEFF || control) return quote(value);
  }
  return "`" + std::string(value) + "`";
}

std::string toUpper(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0, width = 0; i < value.size(); i += width) {
    utf8proc_int32_t rune = decode(value, i, width);
    if (rune < 0) {
      // A bad byte is copied, so text that is not UTF-8 keeps it.
      out.append(value.substr(i, width));
    } else if (rune < 0x80) {
      out += static_cast<char>(rune >= 'a' && rune <= 'z' ? rune - 'a' + 'A' : rune);
    } else {
      // ß has no single upper-case character in the Unicode data; utf8proc maps it to the
      // capital sharp s all the same.
      appendUtf8(out, rune == 0xDF ? rune : utf8proc_toupper(rune));
    }
  }
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  size_t i = 0;
  // ASCII bytes are compared as they stand; from the first other byte on, characters are.
  for (const size_t both = std::min(a.size(), b.size()); i < both; ++i) {
    auto x = static_cast<unsigned char>(a[i]);
    auto y = static_cast<unsigned char>(b[i]);
    // The OR has its high bit set when either byte is beyond ASCII; the loop below then takes over
    // at this position in both texts.
    if ((x | y) >= 0x80) break;
    // Upper and lower case ASCII letters differ in bit 0x20 alone, as 'A' 0x41 and 'a' 0x61 do.
    // The range test is needed because '@' 0x40 and '`' 0x60 differ in that bit too.
    if (x != y && ((x | 0x20) != (y | 0x20) || (x | 0x20) < 'a' || (x | 0x20) > 'z')) {
      return false;
    }
  }
  // The positions are equal here but may drift apart later: a long s takes two bytes where the
  // matching s takes one.
  size_t j = i;
  while (i < a.size() && j < b.size()) {
    size_t widthA = 0, widthB = 0;
    utf8proc_int32_t x = decode(a, i, widthA);
    utf8proc_int32_t y = decode(b, j, widthB);
    if (x < 0 || y < 0) {
      // Comparing the raw bytes also rejects a bad byte against a valid character, whose bytes
      // cannot be the same.
      if (a.substr(i, widthA) != b.substr(j, widthB)) return false;
    } else if (x < 0x80 && y < 0x80) {
      if ((x | 0x20) != (y | 0x20) || (x | 0x20) < 'a' || (x | 0x20) > 'z') {
        if (x != y) return false;
      }
    } else if (x != y) {
      // The dotted capital I and the dotless small i map to I and i but fold to neither.
      if (x == 0x130 || x == 0x131 || y == 0x130 || y == 0x131) return false;
      // Either mapping may join two characters. The long s meets s only through upper case, and
      // the Kelvin sign meets k only through lower case.
      if (utf8proc_toupper(x) != utf8proc_toupper(y) &&
          utf8proc_tolower(x) != utf8proc_tolower(y)) {
        return false;
      }
    }
    i += widthA;
    j += widthB;
  }
  // A text with characters left over is longer than the other, as "paths" is against "path".
  return i == a.size() && j == b.size();
}

std::string toLowerAscii(std::string_view value) {
  std::string out(value);
  for (char& c : out) {
    // Bytes beyond ASCII fall outside the range whether char is signed or not, so UTF-8 sequences
    // stay whole.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The result is a view into the caller's text and lives no longer than that text does.
std::string_view trimSpace(std::string_view value) {
  size_t begin = 0;
  while (begin < value.size()) {
    size_t width = 0;
    utf8proc_int32_t rune = decode(value, begin, width);
    if (rune < 0 || !isSpaceRune(rune)) break;
    begin += width;
  }
  size_t end = value.size();
  while (end > begin) {
    // Step back to the start of the last character.
    size_t start = end - 1;
    // Continuation bytes have the form 10xxxxxx. The walk stops after four bytes, the longest
    // character, and does not enter what was trimmed at the front.
    while (start > begin && (static_cast<unsigned char>(value[start]) & 0xC0) == 0x80 &&
           end - start < 4) {
      --start;
    }
    size_t width = 0;
    utf8proc_int32_t rune = decode(value, start, width);
    // The decoded character must reach exactly to `end`. In a space followed by a stray 0x80 the
    // walk lands on the space, whose width of 1 leaves the stray byte uncovered, so trimming
    // stops.
    if (rune < 0 || start + width != end || !isSpaceRune(rune)) break;
    end = start;
  }
  return value.substr(begin, end - begin);
}

namespace {

// The end of the run of ASCII bytes that starts at `i`, looked at eight bytes at a time.
size_t asciiEnd(std::string_view s, size_t i) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080;
  for (std::uint64_t word = 0; i + 8 <= s.size(); i += 8) {
    // memcpy reads the word at any alignment. The mask tests the top bit of all eight bytes at
    // once, whatever the byte order; the byte loop below then finds the exact place and handles a
    // tail shorter than eight.
    std::memcpy(&word, s.data() + i, 8);
    if ((word & kHighBits) != 0) break;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

}  // namespace

std::string toValidUtf8(std::string_view value) {
  // Valid stretches are copied whole; text without an invalid sequence is copied at once.
  std::string out;
  size_t copied = 0;  // value[0, copied) is in `out`
  size_t i = asciiEnd(value, 0);
  while (i < value.size()) {
    size_t width = 0;
    if (decode(value, i, width) < 0) {
      out.append(value.substr(copied, i - copied)).append("\xEF\xBF\xBD");
      // Only the bad byte is skipped; the bytes after it are decoded afresh and may each give a
      // replacement of their own.
      copied = i + width;
    }
    i = asciiEnd(value, i + width);
  }
  // A replacement moves `copied` to at least 1, so zero means that nothing was replaced.
  if (copied == 0) return std::string(value);
  out.append(value.substr(copied));
  return out;
}

std::string escapeControls(std::string_view value) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(value.size());
  size_t copied = 0;
  // Copies the untouched stretch before `at`, then writes the escape and marks the source bytes as
  // done. Calls must come in ascending order of `at`, as the loop below makes them.
  auto escape = [&](size_t at, size_t width, std::string_view prefix, unsigned char code) {
    out.append(value.substr(copied, at - copied));
    out += prefix;
    out += kHex[code >> 4];
    out += kHex[code & 0xF];
    copied = at + width;
  };
  for (size_t i = 0, width = 0; i < value.size(); i += width) {
    auto byte = static_cast<unsigned char>(value[i]);
    if (byte < 0x80) {
      width = 1;
      if ((byte < 0x20 && byte != '\n' && byte != '\t') || byte == 0x7F) escape(i, 1, "\\x", byte);
      continue;
    }
    utf8proc_int32_t rune = decode(value, i, width);
    if (rune >= 0x80 && rune <= 0x9F) {
      escape(i, width, "\\u00", static_cast<unsigned char>(rune));
    } else if (rune < 0 && byte <= 0x9F) {
      // A lone byte of the C1 range is a control to a terminal that reads 8-bit controls
      // (0x9b opens a CSI sequence as ESC [ does); other bad bytes steer nothing.
      escape(i, 1, "\\x", byte);
    }
  }
  if (copied == 0) return std::string(value);
  out.append(value.substr(copied));
  return out;
}

std::string truncateForDisplay(std::string_view value, size_t limit) {
  if (value.size() <= limit) return std::string(value);
  // value[cut] is the first byte left out, and it exists because the text is longer than `limit`.
  // For "a€" (four bytes) and a limit of 2, it is a continuation byte, so the cut moves to 1 and
  // the note counts 3 bytes.
  size_t cut = limit;
  // Back off over continuation bytes so that no character is split.
  while (cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80) --cut;
  return std::string(value.substr(0, cut)) + "\n... (" + std::to_string(value.size() - cut) +
         " more bytes not shown)";
}

bool isPrintable(std::string_view value) {
  for (size_t i = 0, width = 0; i < value.size(); i += width) {
    utf8proc_int32_t rune = decode(value, i, width);
    if (rune < 0 || !isPrintableRune(rune)) return false;
  }
  return true;
}

std::vector<std::string> split(std::string_view value, char separator) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (true) {
    size_t at = value.find(separator, start);
    if (at == std::string_view::npos) {
      // The rest after the last separator is a piece even when empty, so n separators give n + 1
      // pieces.
      pieces.emplace_back(value.substr(start));
      return pieces;
    }
    pieces.emplace_back(value.substr(start, at - start));
    start = at + 1;
  }
}

std::string join(const std::vector<std::string>& pieces, std::string_view separator) {
  std::string out;
  // No pieces and one empty piece both give an empty text, so split() cannot tell them apart
  // afterwards.
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out.append(separator);
    out.append(pieces[i]);
  }
  return out;
}

bool startsWith(std::string_view value, std::string_view prefix) {
  return value.starts_with(prefix);
}

bool contains(std::string_view value, std::string_view part) {
  return value.find(part) != std::string_view::npos;
}

std::optional<bool> parseBoolWord(std::string_view word) {
  for (std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (word == yes) return true;
  }
  for (std::string_view no : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (word == no) return false;
  }
  return std::nullopt;
}

std::string replaceAll(std::string_view value, std::string_view from, std::string_view to) {
  std::string out;
  size_t start = 0;
  while (true) {
    size_t at = value.find(from, start);
    if (at == std::string_view::npos) break;
    out.append(value.substr(start, at - start));
    out.append(to);
    // The search goes on behind the match in the source, so a `to` that contains `from` is not
    // replaced again. An empty `from` would never move `start` forward.
    start = at + from.size();
  }
  out.append(value.substr(start));
  return out;
}

std::optional<std::int64_t> parseInt64(std::string_view value) {
  bool negative = false;
  if (!value.empty() && (value[0] == '+' || value[0] == '-')) {
    negative = value[0] == '-';
    value.remove_prefix(1);
  }
  if (value.empty()) return std::nullopt;
  // The magnitude is unsigned because the lowest value, -2^63, has one that a signed 64-bit
  // integer cannot hold.
  std::uint64_t magnitude = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Checked before multiplying: at most 922337203685477580 passes, and ten times that plus 9
    // still fits 64 unsigned bits. The test after the addition then applies the exact bound of
    // 2^63.
    if (magnitude > (std::uint64_t{1} << 63) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
    if (magnitude > (std::uint64_t{1} << 63)) return std::nullopt;
  }
  if (!negative &&
      magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  // The subtraction wraps modulo 2^64, so a magnitude of 2^63 converts to the lowest value without
  // a signed overflow.
  return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

}  // namespace envhatch::text
