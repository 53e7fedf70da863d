#pragma once

#include <string>
#include <string_view>

namespace envhatch::platform {

// Windows' wide text (UTF-16) and the UTF-8 used everywhere else in the program, converted at
// the edges. Portable so that the rules are tested on every platform.

// UTF-8 of `text`. An unpaired surrogate, which Windows allows in names and values, becomes
// U+FFFD.
std::string utf8FromUtf16(std::u16string_view text);

// UTF-16 of `text`. Bytes that are not UTF-8 become U+FFFD, each on its own.
std::u16string utf16FromUtf8(std::string_view text);

}  // namespace envhatch::platform
