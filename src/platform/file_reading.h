#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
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

// What one read of the platform's gave: how many bytes came, 0 at the end, or nullopt when none
// came now and the read is to be made again (after the next wait, for a pipe). Its errors are
// whole texts ("read PATH: <reason>").
using ReadOutcome = Result<std::optional<size_t>>;

// One read of the platform's: at most `wanted` (at least 1) bytes into `buffer`.
using ReadSome = std::function<ReadOutcome(char* buffer, size_t wanted)>;

// What waiting on a pipe before a read found.
enum class PipeWait {
  Readable,  // a read will not block: bytes came, or the writer closed its end
  Ended,     // the writer closed its end, and all it wrote has been read
  Quiet,     // nothing came in the time left
  Again,     // the wait was cut short: it is made again with the time then left
};

// The platform's wait on a pipe for at most `left`; zero or less: the time is up. Its errors
// are whole texts.
using WaitForPipe = std::function<Result<PipeWait>(std::chrono::milliseconds left)>;

// Reads a file to its end with `read`; past `maxBytes` it stops with "PATH is larger than ...".
Result<std::string> readToEnd(const std::string& path, size_t maxBytes, const ReadSome& read);

// Reads a pipe to its end, which must come within `wait`: before each read `waitForPipe` is
// given the time left, and once it finds the pipe quiet the read fails with "read PATH: timed
// out after <wait as 10 seconds or 50 ms> waiting for the pipe's writer". Past `maxBytes` it
// stops with "PATH is larger than ...".
Result<std::string> readPipeWithin(const std::string& path, size_t maxBytes,
                                   std::chrono::milliseconds wait, const WaitForPipe& waitForPipe,
                                   const ReadSome& read);

}  // namespace envhatch::platform
