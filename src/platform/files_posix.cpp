#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <new>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/descriptor_posix.h"
#include "platform/file_reading.h"
#include "platform/file_rules.h"
#include "platform/files.h"
#include "platform/process_rules.h"

namespace envhatch::platform {

std::string systemErrorText(int errorNumber) {
  // strerrordesc_np is neither translated nor affected by the locale.
  const char* description = strerrordesc_np(errorNumber);
  std::string text = description != nullptr ? description : "errno " + std::to_string(errorNumber);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

namespace {

// The directory that holds the entry `path` names, by path text.
std::string directoryOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// True when another user owns the entry and any user may write the directory holding it
// (file_rules.h).
Result<bool> entryCouldBePlanted(const std::string& path, uid_t owner) {
  if (owner == ::geteuid()) return false;
  const std::string directory = directoryOf(path);
  struct stat info {};
  if (::stat(directory.c_str(), &info) != 0) {
    return fail("stat " + directory + ": " + systemErrorText(errno));
  }
  return platform::couldBePlanted(owner, ::geteuid(), info.st_mode);
}

// One read of the descriptor; nullopt when it failed for one of the `again` reasons.
ReadOutcome readOnce(int descriptor, const std::string& path, char* buffer, size_t wanted,
                     std::initializer_list<int> again) {
  ssize_t got = ::read(descriptor, buffer, wanted);
  if (got >= 0) return static_cast<size_t>(got);
  const int error = errno;
  if (std::ranges::find(again, error) != again.end()) return std::nullopt;
  return fail("read " + path + ": " + systemErrorText(error));
}

// Reads the descriptor to its end. Past `maxBytes` it stops with "PATH is larger than ...".
Result<std::string> readAll(int descriptor, const std::string& path, size_t maxBytes) {
  return readToEnd(path, maxBytes, [&](char* buffer, size_t wanted) {
    return readOnce(descriptor, path, buffer, wanted, {EINTR});
  });
}

// Reads a pipe opened without blocking to its end, which must come within `wait`. A read is
// made only once poll says there is something to read: a FIFO that no writer has opened yet
// reads as ended at once, but poll waits for the writer's data, or for the writer to close
// its end, when one comes.
Result<std::string> readPipe(int descriptor, const std::string& path, size_t maxBytes,
                             std::chrono::milliseconds wait) {
  auto waitForPipe = [&](std::chrono::milliseconds left) -> Result<PipeWait> {
    if (left.count() <= 0) return PipeWait::Quiet;
    pollfd watched{descriptor, POLLIN, 0};
    int ready = ::poll(&watched, 1, static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
    if (ready < 0 && errno == EINTR) return PipeWait::Again;
    if (ready < 0) return fail("read " + path + ": " + systemErrorText(errno));
    return ready == 0 ? PipeWait::Quiet : PipeWait::Readable;
  };
  return readPipeWithin(path, maxBytes, wait, waitForPipe, [&](char* buffer, size_t wanted) {
    return readOnce(descriptor, path, buffer, wanted, {EINTR, EAGAIN});
  });
}

struct DirCloser {
  void operator()(DIR* directory) const { ::closedir(directory); }
};

// Whether the walk lists the entry at `path`, which lstat described as `status`.
bool listed(const std::string& path, const struct stat& status) {
  if (S_ISREG(status.st_mode)) return true;
  if (!S_ISLNK(status.st_mode)) return false;
  struct stat target {};
  if (::stat(path.c_str(), &target) != 0) return true;
  return S_ISREG(target.st_mode);
}

// The names in the directory at `path`, but "." and "..", in byte order.
Result<std::vector<std::string>> namesIn(const std::string& path) {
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
  return names;
}

// Opens `path` for reading without waiting (a FIFO without a writer opens at once) and tells
// what was opened, so that a name swapped after a separate check cannot slip through; none
// when nothing is there.
struct Opened {
  Descriptor descriptor;
  struct stat status {};
};
Result<std::optional<Opened>> openForReading(const std::string& path) {
  int opened;
  do {
    opened = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (opened < 0 && errno == EINTR);
  if (opened < 0) {
    if (errno == ENOENT) return std::nullopt;
    return fail("open " + path + ": " + systemErrorText(errno));
  }
  Opened result{Descriptor(opened)};
  if (::fstat(result.descriptor.get(), &result.status) != 0) {
    return fail("stat " + path + ": " + systemErrorText(errno));
  }
  return result;
}

}  // namespace

Result<std::optional<std::string>> readFile(const std::string& path, size_t maxBytes,
                                            std::chrono::milliseconds pipeWait) {
  // The wait for a pipe's writer is readPipe's, and bounded. A device is never read: /dev/zero
  // would not end.
  Result<std::optional<Opened>> opened = openForReading(path);
  if (!opened) return std::unexpected(opened.error());
  if (!*opened) return std::nullopt;
  const Descriptor& descriptor = (*opened)->descriptor;
  const struct stat& file = (*opened)->status;
  Result<std::string> content;
  if (S_ISREG(file.st_mode)) {
    if (file.st_size < 0 || static_cast<unsigned long long>(file.st_size) > maxBytes) {
      return fail(path + " is larger than " + sizeText(maxBytes));
    }
    content = readAll(descriptor.get(), path, maxBytes);
  } else if (S_ISFIFO(file.st_mode)) {
    content = readPipe(descriptor.get(), path, maxBytes, pipeWait);
  } else {
    return fail(path + " is neither a regular file nor a pipe");
  }
  if (!content) return std::unexpected(content.error());
  return std::move(*content);
}

Result<std::optional<RegularFile>> readRegularFile(const std::string& path, size_t maxBytes) {
  // A symbolic link is followed, as a link to a shared file is an ordinary thing to keep in
  // one's own checkout; what it leads to is checked below as strictly as the name itself.
  Result<std::optional<Opened>> opened = openForReading(path);
  if (!opened) return std::unexpected(opened.error());
  if (!*opened) return std::nullopt;
  const Descriptor& descriptor = (*opened)->descriptor;
  const struct stat& file = (*opened)->status;
  if (!S_ISREG(file.st_mode)) return fail(path + " is not a regular file");
  if (file.st_size < 0 || static_cast<unsigned long long>(file.st_size) > maxBytes) {
    return fail(path + " is larger than " + sizeText(maxBytes));
  }

  RegularFile result;
  result.writableByOthers = (file.st_mode & S_IWOTH) != 0;
  struct stat entry {};
  if (::lstat(path.c_str(), &entry) != 0) {
    return fail("stat " + path + ": " + systemErrorText(errno));
  }
  // Both the name and the file it leads to are checked: they differ when the name is a
  // link, and may differ when someone swapped the name since it was opened.
  Result<bool> namePlanted = entryCouldBePlanted(path, entry.st_uid);
  if (!namePlanted) return std::unexpected(namePlanted.error());
  std::string filePath = path;
  if (S_ISLNK(entry.st_mode)) {
    std::unique_ptr<char, decltype(&::free)> target(::realpath(path.c_str(), nullptr), &::free);
    if (!target) return fail("resolve " + path + ": " + systemErrorText(errno));
    filePath = target.get();
  }
  Result<bool> filePlanted = entryCouldBePlanted(filePath, file.st_uid);
  if (!filePlanted) return std::unexpected(filePlanted.error());
  if (*namePlanted) {
    result.plantedPath = path;
  } else if (*filePlanted) {
    result.plantedPath = filePath;
  }

  Result<std::string> content = readAll(descriptor.get(), path, maxBytes);
  if (!content) return std::unexpected(content.error());
  result.content = std::move(*content);
  return result;
}

Result<std::vector<std::string>> listFilesUnder(const std::string& root) {
  std::vector<std::string> files;
  struct stat status {};
  if (::lstat(root.c_str(), &status) != 0) {
    return fail("lstat " + root + ": " + systemErrorText(errno));
  }
  if (!S_ISDIR(status.st_mode)) {
    files.push_back(root);
    return files;
  }
  // What is left to visit, the next entry last; a directory's entries take its place in
  // reverse order, so that they come out depth first in byte order.
  std::vector<std::string> pending{root};
  bool atRoot = true;
  while (!pending.empty()) {
    std::string path = std::move(pending.back());
    pending.pop_back();
    if (!atRoot) {
      if (::lstat(path.c_str(), &status) != 0) {
        return fail("lstat " + path + ": " + systemErrorText(errno));
      }
      if (!S_ISDIR(status.st_mode)) {
        if (listed(path, status)) files.push_back(std::move(path));
        continue;
      }
    }
    atRoot = false;
    Result<std::vector<std::string>> names = namesIn(path);
    if (!names) return std::unexpected(names.error());
    std::string prefix = path.ends_with('/') ? path : path + "/";
    for (auto name = names->rbegin(); name != names->rend(); ++name) {
      pending.push_back(prefix + *name);
    }
  }
  return files;
}

Result<std::string> currentDirectory() {
  std::error_code error;
  std::filesystem::path directory = std::filesystem::current_path(error);
  if (error) return fail(systemErrorText(error.value()));
  return directory.string();
}

// Names are bytes here, taken and given as they are.
std::filesystem::path pathFromText(std::string_view text) {
  return std::filesystem::path(std::string(text));
}

std::string pathText(const std::filesystem::path& path) { return path.native(); }

namespace {

// Hex digits from the kernel's random source.
Result<std::string> randomHexBytes(size_t count) {
  std::vector<unsigned char> bytes(count);
  size_t filled = 0;
  while (filled < bytes.size()) {
    ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail("getrandom: " + systemErrorText(errno));
    filled += static_cast<size_t>(got);
  }
  constexpr char kDigits[] = "0123456789abcdef";
  std::string suffix;
  for (unsigned char byte : bytes) {
    suffix += kDigits[byte >> 4];
    suffix += kDigits[byte & 0xf];
  }
  return suffix;
}

// Sixteen hex digits: a name that nobody can guess ahead and plant a file or link under.
Result<std::string> randomSuffix() { return randomHexBytes(8); }

Result<> writeAll(int descriptor, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    ssize_t written = ::write(descriptor, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return fail("write " + path + ": " + systemErrorText(errno));
    if (written == 0) return fail("write " + path + ": " + systemErrorText(EIO));
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return {};
}

// The name under which this process reaches its own open file.
std::string descriptorPath(int descriptor) { return "/proc/self/fd/" + std::to_string(descriptor); }

// A new file without a name in `directory`, open for writing; -1 with errno set when that
// fails. A file system without such files says so with EOPNOTSUPP, a kernel without them
// with EISDIR or EINVAL; and a file that cannot be given a name later, as without /proc, is
// of no use here either.
int openUnnamed(const std::string& directory) {
  int descriptor;
  do {
    descriptor = ::open(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  } while (descriptor < 0 && errno == EINTR);
  if (descriptor < 0) return -1;
  struct stat opened {};
  struct stat named {};
  if (::fstat(descriptor, &opened) != 0 ||
      ::stat(descriptorPath(descriptor).c_str(), &named) != 0 || opened.st_dev != named.st_dev ||
      opened.st_ino != named.st_ino) {
    ::close(descriptor);
    errno = EOPNOTSUPP;
    return -1;
  }
  return descriptor;
}

bool unnamedUnsupported(int error) {
  return error == EOPNOTSUPP || error == EISDIR || error == EINVAL;
}

}  // namespace

// While it lives, a file-size limit makes a write fail with EFBIG instead of ending the
// process by SIGXFSZ (which would leave a named new file behind, and the user without a word
// of why); holdAll() holds back, from then on, every other signal that can be held: those
// whose default action ends the process, and the stop signals too, after which a SIGKILL
// would. What arrives meanwhile stays pending.
struct FileReplacement::HeldSignals {
  struct sigaction previousFileSize {};
  bool fileSizeChanged = false;
  bool blocked = false;
  sigset_t previousMask{};

  static Held hold() {
    Held held(new HeldSignals);
    // An ignored SIGXFSZ is dropped when it is raised, so none is pending when the others
    // are released; the action is the process's, so it covers every thread.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigemptyset(&ignore.sa_mask);
    held->fileSizeChanged = ::sigaction(SIGXFSZ, &ignore, &held->previousFileSize) == 0;
    return held;
  }

  void holdAll() {
    if (blocked) return;
    sigset_t signals;
    // SIGKILL and SIGSTOP cannot be held; the system leaves them out.
    ::sigfillset(&signals);
    ::sigdelset(&signals, SIGXFSZ);
    // Fails only for a wrong first argument.
    blocked = ::pthread_sigmask(SIG_BLOCK, &signals, &previousMask) == 0;
  }
};

void FileReplacement::ReleaseSignals::operator()(HeldSignals* held) const {
  // A pending signal takes effect here, with whatever action it has: by now the new file is
  // in place or removed, so ending the process leaves no copy of the content behind.
  if (held->blocked) {
    static_cast<void>(::pthread_sigmask(SIG_SETMASK, &held->previousMask, nullptr));
  }
  if (held->fileSizeChanged) ::sigaction(SIGXFSZ, &held->previousFileSize, nullptr);
  delete held;
}

Result<FileReplacement> FileReplacement::begin(const std::string& path, NewFile newFile) {
  // lstat, not stat: a link would send the content to a file of someone else's choosing.
  // The rename below replaces whatever entry has the name by then without following it, so
  // a link put there after this check still cannot redirect what is written.
  struct stat old {};
  bool exists = ::lstat(path.c_str(), &old) == 0;
  if (!exists && errno != ENOENT) return fail("stat " + path + ": " + systemErrorText(errno));
  if (exists) {
    if (S_ISLNK(old.st_mode)) return fail(path + " is a symbolic link; not replacing it");
    if (S_ISDIR(old.st_mode)) return fail(path + " is a directory; not replacing it");
    if (!S_ISREG(old.st_mode)) return fail(path + " is not a regular file; not replacing it");
    // Another user could have put the file there, with a mode and owner of their choosing,
    // to receive what is written; the same rule as for the project file.
    Result<bool> planted = entryCouldBePlanted(path, old.st_uid);
    if (!planted) return std::unexpected(planted.error());
    if (*planted) {
      return fail(path +
                  " belongs to another user and is in a directory that other users can write; "
                  "not replacing it");
    }
    // The rename needs only the directory to be writable; a file its owner made read-only
    // is still refused, as it was when it was written in place.
    if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) {
      return fail("open " + path + ": " + systemErrorText(errno));
    }
  }

  // A file without a name vanishes with the process however it ends, even by SIGKILL.
  int descriptor = -1;
  std::string temporaryPath;
  Held held = HeldSignals::hold();
  if (newFile == NewFile::UnnamedWhereSupported) {
    descriptor = openUnnamed(directoryOf(path));
    if (descriptor < 0 && !unnamedUnsupported(errno)) {
      return fail("create temporary file beside " + path + ": " + systemErrorText(errno));
    }
  }
  if (descriptor < 0) {
    // A named file would outlast a process ended by a signal; those that can be held back
    // are, before the name exists.
    held->holdAll();
    // O_EXCL creates a new file or fails, and never follows a link at the final name.
    for (int attempt = 0; descriptor < 0; ++attempt) {
      Result<std::string> suffix = randomSuffix();
      if (!suffix) return fail("create temporary file beside " + path, suffix.error());
      temporaryPath = path + ".tmp-" + *suffix;
      descriptor =
          ::open(temporaryPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (descriptor < 0 && errno != EINTR && (errno != EEXIST || attempt >= 16)) {
        return fail("create temporary file beside " + path + ": " + systemErrorText(errno));
      }
    }
  }
  FileReplacement replacement(path, temporaryPath, descriptor, std::move(held));
  if (exists) {
    // The new file is ours. Our own file's group and mode carry over, as readers of it may
    // depend on them; another user's file gives it neither its owner nor its group, and only
    // a mode that lets no one else change it (file_rules.h).
    struct stat created {};
    if (::fstat(descriptor, &created) != 0) {
      return fail("create temporary file beside " + path + ": " + systemErrorText(errno));
    }
    const uid_t self = ::geteuid();
    if (old.st_uid == self && created.st_gid != old.st_gid &&
        ::fchown(descriptor, static_cast<uid_t>(-1), old.st_gid) != 0 && errno != EPERM) {
      return fail("create temporary file beside " + path + ": " + systemErrorText(errno));
    }
    if (::fchmod(descriptor, replacementMode(old.st_mode, old.st_uid, self)) != 0) {
      return fail("create temporary file beside " + path + ": " + systemErrorText(errno));
    }
  }
  return replacement;
}

void FileReplacement::discard() {
  if (descriptor_ >= 0) ::close(std::exchange(descriptor_, -1));
  if (!temporaryPath_.empty()) ::unlink(std::exchange(temporaryPath_, std::string()).c_str());
  held_.reset();
}

Result<> FileReplacement::write(std::string_view bytes) {
  if (descriptor_ < 0) return fail("write " + path_ + ": " + systemErrorText(EBADF));
  return writeAll(descriptor_, bytes, path_);
}

Result<> FileReplacement::commit() {
  if (descriptor_ < 0) return fail("write " + path_ + ": " + systemErrorText(EBADF));
  // Flushed before the rename, so that a crash cannot leave an empty or partial file under
  // the old name; the old content is kept until the rename.
  if (::fsync(descriptor_) != 0) {
    int error = errno;
    discard();
    return fail("write " + path_ + ": " + systemErrorText(error));
  }
  if (temporaryPath_.empty()) {
    // A name cannot replace another in one step, so the file without a name gets a hidden
    // one of its own first, for the short time until the rename.
    if (!held_) held_ = HeldSignals::hold();
    held_->holdAll();
    const std::string source = descriptorPath(descriptor_);
    for (int attempt = 0; temporaryPath_.empty(); ++attempt) {
      Result<std::string> suffix = randomSuffix();
      if (!suffix) {
        discard();
        return fail("replace " + path_, suffix.error());
      }
      std::string name = path_ + ".tmp-" + *suffix;
      if (::linkat(AT_FDCWD, source.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        temporaryPath_ = std::move(name);
      } else if (errno != EINTR && (errno != EEXIST || attempt >= 16)) {
        int error = errno;
        discard();
        return fail("replace " + path_ + ": " + systemErrorText(error));
      }
    }
  }
  // A failed close may report a lost write (NFS); EINTR does not say so.
  if (::close(std::exchange(descriptor_, -1)) != 0 && errno != EINTR) {
    int error = errno;
    discard();
    return fail("write " + path_ + ": " + systemErrorText(error));
  }
  if (::rename(temporaryPath_.c_str(), path_.c_str()) != 0) {
    int error = errno;
    discard();
    return fail("replace " + path_ + ": " + systemErrorText(error));
  }
  temporaryPath_.clear();
  held_.reset();

  // The rename itself lasts only once the directory is on the disk too.
  const std::string directory = directoryOf(path_);
  int opened;
  do {
    opened = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (opened < 0 && errno == EINTR);
  if (opened < 0) return fail("sync directory of " + path_ + ": " + systemErrorText(errno));
  Descriptor directoryDescriptor(opened);
  // Some file systems cannot flush a directory and say so with EINVAL; there is nothing more
  // to do on them.
  if (::fsync(directoryDescriptor.get()) != 0 && errno != EINVAL) {
    return fail("sync directory of " + path_ + ": " + systemErrorText(errno));
  }
  return {};
}

std::string parentDirectory(std::string_view directory) {
  return parentDirectoryText(directory, PathStyle::Posix);
}

std::string joinPath(std::string_view directory, std::string_view name) {
  return joinPathText(directory, name, PathStyle::Posix);
}

Result<AppendingFile> AppendingFile::open(const std::string& path) {
  int opened;
  do {
    opened = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOCTTY | O_CLOEXEC, 0600);
  } while (opened < 0 && errno == EINTR);
  if (opened < 0) return fail("open " + path + ": " + systemErrorText(errno));
  return AppendingFile(path, opened);
}

Result<> AppendingFile::append(std::string_view bytes) {
  if (descriptor_ < 0) return fail("write " + path_ + ": " + systemErrorText(EBADF));
  return writeAll(descriptor_, bytes, path_);
}

Result<> AppendingFile::close() {
  if (descriptor_ < 0) return fail("close " + path_ + ": " + systemErrorText(EBADF));
  // The descriptor is gone whatever close says; EINTR must not lead to a second close.
  if (::close(std::exchange(descriptor_, -1)) != 0 && errno != EINTR) {
    return fail("close " + path_ + ": " + systemErrorText(errno));
  }
  return {};
}

void AppendingFile::release() {
  if (descriptor_ >= 0) ::close(std::exchange(descriptor_, -1));
}

Result<std::string> randomHex(size_t bytes) { return randomHexBytes(bytes); }

}  // namespace envhatch::platform
