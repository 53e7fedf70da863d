#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <algorithm>
#include <memory>
#include <utility>

#include "platform/files.h"

namespace envhatch::platform {

std::string systemErrorText(int errorNumber) {
  // strerrordesc_np is neither translated nor affected by the locale.
  const char* description = strerrordesc_np(errorNumber);
  std::string text = description != nullptr ? description : "errno " + std::to_string(errorNumber);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

Result<std::optional<std::string>> readFile(const std::string& path) {
  int descriptor;
  do {
    descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (descriptor < 0 && errno == EINTR);
  if (descriptor < 0) {
    if (errno == ENOENT) return std::nullopt;
    return fail("open " + path + ": " + systemErrorText(errno));
  }
  std::string contents;
  char buffer[65536];
  for (;;) {
    ssize_t got = ::read(descriptor, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      int error = errno;
      ::close(descriptor);
      return fail("read " + path + ": " + systemErrorText(error));
    }
    if (got == 0) break;
    contents.append(buffer, static_cast<size_t>(got));
  }
  ::close(descriptor);
  return contents;
}

namespace {

struct DirCloser {
  void operator()(DIR* directory) const { ::closedir(directory); }
};

Result<> walk(const std::string& path, std::vector<std::string>& files) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return fail("lstat " + path + ": " + systemErrorText(errno));
  if (!S_ISDIR(status.st_mode)) {
    files.push_back(path);
    return {};
  }
  std::unique_ptr<DIR, DirCloser> directory(::opendir(path.c_str()));
  if (!directory) return fail("open " + path + ": " + systemErrorText(errno));
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(directory.get());
    if (entry == nullptr) {
      if (errno != 0) return fail("readdirent " + path + ": " + systemErrorText(errno));
      break;
    }
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  std::string prefix = path.ends_with('/') ? path : path + "/";
  for (const std::string& name : names) {
    if (Result<> walked = walk(prefix + name, files); !walked) return walked;
  }
  return {};
}

}  // namespace

Result<std::vector<std::string>> listFilesUnder(const std::string& root) {
  std::vector<std::string> files;
  if (Result<> walked = walk(root, files); !walked) return std::unexpected(walked.error());
  return files;
}

Result<std::string> currentDirectory() {
  std::error_code error;
  std::filesystem::path directory = std::filesystem::current_path(error);
  if (error) return fail(systemErrorText(error.value()));
  return directory.string();
}

Result<OutputFile> OutputFile::create(const std::string& path) {
  // The file may hold secrets in the clear, so a new one is private to its owner.
  int descriptor;
  do {
    descriptor = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  } while (descriptor < 0 && errno == EINTR);
  if (descriptor < 0) return fail("open " + path + ": " + systemErrorText(errno));
  return OutputFile(path, descriptor);
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : path_(std::move(other.path_)), descriptor_(std::exchange(other.descriptor_, -1)) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    if (descriptor_ >= 0) ::close(descriptor_);
    path_ = std::move(other.path_);
    descriptor_ = std::exchange(other.descriptor_, -1);
  }
  return *this;
}

OutputFile::~OutputFile() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

Result<> OutputFile::write(std::string_view bytes) {
  if (descriptor_ < 0) return fail("write " + path_ + ": " + systemErrorText(EBADF));
  while (!bytes.empty()) {
    ssize_t written = ::write(descriptor_, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return fail("write " + path_ + ": " + systemErrorText(errno));
    if (written == 0) return fail("write " + path_ + ": " + systemErrorText(EIO));
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return {};
}

Result<> OutputFile::close() {
  if (descriptor_ < 0) return {};
  // The descriptor is gone after close() even when it reports an error (EINTR included),
  // so it is never closed twice.
  int result = ::close(std::exchange(descriptor_, -1));
  if (result != 0 && errno != EINTR) return fail("close " + path_ + ": " + systemErrorText(errno));
  return {};
}

}  // namespace envhatch::platform
