#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace envhatch::platform {

// The operating system's description of an error number, starting lower-case
// ("no such file or directory").
std::string systemErrorText(int errorNumber);

// The whole content of the file at `path`, following a symbolic link, when it holds at most
// `maxBytes`: a regular file, or a pipe (a FIFO, or the name a shell's process substitution
// gives) whose writer ends it within `pipeWait`. nullopt when the file, or a directory on its
// path, does not exist. Opening never waits for a writer. Other failures read
// "open PATH: <reason>", "read PATH: <reason>" (also stat), "PATH is neither a regular file
// nor a pipe", "PATH is larger than <maxBytes as 1 MiB, 64 KiB or 100 bytes>" and "read PATH:
// timed out after <pipeWait as 10 seconds or 50 ms> waiting for the pipe's writer".
Result<std::optional<std::string>> readFile(const std::string& path, size_t maxBytes,
                                            std::chrono::milliseconds pipeWait);

// A regular file's content, with what tells whether another user could have chosen it.
struct RegularFile {
  std::string content;
  // Any user may write the file (the file a symbolic link leads to, when the name is one).
  bool writableByOthers = false;
  // A name on the way to the file (`path` itself, or the file a symbolic link leads to) that
  // belongs to another user and sits in a directory that any user may write, so that another
  // user could have put it there; empty when there is none.
  std::string plantedPath;
};

// Reads the regular file at `path`, following a symbolic link, when it holds at most
// `maxBytes`. nullopt when the file, or a directory on its path, does not exist (a link to
// nothing included). Opening never waits (a FIFO is refused, not read). Errors read
// "open PATH: <reason>", "read PATH: <reason>" (also stat and resolve), "PATH is not a
// regular file" and "PATH is larger than <maxBytes as 1 MiB, 64 KiB or 100 bytes>".
Result<std::optional<RegularFile>> readRegularFile(const std::string& path, size_t maxBytes);

// Every regular file under `root`, depth first in byte order of the names; `root` itself
// when it is not a directory, whatever it is. A symbolic link is listed when it leads to a
// regular file or to nothing that can be examined (so that reading it tells why), and is
// never followed into a directory; other entries (FIFOs, devices, sockets, links to them or
// to directories) are passed over. The walk keeps its own list of what is left to visit, so
// the depth of the tree is bounded by memory, not by the stack. Fails with
// "lstat PATH: <reason>" or "open PATH: <reason>" at the first entry that cannot be examined
// or listed.
Result<std::vector<std::string>> listFilesUnder(const std::string& root);

// `bytes` bytes from the system's random source, as twice as many lower-case hex digits: text
// that nobody can guess ahead. Fails when the system gives none.
Result<std::string> randomHex(size_t bytes);

// The absolute path of the current directory, or the operating system's reason.
Result<std::string> currentDirectory();

// The program keeps paths as UTF-8 text; std::filesystem keeps them in the system's own form,
// which is UTF-16 on Windows. Building a path from a std::string (or taking .string() of one)
// goes through the ANSI code page there and garbles every name outside ASCII; these two
// convert without loss for any name the system gives, and never throw.
std::filesystem::path pathFromText(std::string_view text);
std::string pathText(const std::filesystem::path& path);

// `directory` without its last element, by the path text of this system (see
// parentDirectoryText); a root stays the root.
std::string parentDirectory(std::string_view directory);

// `name` put in `directory` by the path text of this system (see joinPathText).
std::string joinPath(std::string_view directory, std::string_view name);

// New content for the file at `path`, written to a new file beside it that takes its place
// only in commit(): until then `path` stays as it was, and a replacement dropped without a
// successful commit() removes its new file. The new file is ours: it gets the mode of our
// own file that it replaces (and its group, where the system allows), a mode without write
// bits for group and others when it replaces another user's file (file_rules.h), or 0600
// when there is none.
//
// Where the system allows, the new file has no name until commit(), so that a process killed
// while writing leaves nothing behind; commit() then gives it a hidden name beside `path` just
// before the rename. Otherwise it has such a name from the start. While the hidden name
// exists, every signal that can be held back (all but SIGKILL and SIGSTOP) is, until the new
// file has taken the place of `path` or is removed; they then take effect as they would have.
// From begin() to the end, a file-size limit (SIGXFSZ) makes write() fail with "file too
// large" instead of ending the process.
class FileReplacement {
 public:
  enum class NewFile {
    UnnamedWhereSupported,  // a file without a name where the file system allows one
    Named,                  // a named file from the start
  };

  // Starts replacing `path`, which must be missing or a regular file that this process may
  // write, and not another user's file in a directory that any user may write. Fails with
  // "PATH is a symbolic link; not replacing it", "PATH is a directory; not replacing it",
  // "PATH is not a regular file; not replacing it", "PATH belongs to another user and is in
  // a directory that other users can write; not replacing it", "open PATH: <reason>" (the old
  // file cannot be written) or "create temporary file beside PATH: <reason>".
  static Result<FileReplacement> begin(const std::string& path,
                                       NewFile newFile = NewFile::UnnamedWhereSupported);

  FileReplacement(FileReplacement&& other) noexcept;
  FileReplacement& operator=(FileReplacement&& other) noexcept;
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;
  ~FileReplacement();

  // Adds `bytes` to the new content. Fails with "write PATH: <reason>".
  Result<> write(std::string_view bytes);

  // Flushes the new file to the disk and puts it in place of `path`. Fails with
  // "write PATH: <reason>" or "replace PATH: <reason>" with `path` unchanged, or with
  // "sync directory of PATH: <reason>" when the new file is in place but the directory
  // could not be flushed.
  Result<> commit();

 private:
  // Signals held back while a named new file exists; each platform defines it.
  struct HeldSignals;
  struct ReleaseSignals {
    void operator()(HeldSignals* held) const;
  };
  using Held = std::unique_ptr<HeldSignals, ReleaseSignals>;

  FileReplacement(std::string path, std::string temporaryPath, int descriptor, Held held);
  void discard();
  std::string path_;
  std::string temporaryPath_;  // empty while the new file has no name, and once renamed or removed
  int descriptor_ = -1;
  Held held_;
};

// A file opened to add to its end, as a log or a list that others read; created with mode 0600
// when missing. Closed when dropped, unless close() did it first.
class AppendingFile {
 public:
  // Opens `path`, following a symbolic link. Fails with "open PATH: <reason>".
  static Result<AppendingFile> open(const std::string& path);

  AppendingFile(AppendingFile&& other) noexcept;
  AppendingFile& operator=(AppendingFile&& other) noexcept;
  AppendingFile(const AppendingFile&) = delete;
  AppendingFile& operator=(const AppendingFile&) = delete;
  ~AppendingFile();

  // Adds `bytes` at the file's end. Fails with "write PATH: <reason>".
  Result<> append(std::string_view bytes);

  // Fails with "close PATH: <reason>".
  Result<> close();

 private:
  AppendingFile(std::string path, int descriptor);
  void release();  // closes the descriptor, if still open, reporting nothing
  std::string path_;
  int descriptor_ = -1;
};

}  // namespace envhatch::platform
