#include <string>
#include <utility>

#include "platform/files.h"

// The members of FileReplacement that are the same everywhere; the platform files make, write,
// commit and discard the new file.
namespace envhatch::platform {

FileReplacement::FileReplacement(std::string path, std::string temporaryPath, int descriptor,
                                 Held held)
    : path_(std::move(path)),
      temporaryPath_(std::move(temporaryPath)),
      descriptor_(descriptor),
      held_(std::move(held)) {}

FileReplacement::FileReplacement(FileReplacement&& other) noexcept
    : path_(std::move(other.path_)),
      temporaryPath_(std::exchange(other.temporaryPath_, std::string())),
      descriptor_(std::exchange(other.descriptor_, -1)),
      held_(std::move(other.held_)) {}

FileReplacement& FileReplacement::operator=(FileReplacement&& other) noexcept {
  if (this != &other) {
    discard();
    path_ = std::move(other.path_);
    temporaryPath_ = std::exchange(other.temporaryPath_, std::string());
    descriptor_ = std::exchange(other.descriptor_, -1);
    held_ = std::move(other.held_);
  }
  return *this;
}

FileReplacement::~FileReplacement() { discard(); }

}  // namespace envhatch::platform
