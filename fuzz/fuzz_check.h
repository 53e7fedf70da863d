#pragma once

// What the fuzz targets share: a check that stops the run with a message the fuzzer keeps
// beside the input, and the input as text.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace envhatch::fuzz {

// Aborts when `holds` is false, so that libFuzzer saves the input as a crash.
inline void check(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

inline std::string_view asText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace envhatch::fuzz
