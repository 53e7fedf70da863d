#include "support/wipe_pages.h"

namespace envhatch::wipe::pages {

size_t size() { return 4096; }

// Pages handed back with DiscardVirtualMemory or MEM_RESET may keep their old content, so
// the caller writes the zeros.
bool discard(void*, size_t) { return false; }

}  // namespace envhatch::wipe::pages
