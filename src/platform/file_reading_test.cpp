/*
 * Drives the two bounded readers with a scripted source in place of a real file or pipe.
 * ScriptedSource answers waits and reads from two queues and notes the time or size it was given,
 * so that the tests can check what the loop asked for as well as what it returned. One table
 * covers the ways a pipe read can finish; the other tests check the time left and the sizes
 * requested.
 */
#include "platform/file_reading.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace envhatch::platform {
namespace {

using std::chrono::milliseconds;

// A file or pipe that answers each wait and each read from a script: a read gives the next
// piece ("" at the end), or nothing now when the script says so.
struct ScriptedSource {
  struct Piece {
    std::string bytes;
    bool nothingNow = false;
  };
  std::deque<Result<PipeWait>> waits;
  std::deque<Piece> pieces;
  std::vector<milliseconds> timeLeft = {};  // what each wait was given
  std::vector<size_t> wanted = {};          // what each read asked for

  Result<PipeWait> wait(milliseconds left) {
    timeLeft.push_back(left);
    // A script that has run out of waits reports readable, so a case lists only the waits that
    // matter to it.
    if (waits.empty()) return PipeWait::Readable;
    Result<PipeWait> next = waits.front();
    waits.pop_front();
    return next;
  }
  ReadOutcome read(char* buffer, size_t want) {
    wanted.push_back(want);
    // Running out of pieces is the end of the source; the loop stops on this 0.
    if (pieces.empty()) return size_t{0};
    Piece& piece = pieces.front();
    if (piece.nothingNow) {
      pieces.pop_front();
      return std::nullopt;
    }
    // A piece longer than the request is handed out in parts, the rest staying at the front of the
    // queue for the next read.
    size_t taken = std::min(want, piece.bytes.size());
    std::memcpy(buffer, piece.bytes.data(), taken);
    piece.bytes.erase(0, taken);
    if (piece.bytes.empty()) pieces.pop_front();
    return taken;
  }
  Result<std::string> readPipe(size_t maxBytes, milliseconds within) {
    return readPipeWithin(
        "p", maxBytes, within, [this](milliseconds left) { return wait(left); },
        [this](char* buffer, size_t want) { return read(buffer, want); });
  }
};

TEST(ReadPipeWithin, ReadsWhatComesUntilTheEndTheLimitOrTheTimeOut) {
  using Piece = ScriptedSource::Piece;
  const std::string timedOut = "read p: timed out after 50 ms waiting for the pipe's writer";
  struct Case {
    const char* what;
    std::deque<Result<PipeWait>> waits;
    std::deque<Piece> pieces;
    size_t maxBytes;
    std::string content, error;
  };
  // Ended leaves the loop before another read, so the piece "never" must not reach the content. At
  // the limit of 4, "abcd" is accepted because the next read asks for 1 byte and gets the end.
  const Case cases[] = {
      {"pieces to the end", {}, {{"ab"}, {"cd"}}, 100, "abcd", ""},
      {"waits and reads cut short in between",
       {PipeWait::Again, PipeWait::Readable, PipeWait::Again},
       {{"ab"}, {"", true}, {"cd"}},
       100,
       "abcd",
       ""},
      {"the writer closed its end",
       {PipeWait::Readable, PipeWait::Ended},
       {{"ab"}, {"never"}},
       100,
       "ab",
       ""},
      {"up to the limit", {}, {{"abcd"}}, 4, "abcd", ""},
      {"past the limit", {}, {{"abcde"}}, 4, "", "p is larger than 4 bytes"},
      {"quiet at once", {PipeWait::Quiet}, {{"ab"}}, 100, "", timedOut},
      {"quiet after a piece",
       {PipeWait::Readable, PipeWait::Quiet},
       {{"ab"}, {"cd"}},
       100,
       "",
       timedOut},
      {"a failed wait", {fail("read p: broken")}, {{"ab"}}, 100, "", "read p: broken"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The source uses up its queues, so it works on copies of the constant case.
    ScriptedSource pipe{c.waits, c.pieces};
    Result<std::string> read = pipe.readPipe(c.maxBytes, milliseconds(50));
    if (c.error.empty()) {
      ASSERT_TRUE(read) << read.error().text;
      EXPECT_EQ(*read, c.content);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().text, c.error);
    }
  }
}

TEST(ReadPipeWithin, EachWaitIsGivenTheTimeLeft) {
  ScriptedSource pipe{{PipeWait::Again, PipeWait::Again}, {{"ab"}}};
  ASSERT_TRUE(pipe.readPipe(100, milliseconds(10000)));
  // Two waits cut short, one before the read of "ab" and one before the read that finds the end.
  ASSERT_EQ(pipe.timeLeft.size(), 4u);
  EXPECT_LE(pipe.timeLeft.front(), milliseconds(10000));
  // Some time passes between setting the deadline and the first wait; a whole second is allowed
  // for it.
  EXPECT_GT(pipe.timeLeft.front(), milliseconds(9000));
  // Sorted when seen from the back: the time left may stay equal but must not grow.
  EXPECT_TRUE(std::is_sorted(pipe.timeLeft.rbegin(), pipe.timeLeft.rend()));
}

TEST(ReadToEnd, AsksForOneByteMoreThanTheLimitLeaves) {
  ScriptedSource file{{}, {{"abc"}, {"", true}, {"d"}}};
  Result<std::string> read =
      readToEnd("f", 5, [&](char* buffer, size_t want) { return file.read(buffer, want); });
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_EQ(*read, "abcd");
  // With a limit of 5: 6 while nothing is held, 3 after "abc", 3 again because the empty-handed
  // read added nothing, and 2 after "d", which meets the end.
  EXPECT_EQ(file.wanted, (std::vector<size_t>{6, 3, 3, 2}));
  EXPECT_TRUE(file.timeLeft.empty());

  // An error from the read callback comes through with its text unchanged.
  Result<std::string> failed =
      readToEnd("f", 5, [](char*, size_t) -> ReadOutcome { return fail("read f: gone"); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "read f: gone");
}

}  // namespace
}  // namespace envhatch::platform
