/*
 * Reads a file or a pipe into a string through callbacks, which keeps the loop, the size limit and
 * the deadline apart from the system calls. Both public readers run readBounded(); only the pipe
 * reader gives it a wait, made before each read. Each round takes its request from nextReadSize()
 * and hands what came to appendBounded(), which refuses content past the limit.
 */
#include "platform/file_reading.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <new>

#include "platform/files.h"

namespace envhatch::platform {

std::string sizeText(size_t bytes) {
  constexpr size_t kKiB = 1024;
  constexpr size_t kMiB = 1024 * kKiB;
  // Only whole multiples get the larger unit: 1536 is not a whole number of KiB and reads "1536
  // bytes".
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
  // Checked after appending, since the one extra byte that nextReadSize() allows is what shows the
  // source to be too large.
  if (content.size() > maxBytes) return fail(path + " is larger than " + sizeText(maxBytes));
  return {};
}

size_t nextReadSize(size_t buffered, size_t maxBytes, size_t bufferSize) {
  // With a limit of 5 and 3 bytes held this asks for 5 - 3 + 1 = 3. The inner min keeps the
  // unsigned subtraction from wrapping once the limit is passed.
  return std::min(bufferSize, maxBytes - std::min(maxBytes, buffered) + 1);
}

namespace {

// The one read loop of files and pipes; a file has no wait (`waitForPipe` null).
Result<std::string> readBounded(const std::string& path, size_t maxBytes,
                                std::chrono::milliseconds wait, const WaitForPipe* waitForPipe,
                                const ReadSome& read) {
  using Clock = std::chrono::steady_clock;
  // Set once, so that all waits draw on the same time instead of each starting afresh.
  const Clock::time_point deadline = Clock::now() + wait;
  std::string content;
  std::array<char, 65536> buffer;
  for (;;) {
    if (waitForPipe != nullptr) {
      // Rounded up, since a remaining fraction of a millisecond cut to 0 would mean that the time
      // is up.
      Result<PipeWait> waited =
          (*waitForPipe)(std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()));
      if (!waited) return std::unexpected(waited.error());
      if (*waited == PipeWait::Again) continue;
      if (*waited == PipeWait::Ended) break;
      if (*waited == PipeWait::Quiet) {
        return fail("read " + path + ": timed out after " + durationText(wait) +
                    " waiting for the pipe's writer");
      }
    }
    ReadOutcome got = read(buffer.data(), nextReadSize(content.size(), maxBytes, buffer.size()));
    if (!got) return std::unexpected(got.error());
    // Not the end: a file is read again at once, a pipe after another wait.
    if (!*got) continue;
    if (**got == 0) break;
    if (Result<> added = appendBounded(content, buffer.data(), **got, path, maxBytes); !added) {
      return std::unexpected(added.error());
    }
  }
  return content;
}

}  // namespace

Result<std::string> readToEnd(const std::string& path, size_t maxBytes, const ReadSome& read) {
  return readBounded(path, maxBytes, std::chrono::milliseconds::zero(), nullptr, read);
}

Result<std::string> readPipeWithin(const std::string& path, size_t maxBytes,
                                   std::chrono::milliseconds wait, const WaitForPipe& waitForPipe,
                                   const ReadSome& read) {
  return readBounded(path, maxBytes, wait, &waitForPipe, read);
}

}  // namespace envhatch::platform
