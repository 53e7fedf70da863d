// A child for the tests of starting programs on Windows: writes its command line as the
// system gave it, then each entry of its environment, one per line in UTF-8, and ends with
// the status its first argument names (a decimal number up to 4294967295; 0 without one).
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/wide_text.h"

namespace {

void writeLine(std::wstring_view text) {
  std::string line = envhatch::platform::utf8FromUtf16(std::u16string(text.begin(), text.end()));
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  _setmode(_fileno(stdout), _O_BINARY);
  writeLine(::GetCommandLineW());
  wchar_t* block = ::GetEnvironmentStringsW();
  for (const wchar_t* entry = block; entry != nullptr && *entry != L'\0';) {
    std::wstring_view text(entry);
    writeLine(text);
    entry += text.size() + 1;
  }
  std::fflush(stdout);
  // ExitProcess takes the whole 32-bit code, which a return from wmain may not pass on.
  ::ExitProcess(argc > 1 ? static_cast<UINT>(std::wcstoul(argv[1], nullptr, 10)) : 0);
}
