/*
 * Converts between UTF-16 and UTF-8 one rune at a time, putting U+FFFD in place of malformed
 * input, so neither direction fails. Each public function decodes a rune from its input and hands
 * it to the append helper for the other encoding.
 */
#include "platform/wide_text.h"

namespace envhatch::platform {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Expects a rune of at most 0x10FFFF. U+20AC takes the three-byte branch and becomes E2 82 AC.
void appendUtf8(std::string& out, char32_t rune) {
  if (rune < 0x80) {
    out += static_cast<char>(rune);
  } else if (rune < 0x800) {
    out += static_cast<char>(0xC0 | (rune >> 6));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  } else if (rune < 0x10000) {
    out += static_cast<char>(0xE0 | (rune >> 12));
    out += static_cast<char>(0x80 | ((rune >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (rune >> 18));
    out += static_cast<char>(0x80 | ((rune >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((rune >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  }
}

void appendUtf16(std::u16string& out, char32_t rune) {
  if (rune < 0x10000) {
    out += static_cast<char16_t>(rune);
    return;
  }
  // The 20 bits left are split in two halves of ten: U+1F511 leaves 0xF511, which gives D83D and
  // DD11.
  rune -= 0x10000;
  out += static_cast<char16_t>(0xD800 + (rune >> 10));
  out += static_cast<char16_t>(0xDC00 + (rune & 0x3FF));
}

bool isHighSurrogate(char32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(char32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The rune that starts at text[at] and its length in bytes; a byte that does not start a
// well-formed sequence (overlong forms and surrogates included) is one U+FFFD.
std::pair<char32_t, size_t> decodeUtf8(std::string_view text, size_t at) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(at);
  if (lead < 0x80) return {lead, 1};
  size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  // The length check comes before any following byte is read. Returning 1 makes the caller try
  // again at the next byte.
  if (length == 0 || lead > 0xF4 || at + length > text.size()) return {kReplacement, 1};
  // Keeps the payload bits of the lead byte: for length 3 the mask is 0x0F, so E2 gives 2.
  char32_t rune = lead & (0x7F >> length);
  for (size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return {kReplacement, 1};
    rune = (rune << 6) | (byte(at + i) & 0x3F);
  }
  // The smallest rune that needs each length, indexed by length. C0 AF decodes to 0x2F, below
  // 0x80, and is refused as overlong.
  static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (rune < kSmallest[length] || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) {
    return {kReplacement, 1};
  }
  return {rune, length};
}

}  // namespace

std::string utf8FromUtf16(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t unit = text[i];
    // The bound is tested before text[i + 1] is read, so a high surrogate at the end counts as
    // unpaired.
    if (isHighSurrogate(unit) && i + 1 < text.size() && isLowSurrogate(text[i + 1])) {
      appendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (text[i + 1] - 0xDC00));
      ++i;
    } else if (isHighSurrogate(unit) || isLowSurrogate(unit)) {
      appendUtf8(out, kReplacement);
    } else {
      appendUtf8(out, unit);
    }
  }
  return out;
}

std::u16string utf16FromUtf8(std::string_view text) {
  std::u16string out;
  // Enough for any input, as no sequence yields more units than it has bytes.
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    auto [rune, length] = decodeUtf8(text, at);
    appendUtf16(out, rune);
    at += length;
  }
  return out;
}

}  // namespace envhatch::platform
