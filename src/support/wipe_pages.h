#pragma once

// The system's part of wiping: memory handed back a page at a time.

#include <cstddef>

namespace envhatch::wipe::pages {

// The size of a page of memory.
size_t size();

// Hands the whole pages from `begin` (page-aligned) for `length` bytes back to the system, so
// that they read as zeros afterwards and take no memory until written. False when the system
// did not; the caller then writes the zeros itself.
bool discard(void* begin, size_t length);

}  // namespace envhatch::wipe::pages
