/*
 * Moves and destroys the two classes that own an open descriptor, so that one object at a time
 * answers for a file. A move leaves -1 behind, and for a replacement an empty temporary name as
 * well. Assignment first gives up what the target held, by the same discard() or release() that
 * the destructor calls.
 */
#include <string>
#include <utility>

#include "platform/files.h"

// The members of FileReplacement and AppendingFile that are the same everywhere; the platform
// files open, write and close the files.
namespace envhatch::platform {

FileReplacement::FileReplacement(std::string path, std::string temporaryPath, int descriptor,
                                 Held held)
    : path_(std::move(path)),
      temporaryPath_(std::move(temporaryPath)),
      descriptor_(descriptor),
      held_(std::move(held)) {}

// A moved-from string need not be empty, so exchange() clears the temporary name; otherwise both
// objects could name the same new file.
FileReplacement::FileReplacement(FileReplacement&& other) noexcept
    : path_(std::move(other.path_)),
      temporaryPath_(std::exchange(other.temporaryPath_, std::string())),
      descriptor_(std::exchange(other.descriptor_, -1)),
      held_(std::move(other.held_)) {}

FileReplacement& FileReplacement::operator=(FileReplacement&& other) noexcept {
  if (this != &other) {
    // Comes before the moves, which overwrite the name and descriptor of the file being given up.
    discard();
    path_ = std::move(other.path_);
    temporaryPath_ = std::exchange(other.temporaryPath_, std::string());
    descriptor_ = std::exchange(other.descriptor_, -1);
    held_ = std::move(other.held_);
  }
  return *this;
}

FileReplacement::~FileReplacement() { discard(); }

AppendingFile::AppendingFile(std::string path, int descriptor)
    : path_(std::move(path)), descriptor_(descriptor) {}

AppendingFile::AppendingFile(AppendingFile&& other) noexcept
    : path_(std::move(other.path_)), descriptor_(std::exchange(other.descriptor_, -1)) {}

AppendingFile& AppendingFile::operator=(AppendingFile&& other) noexcept {
  if (this != &other) {
    // Once overwritten, the old descriptor's number would be lost and the file would stay open.
    release();
    path_ = std::move(other.path_);
    descriptor_ = std::exchange(other.descriptor_, -1);
  }
  return *this;
}

AppendingFile::~AppendingFile() { release(); }

}  // namespace envhatch::platform
