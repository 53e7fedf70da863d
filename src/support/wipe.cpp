#include "support/wipe.h"

#include <cstring>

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

void text(std::string& text) {
  // Growing to the capacity reaches the bytes past the end without reallocating.
  text.resize(text.capacity());
  bytes(text.data(), text.size());
  text.clear();
}

}  // namespace envhatch::wipe
