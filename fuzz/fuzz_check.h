#pragma once

// What the fuzz targets share: a check that stops the run with a message the fuzzer keeps
// beside the input, and the input as text.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace envhatch::fuzz {

// Aborts when `holds` is false, so that libFuzzer saves the input as a crash.
inline void check(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

inline std::string_view asText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// True when `text` holds something that can control a terminal: a C0 control but line feed
// and tab, DEL, a C1 control written as UTF-8 (U+0080 to U+009F), or a byte of the C1 range
// (0x80 to 0x9F) that is not a continuation byte of a valid UTF-8 sequence. Decoded here on
// its own, so that the check does not share the faults of the code it checks.
inline bool steersTerminal(std::string_view text) {
  auto at = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  size_t i = 0;
  while (i < text.size()) {
    unsigned char lead = at(i);
    if (lead < 0x80) {
      if ((lead < 0x20 && lead != '\n' && lead != '\t') || lead == 0x7F) return true;
      ++i;
      continue;
    }
    size_t length = lead >= 0xC2 && lead <= 0xDF   ? 2
                    : lead >= 0xE0 && lead <= 0xEF ? 3
                    : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                   : 0;
    uint32_t point = length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
    bool valid = length != 0 && i + length <= text.size();
    for (size_t k = 1; valid && k < length; ++k) {
      valid = (at(i + k) & 0xC0) == 0x80;
      point = point << 6 | (at(i + k) & 0x3F);
    }
    // Overlong forms, surrogates and points past U+10FFFF are not valid UTF-8.
    valid = valid && !(length == 3 && point < 0x800) && !(length == 4 && point < 0x10000) &&
            !(point >= 0xD800 && point <= 0xDFFF) && point <= 0x10FFFF;
    if (!valid) {
      if (lead <= 0x9F) return true;
      ++i;
      continue;
    }
    if (point >= 0x80 && point <= 0x9F) return true;
    i += length;
  }
  return false;
}

}  // namespace envhatch::fuzz
