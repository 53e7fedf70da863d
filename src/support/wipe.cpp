#include "support/wipe.h"

#include <cstdint>
#include <cstring>

#include "support/wipe_pages.h"

namespace envhatch::wipe {

void bytes(void* data, size_t size) {
  if (size == 0) return;
#if defined(__GNUC__) || defined(__clang__)
  std::memset(data, 0, size);
  // The memory is "used" by code the compiler cannot see, so the stores above stay.
  __asm__ __volatile__("" : : "r"(data) : "memory");
#else
  volatile unsigned char* byte = static_cast<volatile unsigned char*>(data);
  for (size_t i = 0; i < size; ++i) byte[i] = 0;
#endif
}

void release(void* data, size_t size) {
  auto* begin = static_cast<unsigned char*>(data);
  const uintptr_t page = pages::size();
  const uintptr_t address = reinterpret_cast<uintptr_t>(begin);
  const uintptr_t first = (address + page - 1) / page * page;
  const uintptr_t last = (address + size) / page * page;
  if (size < 2 * page || last <= first ||
      !pages::discard(begin + (first - address), last - first)) {
    bytes(data, size);
    return;
  }
  bytes(begin, first - address);
  bytes(begin + (last - address), address + size - last);
}

void text(std::string& text) {
  // Growing to the capacity reaches the bytes past the end without reallocating, and without
  // writing them first.
  text.resize_and_overwrite(text.capacity(), [](char* data, size_t size) {
    release(data, size);
    return size_t{0};
  });
}

}  // namespace envhatch::wipe
