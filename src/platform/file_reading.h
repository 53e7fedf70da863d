#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "support/error.h"

namespace envhatch::platform {

// The pieces of a bounded read that the file code of every platform shares.

// "4 MiB", "64 KiB" or "100 bytes": a limit as error texts show it.
std::string sizeText(size_t bytes);

// "10 seconds", "1 second" or "250 ms": a wait as error texts show it.
std::string durationText(std::chrono::milliseconds wait);

// Adds `got` bytes to `content`, which may hold at most `maxBytes` ("PATH is larger than
// ..."). Running out of memory is an error of the read, not the end of the process.
Result<> appendBounded(std::string& content, const char* data, size_t got, const std::string& path,
                       size_t maxBytes);

// How much to ask for next: one byte more than allowed, so that a file that grew after a size
// check, or a pipe that goes on, is seen.
size_t nextReadSize(size_t buffered, size_t maxBytes, size_t bufferSize);

}  // namespace envhatch::platform
