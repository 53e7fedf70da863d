#include "platform/file_reading.h"

#include <algorithm>
#include <cerrno>
#include <new>

#include "platform/files.h"

namespace envhatch::platform {

std::string sizeText(size_t bytes) {
  constexpr size_t kKiB = 1024;
  constexpr size_t kMiB = 1024 * kKiB;
  if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  if (bytes >= kKiB && bytes % kKiB == 0) return std::to_string(bytes / kKiB) + " KiB";
  return std::to_string(bytes) + " bytes";
}

std::string durationText(std::chrono::milliseconds wait) {
  if (wait.count() % 1000 != 0) return std::to_string(wait.count()) + " ms";
  long long seconds = wait.count() / 1000;
  return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
}

Result<> appendBounded(std::string& content, const char* data, size_t got, const std::string& path,
                       size_t maxBytes) {
  try {
    content.append(data, got);
  } catch (const std::bad_alloc&) {
    return fail("read " + path + ": " + systemErrorText(ENOMEM));
  }
  if (content.size() > maxBytes) return fail(path + " is larger than " + sizeText(maxBytes));
  return {};
}

size_t nextReadSize(size_t buffered, size_t maxBytes, size_t bufferSize) {
  return std::min(bufferSize, maxBytes - std::min(maxBytes, buffered) + 1);
}

}  // namespace envhatch::platform
