#include <windows.h>

#include <bcrypt.h>
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "platform/file_reading.h"
#include "platform/files.h"
#include "platform/process_rules.h"
#include "platform/windows_util.h"

namespace envhatch::platform {

namespace windows {

std::string errorText(DWORD code) {
  wchar_t* buffer = nullptr;
  DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
      reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (length != 0 && buffer != nullptr) text = narrow(std::wstring_view(buffer, length));
  if (buffer != nullptr) ::LocalFree(buffer);
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  if (text.empty()) return "Windows error " + std::to_string(code);
  if (text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

}  // namespace windows

std::string systemErrorText(int errorNumber) {
  const char* description = std::strerror(errorNumber);
  std::string text = description != nullptr ? description : "errno " + std::to_string(errorNumber);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

namespace {

using windows::errorText;
using windows::Handle;
using windows::wide;

bool isMissing(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

// The reason for a failed file operation. A missing file and a refusal read as they do on
// other systems, as the program's own text for a missing file does.
std::string fileErrorText(DWORD code) {
  if (isMissing(code)) return systemErrorText(ENOENT);
  if (code == ERROR_ACCESS_DENIED) return systemErrorText(EACCES);
  return errorText(code);
}

// Opens `path` for reading, sharing it with every other user of the file as POSIX does.
HANDLE openForReading(const std::string& path) {
  return ::CreateFileW(wide(path).c_str(), GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Reads the handle to its end; past `maxBytes` it stops with "PATH is larger than ...".
Result<std::string> readAll(HANDLE handle, const std::string& path, size_t maxBytes) {
  return readToEnd(path, maxBytes, [&](char* buffer, size_t wanted) -> ReadOutcome {
    DWORD got = 0;
    if (!::ReadFile(handle, buffer, static_cast<DWORD>(wanted), &got, nullptr)) {
      DWORD code = ::GetLastError();
      if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) return size_t{0};
      return fail("read " + path + ": " + fileErrorText(code));
    }
    return size_t{got};
  });
}

// Reads a pipe to its end, which must come within `wait`: a read is made only of what the
// pipe already holds, so that a writer that sends nothing cannot hold the read up. Without a
// call that waits for a pipe to fill, the wait looks at it every 10 ms.
Result<std::string> readPipe(HANDLE handle, const std::string& path, size_t maxBytes,
                             std::chrono::milliseconds wait) {
  DWORD available = 0;
  auto waitForPipe = [&](std::chrono::milliseconds left) -> Result<PipeWait> {
    if (!::PeekNamedPipe(handle, nullptr, 0, nullptr, &available, nullptr)) {
      DWORD code = ::GetLastError();
      if (code == ERROR_BROKEN_PIPE) return PipeWait::Ended;
      return fail("read " + path + ": " + fileErrorText(code));
    }
    if (available > 0) return PipeWait::Readable;
    if (left.count() <= 0) return PipeWait::Quiet;
    ::Sleep(10);
    return PipeWait::Again;
  };
  auto readHeld = [&](char* buffer, size_t wanted) -> ReadOutcome {
    DWORD got = 0;
    if (!::ReadFile(handle, buffer, static_cast<DWORD>(std::min<size_t>(available, wanted)), &got,
                    nullptr)) {
      DWORD code = ::GetLastError();
      if (code == ERROR_BROKEN_PIPE) return size_t{0};
      return fail("read " + path + ": " + fileErrorText(code));
    }
    if (got == 0) return std::nullopt;
    return size_t{got};
  };
  return readPipeWithin(path, maxBytes, wait, waitForPipe, readHeld);
}

// An entry of a directory, named with the separator the directory's own name uses.
std::string childPath(const std::string& directory, const std::string& name) {
  if (directory.ends_with('\\') || directory.ends_with('/')) return directory + name;
  bool slashes =
      directory.find('/') != std::string::npos && directory.find('\\') == std::string::npos;
  return directory + (slashes ? "/" : "\\") + name;
}

// The names in the directory at `path`, but "." and "..", in byte order.
Result<std::vector<std::string>> namesIn(const std::string& path) {
  WIN32_FIND_DATAW entry{};
  HANDLE search = ::FindFirstFileExW(wide(childPath(path, "*")).c_str(), FindExInfoBasic, &entry,
                                     FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) {
    return fail("open " + path + ": " + fileErrorText(::GetLastError()));
  }
  std::vector<std::string> names;
  do {
    std::string name = windows::narrow(entry.cFileName);
    if (name != "." && name != "..") names.push_back(std::move(name));
  } while (::FindNextFileW(search, &entry));
  DWORD code = ::GetLastError();
  ::FindClose(search);
  if (code != ERROR_NO_MORE_FILES) return fail("readdirent " + path + ": " + fileErrorText(code));
  std::sort(names.begin(), names.end());
  return names;
}

Result<std::string> randomHexBytes(size_t count) {
  std::vector<unsigned char> bytes(count);
  if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, bytes.data(), static_cast<ULONG>(bytes.size()),
                                        BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
    return fail("no random numbers from the system");
  }
  constexpr char kDigits[] = "0123456789abcdef";
  std::string suffix;
  for (unsigned char byte : bytes) {
    suffix += kDigits[byte >> 4];
    suffix += kDigits[byte & 0xf];
  }
  return suffix;
}

Result<std::string> randomSuffix() { return randomHexBytes(8); }

HANDLE osHandle(int descriptor) { return reinterpret_cast<HANDLE>(::_get_osfhandle(descriptor)); }

}  // namespace

Result<std::optional<std::string>> readFile(const std::string& path, size_t maxBytes,
                                            std::chrono::milliseconds pipeWait) {
  Handle file(openForReading(path));
  if (!file.valid()) {
    DWORD code = ::GetLastError();
    if (isMissing(code)) return std::nullopt;
    return fail("open " + path + ": " + fileErrorText(code));
  }
  Result<std::string> content;
  DWORD type = ::GetFileType(file.get());
  if (type == FILE_TYPE_DISK) {
    BY_HANDLE_FILE_INFORMATION information{};
    if (!::GetFileInformationByHandle(file.get(), &information)) {
      return fail("stat " + path + ": " + fileErrorText(::GetLastError()));
    }
    unsigned long long size = (static_cast<unsigned long long>(information.nFileSizeHigh) << 32) |
                              information.nFileSizeLow;
    if (size > maxBytes) return fail(path + " is larger than " + sizeText(maxBytes));
    content = readAll(file.get(), path, maxBytes);
  } else if (type == FILE_TYPE_PIPE) {
    content = readPipe(file.get(), path, maxBytes, pipeWait);
  } else {
    // A device such as NUL or a console.
    return fail(path + " is neither a regular file nor a pipe");
  }
  if (!content) return std::unexpected(content.error());
  return std::move(*content);
}

Result<std::optional<RegularFile>> readRegularFile(const std::string& path, size_t maxBytes) {
  Handle file(openForReading(path));
  if (!file.valid()) {
    DWORD code = ::GetLastError();
    if (isMissing(code)) return std::nullopt;
    // A directory cannot be opened as a file at all.
    DWORD attributes = ::GetFileAttributesW(wide(path).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return fail(path + " is not a regular file");
    }
    return fail("open " + path + ": " + fileErrorText(code));
  }
  // Type and size are taken from what was opened, so a name swapped after a separate check
  // cannot slip through.
  BY_HANDLE_FILE_INFORMATION information{};
  if (::GetFileType(file.get()) != FILE_TYPE_DISK ||
      !::GetFileInformationByHandle(file.get(), &information) ||
      (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return fail(path + " is not a regular file");
  }
  unsigned long long size =
      (static_cast<unsigned long long>(information.nFileSizeHigh) << 32) | information.nFileSizeLow;
  if (size > maxBytes) return fail(path + " is larger than " + sizeText(maxBytes));
  // Who may write or plant a file is told by access control lists on Windows; a user's own
  // directories keep other users out by default, and nothing is flagged here.
  RegularFile result;
  Result<std::string> content = readAll(file.get(), path, maxBytes);
  if (!content) return std::unexpected(content.error());
  result.content = std::move(*content);
  return result;
}

Result<std::vector<std::string>> listFilesUnder(const std::string& root) {
  std::vector<std::string> files;
  // What is left to visit, the next entry last; a directory's entries take its place in
  // reverse order, so that they come out depth first in byte order.
  std::vector<std::string> pending{root};
  bool atRoot = true;
  while (!pending.empty()) {
    std::string path = std::move(pending.back());
    pending.pop_back();
    WIN32_FILE_ATTRIBUTE_DATA attributes{};
    if (!::GetFileAttributesExW(wide(path).c_str(), GetFileExInfoStandard, &attributes)) {
      return fail("lstat " + path + ": " + fileErrorText(::GetLastError()));
    }
    const bool directory = (attributes.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    const bool link = (attributes.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    // A link is never followed, as on POSIX: a link to a file is listed, and a link to a
    // directory is passed over below the root and listed as the root.
    if (!directory || link) {
      if (!directory || atRoot) files.push_back(std::move(path));
      atRoot = false;
      continue;
    }
    atRoot = false;
    Result<std::vector<std::string>> names = namesIn(path);
    if (!names) return std::unexpected(names.error());
    for (auto name = names->rbegin(); name != names->rend(); ++name) {
      pending.push_back(childPath(path, *name));
    }
  }
  return files;
}

Result<std::string> currentDirectory() {
  DWORD length = ::GetCurrentDirectoryW(0, nullptr);
  for (int attempt = 0; attempt < 4 && length != 0; ++attempt) {
    std::wstring buffer(length, L'\0');
    DWORD written = ::GetCurrentDirectoryW(length, buffer.data());
    if (written == 0) break;
    if (written < length) {
      buffer.resize(written);
      return windows::narrow(buffer);
    }
    length = written;
  }
  return fail(fileErrorText(::GetLastError()));
}

// The path's own form is UTF-16 text, converted here rather than through the ANSI code page.
std::filesystem::path pathFromText(std::string_view text) {
  return std::filesystem::path(wide(text));
}

std::string pathText(const std::filesystem::path& path) { return windows::narrow(path.native()); }

// Windows has no signals to hold back.
struct FileReplacement::HeldSignals {};

void FileReplacement::ReleaseSignals::operator()(HeldSignals* held) const { delete held; }

// The new file is always a named one here.
Result<FileReplacement> FileReplacement::begin(const std::string& path, NewFile /*newFile*/) {
  DWORD attributes = ::GetFileAttributesW(wide(path).c_str());
  bool exists = attributes != INVALID_FILE_ATTRIBUTES;
  if (!exists && !isMissing(::GetLastError())) {
    return fail("stat " + path + ": " + fileErrorText(::GetLastError()));
  }
  if (exists) {
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      return fail(path + " is a symbolic link; not replacing it");
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return fail(path + " is a directory; not replacing it");
    }
    // A read-only file, or one this user may not write, is refused as writing it in place
    // would be.
    Handle probe(::CreateFileW(wide(path).c_str(), GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!probe.valid()) return fail("open " + path + ": " + fileErrorText(::GetLastError()));
    if (::GetFileType(probe.get()) != FILE_TYPE_DISK) {
      return fail(path + " is not a regular file; not replacing it");
    }
  }

  // CREATE_NEW makes a new file or fails; it never opens what another program put there.
  for (int attempt = 0;; ++attempt) {
    Result<std::string> suffix = randomSuffix();
    if (!suffix) return fail("create temporary file beside " + path, suffix.error());
    std::string temporaryPath = path + ".tmp-" + *suffix;
    HANDLE created = ::CreateFileW(wide(temporaryPath).c_str(), GENERIC_WRITE, 0, nullptr,
                                   CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (created == INVALID_HANDLE_VALUE) {
      DWORD code = ::GetLastError();
      if (code == ERROR_FILE_EXISTS && attempt < 16) continue;
      return fail("create temporary file beside " + path + ": " + fileErrorText(code));
    }
    int descriptor = ::_open_osfhandle(reinterpret_cast<intptr_t>(created), _O_BINARY);
    if (descriptor < 0) {
      ::CloseHandle(created);
      ::DeleteFileW(wide(temporaryPath).c_str());
      return fail("create temporary file beside " + path + ": " + systemErrorText(errno));
    }
    return FileReplacement(path, temporaryPath, descriptor, nullptr);
  }
}

namespace {

// Writes all of `bytes` to the file open as `descriptor`, named `path` in the errors.
Result<> writeAll(int descriptor, const std::string& path, std::string_view bytes) {
  if (descriptor < 0) return fail("write " + path + ": " + fileErrorText(ERROR_INVALID_HANDLE));
  while (!bytes.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1 << 20));
    DWORD written = 0;
    if (!::WriteFile(osHandle(descriptor), bytes.data(), chunk, &written, nullptr)) {
      return fail("write " + path + ": " + fileErrorText(::GetLastError()));
    }
    if (written == 0) return fail("write " + path + ": " + fileErrorText(ERROR_WRITE_FAULT));
    bytes.remove_prefix(written);
  }
  return {};
}

}  // namespace

void FileReplacement::discard() {
  if (descriptor_ >= 0) ::_close(std::exchange(descriptor_, -1));
  if (!temporaryPath_.empty()) {
    ::DeleteFileW(wide(std::exchange(temporaryPath_, std::string())).c_str());
  }
}

Result<> FileReplacement::write(std::string_view bytes) {
  return writeAll(descriptor_, path_, bytes);
}

Result<> FileReplacement::commit() {
  if (descriptor_ < 0) return fail("write " + path_ + ": " + fileErrorText(ERROR_INVALID_HANDLE));
  // On the disk before it takes the old name, so that a crash cannot leave an empty file.
  if (!::FlushFileBuffers(osHandle(descriptor_))) {
    DWORD code = ::GetLastError();
    discard();
    return fail("write " + path_ + ": " + fileErrorText(code));
  }
  ::_close(std::exchange(descriptor_, -1));
  // Replaces the old file in one step on the same volume; the new file has the access
  // control list that its directory hands down.
  bool replaced = ::MoveFileExW(wide(temporaryPath_).c_str(), wide(path_).c_str(),
                                MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
  if (!replaced) {
    DWORD code = ::GetLastError();
    discard();
    return fail("replace " + path_ + ": " + fileErrorText(code));
  }
  temporaryPath_.clear();
  return {};
}

Result<AppendingFile> AppendingFile::open(const std::string& path) {
  // With the right to append alone, every write goes to the end of the file as it is then,
  // also when another process has added to it meanwhile.
  HANDLE created = ::CreateFileW(wide(path).c_str(), FILE_APPEND_DATA,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (created == INVALID_HANDLE_VALUE) {
    return fail("open " + path + ": " + fileErrorText(::GetLastError()));
  }
  int descriptor = ::_open_osfhandle(reinterpret_cast<intptr_t>(created), _O_BINARY);
  if (descriptor < 0) {
    ::CloseHandle(created);
    return fail("open " + path + ": " + systemErrorText(errno));
  }
  return AppendingFile(path, descriptor);
}

Result<> AppendingFile::append(std::string_view bytes) {
  return writeAll(descriptor_, path_, bytes);
}

Result<> AppendingFile::close() {
  if (descriptor_ < 0) return fail("close " + path_ + ": " + fileErrorText(ERROR_INVALID_HANDLE));
  if (::_close(std::exchange(descriptor_, -1)) != 0) {
    return fail("close " + path_ + ": " + systemErrorText(errno));
  }
  return {};
}

void AppendingFile::release() {
  if (descriptor_ >= 0) ::_close(std::exchange(descriptor_, -1));
}

std::string parentDirectory(std::string_view directory) {
  return parentDirectoryText(directory, PathStyle::Windows);
}

std::string joinPath(std::string_view directory, std::string_view name) {
  return joinPathText(directory, name, PathStyle::Windows);
}

Result<std::string> randomHex(size_t bytes) { return randomHexBytes(bytes); }

}  // namespace envhatch::platform
