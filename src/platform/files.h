#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace envhatch::platform {

// The operating system's description of an error number, starting lower-case
// ("no such file or directory").
std::string systemErrorText(int errorNumber);

// The whole content of the file at `path`; nullopt when the file, or a directory on its
// path, does not exist. Other failures read "open PATH: <reason>" or "read PATH: <reason>".
Result<std::optional<std::string>> readFile(const std::string& path);

// Every entry under `root` that is not a directory (files, and symbolic links, which are
// not followed), depth first in byte order of the names; `root` itself when it is not a
// directory. Fails with "lstat PATH: <reason>" or "open PATH: <reason>" at the first entry
// that cannot be examined or listed.
Result<std::vector<std::string>> listFilesUnder(const std::string& root);

// The absolute path of the current directory, or the operating system's reason.
Result<std::string> currentDirectory();

// A file opened for writing by this process. Closed by close(), or on destruction when the
// caller left early.
class OutputFile {
 public:
  // Opens `path` for reading and writing, created when missing and truncated when present.
  // A new file gets read and write for its owner only (0600); an existing file keeps its
  // mode. Fails with "open PATH: <reason>".
  static Result<OutputFile> create(const std::string& path);

  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  // Writes all of `bytes` before returning (one write unless the system takes less).
  // Fails with "write PATH: <reason>".
  Result<> write(std::string_view bytes);

  // Closes the file and reports a failure of the close itself: "close PATH: <reason>".
  Result<> close();

 private:
  OutputFile(std::string path, int descriptor) : path_(std::move(path)), descriptor_(descriptor) {}
  std::string path_;
  int descriptor_ = -1;
};

}  // namespace envhatch::platform
