#pragma once

namespace envhatch::platform {

// Keeps this process's memory, which holds tokens and secrets, out of core files and away
// from debuggers run by the same user. A program started later is not affected: starting a
// program resets the setting for it.
void protectProcessMemory();

}  // namespace envhatch::platform
