#include "net/answer_budget.h"

#include <gtest/gtest.h>

namespace envhatch::net {
namespace {

constexpr std::size_t MiB = 1024 * 1024;

// Starts requests from `first` on while the budget lets them go, up to `most`; gives how many
// started.
std::size_t startWhileAllowed(AnswerBudget& budget, std::size_t first, std::size_t most = 100) {
  std::size_t index = first;
  while (index < first + most && budget.mayStart()) budget.started(index++);
  return index - first;
}

TEST(AnswerBudget, StartsAsManyAsTheGuessedAnswersFit) {
  struct Case {
    const char* what;
    std::size_t guess;
    std::size_t started;
  };
  const Case cases[] = {
      {"small answers: all of them", 3000, 100},
      {"nothing seen yet", 0, 100},
      {"answers near the size limit: two", 32 * MiB - 100, 2},
      {"one answer fills the budget: one at a time", 64 * MiB, 1},
      {"larger than the budget: still one", 100 * MiB, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AnswerBudget budget(64 * MiB, c.guess);
    EXPECT_EQ(startWhileAllowed(budget, 0), c.started);
  }
}

TEST(AnswerBudget, AnswersWaitingToBeHandedOnKeepTheirPlace) {
  AnswerBudget budget(64 * MiB, 32 * MiB);
  ASSERT_EQ(startWhileAllowed(budget, 0), 2u);
  // The second answer is over before the first: it holds its bytes until it is handed on.
  budget.grew(0, 32 * MiB, 1 * MiB);
  budget.finished(1, 32 * MiB);
  EXPECT_FALSE(budget.mayStart());
  budget.finished(0, 32 * MiB);
  budget.released(0);
  EXPECT_EQ(budget.counted(), 32 * MiB);
  budget.released(1);
  EXPECT_EQ(budget.counted(), 0u);
  EXPECT_EQ(startWhileAllowed(budget, 2), 2u);
}

TEST(AnswerBudget, WhatTheAnswersUnderWayShowChangesTheCount) {
  AnswerBudget budget(64 * MiB, 4096);
  ASSERT_EQ(startWhileAllowed(budget, 0, 10), 10u);
  EXPECT_EQ(budget.counted(), 10 * 4096u);

  // A large announced length counts at once, and is the new guess for the nine not yet heard
  // from: nothing more starts.
  budget.grew(0, 40 * MiB, 0);
  EXPECT_EQ(budget.counted(), 10 * 40 * MiB);
  EXPECT_FALSE(budget.mayStart());

  // An answer without a length counts as the guess until it brings more; one that brings more
  // than it announced counts what it brought.
  budget.grew(1, std::nullopt, 50 * MiB);
  budget.grew(2, 10, 2 * MiB);
  EXPECT_EQ(budget.counted(), 40 * MiB + 50 * MiB + 2 * MiB + 7 * 40 * MiB);

  for (std::size_t index = 0; index < 10; ++index) {
    budget.finished(index, 100);
    budget.released(index);
  }
  EXPECT_EQ(budget.counted(), 0u);
  // The guess stays at the largest answer seen.
  EXPECT_EQ(startWhileAllowed(budget, 10), 1u);
}

}  // namespace
}  // namespace envhatch::net
