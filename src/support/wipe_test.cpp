/*
 * Checks that wiping leaves zeros in exactly the bytes asked for and keeps everything around them.
 * The string tests look at the whole capacity, since old content can lie past the end, and also
 * check that the string keeps its memory. The raw buffer tests refill with 's' and compare byte by
 * byte, so both a missed byte and one wiped too far show up.
 */
#include "support/wipe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace envhatch::wipe {
namespace {

// Whether every byte of the string's memory, up to its capacity, is zero.
bool allZero(const std::string& text) {
  return std::all_of(text.data(), text.data() + text.capacity(), [](char c) { return c == 0; });
}

TEST(WipeText, ZeroesTheWholeCapacityAndKeepsTheMemory) {
  struct Case {
    const char* what;
    size_t length, keep;  // content written, then cut to `keep` bytes
  };
  const Case cases[] = {
      {"held in the object itself", 10, 10},
      {"on the heap", 1000, 1000},
      {"cut short: the old tail too", 1000, 3},
      {"empty", 0, 0},
      {"many pages, handed back", 1 << 20, 1 << 20},
      {"many pages, cut short", 1 << 20, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string secret(c.length, 's');
    // Cutting 1000 bytes to 3 changes only the length, so old 's' bytes remain beyond the end for
    // the capacity check to find.
    secret.resize(c.keep);
    const char* memory = secret.data();
    const size_t capacity = secret.capacity();
    text(secret);
    EXPECT_TRUE(secret.empty());
    EXPECT_EQ(secret.data(), memory);
    EXPECT_EQ(secret.capacity(), capacity);
    EXPECT_TRUE(allZero(secret));
  }
}

TEST(WipeAtExit, WipesWhenTheScopeIsLeft) {
  std::string secret(100, 's');
  for (bool early : {true, false}) {
    SCOPED_TRACE(early ? "left early" : "left at the end");
    // The round before left the string empty, so it is filled again.
    secret.assign(100, 's');
    [&] {
      TextAtExit wiped(secret);
      if (early) return;
      // The guard holds a reference, so text added after it was made is wiped too.
      secret += "more";
    }();
    EXPECT_TRUE(secret.empty());
    EXPECT_TRUE(allZero(secret));
  }
}

TEST(WipeRelease, ZeroesExactlyTheGivenBytes) {
  // Around the pages handed back lie the ragged ends, written; the bytes outside are kept.
  std::vector<char> buffer(5 * 4096 + 300, 's');
  struct Case {
    size_t from, size;
  };
  // With 4096-byte pages, 100 bytes stay under the two-page minimum and are written plainly, while
  // 8192 just meets it.
  for (const Case& c : {Case{0, buffer.size()}, Case{1, 3 * 4096}, Case{4095, 4 * 4096 + 2},
                        Case{17, 100}, Case{8192, 8192}}) {
    SCOPED_TRACE(testing::Message() << c.from << "+" << c.size);
    std::fill(buffer.begin(), buffer.end(), 's');
    release(buffer.data() + c.from, c.size);
    for (size_t i = 0; i < buffer.size(); ++i) {
      const bool inside = i >= c.from && i < c.from + c.size;
      ASSERT_EQ(buffer[i], inside ? 0 : 's') << "byte " << i;
    }
  }
}

TEST(WipeBytes, ZeroesExactlyTheGivenBytes) {
  char buffer[8] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
  bytes(buffer + 2, 4);
  EXPECT_EQ(std::string(buffer, 8), std::string("ab\0\0\0\0gh", 8));
  bytes(buffer, 0);
  EXPECT_EQ(buffer[0], 'a');
}

}  // namespace
}  // namespace envhatch::wipe
