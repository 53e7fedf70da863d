#include "platform/file_rules.h"

namespace envhatch::platform {

namespace {

constexpr std::uint32_t kOthersWrite = 0002;
constexpr std::uint32_t kAllModeBits = 07777;
// Read, write and execute for the owner; read and execute for group and others.
constexpr std::uint32_t kKeptFromAnotherUser = 0755;

}  // namespace

bool couldBePlanted(std::uint32_t owner, std::uint32_t self, std::uint32_t directoryMode) {
  return owner != self && (directoryMode & kOthersWrite) != 0;
}

std::uint32_t replacementMode(std::uint32_t oldMode, std::uint32_t oldOwner, std::uint32_t self) {
  if (oldOwner == self) return oldMode & kAllModeBits;
  return oldMode & kKeptFromAnotherUser;
}

}  // namespace envhatch::platform
