#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <string>
#include <vector>

#include "main.h"
#include "platform/process.h"
#include "platform/process_rules.h"
#include "platform/wide_text.h"

// The Windows entry: the command line comes as UTF-16 words and is handed on as UTF-8.
int wmain(int argc, wchar_t** argv) {
  using namespace envhatch;
  // Byte for byte as on other systems: no carriage return is put before a line feed.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);

  // A console program opened by a double click gets a console window that closes as soon as
  // it ends; the notice stays readable for a moment.
  if (platform::startedFromDesktopShell(platform::parentProcessName())) {
    std::fwrite(platform::kDesktopStartNotice.data(), 1, platform::kDesktopStartNotice.size(),
                stderr);
    std::fflush(stderr);
    ::Sleep(5000);
    return 1;
  }

  std::vector<std::string> words;
  for (int i = 0; i < argc; ++i) {
    std::wstring_view word(argv[i]);
    words.push_back(platform::utf8FromUtf16(std::u16string(word.begin(), word.end())));
  }
  std::vector<char*> pointers;
  for (std::string& word : words) pointers.push_back(word.data());
  pointers.push_back(nullptr);
  return runMain(argc, pointers.data());
}
