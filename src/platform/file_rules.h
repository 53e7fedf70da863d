#pragma once

#include <cstdint>

namespace envhatch::platform {

// Rules about who owns a file and who may change it, as plain numbers (POSIX user IDs and
// permission bits), so that they are unit-tested on every platform.

// True when a file owned by `owner` could have been put where it is by another user than
// `self`: it belongs to someone else and sits in a directory (of mode `directoryMode`) that
// any user may write. The sticky bit does not help: it keeps others from removing our
// entries, not from adding their own.
bool couldBePlanted(std::uint32_t owner, std::uint32_t self, std::uint32_t directoryMode);

// The mode of a new file made by `self` to take the place of a file of mode `oldMode` owned
// by `oldOwner`. Our own file keeps its mode whole. From another user's file the read and
// execute bits are kept, but not the write bits of group and others nor the set-user-ID,
// set-group-ID and sticky bits: that user chose them, and the new file is ours.
std::uint32_t replacementMode(std::uint32_t oldMode, std::uint32_t oldOwner, std::uint32_t self);

}  // namespace envhatch::platform
