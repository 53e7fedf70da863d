#include <windows.h>

#include "platform/environment.h"
#include "platform/windows_util.h"

namespace envhatch::platform {

Environment currentEnvironment() {
  // The wide block, not the CRT's copy: that one is in the ANSI code page and loses every
  // character outside it.
  std::vector<std::string> entries;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (block == nullptr) return Environment({}, NameCase::Insensitive);
  for (const wchar_t* entry = block; *entry != L'\0';) {
    std::wstring_view text(entry);
    entries.push_back(windows::narrow(text));
    entry += text.size() + 1;
  }
  ::FreeEnvironmentStringsW(block);
  return Environment(std::move(entries), NameCase::Insensitive);
}

}  // namespace envhatch::platform
