#pragma once

// Helpers of the Windows platform files (only they include this header).

#include <windows.h>

#include <string>
#include <string_view>
#include <utility>

#include "platform/wide_text.h"

namespace envhatch::platform::windows {

inline std::wstring wide(std::string_view text) {
  std::u16string units = utf16FromUtf8(text);
  return std::wstring(units.begin(), units.end());
}

inline std::string narrow(std::wstring_view text) {
  return utf8FromUtf16(std::u16string(text.begin(), text.end()));
}

// The system's description of a Windows error code, starting lower-case and without the
// closing full stop ("the system cannot find the file specified").
std::string errorText(DWORD code);

// Owns a kernel handle.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE handle) : handle_(handle) {}
  Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    reset(std::exchange(other.handle_, nullptr));
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }

  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  void reset(HANDLE handle = nullptr) {
    if (valid()) ::CloseHandle(handle_);
    handle_ = handle;
  }

 private:
  HANDLE handle_ = nullptr;
};

}  // namespace envhatch::platform::windows
