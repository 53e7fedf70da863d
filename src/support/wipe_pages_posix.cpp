#include "support/wipe_pages.h"

#include <sys/mman.h>
#include <unistd.h>

namespace envhatch::wipe::pages {

size_t size() {
  const long page = sysconf(_SC_PAGESIZE);
  return page > 0 ? static_cast<size_t>(page) : 4096;
}

// Private anonymous memory, which is all the heap is, reads as zeros after MADV_DONTNEED.
bool discard(void* begin, size_t length) { return madvise(begin, length, MADV_DONTNEED) == 0; }

}  // namespace envhatch::wipe::pages
