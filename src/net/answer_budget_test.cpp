/*
 * Checks shareBudget against a table of cases, each giving a row of answers in turn order and the
 * shares expected under one 1000-byte limit. The first answer is exempt from that limit, and those
 * behind it divide what it leaves. One loop runs the whole table, so a new rule needs only a new
 * entry.
 */
#include "net/answer_budget.h"

#include <gtest/gtest.h>

#include <limits>

namespace envhatch::net {
namespace {

using State = HeldAnswer::State;
// The largest size, so no cap at all; the cases expect it for the first answer alone.
constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

TEST(ShareBudget, SharesTheLimitInOrderAndNeverHoldsBackTheNextInTurn) {
  struct Case {
    const char* what;
    std::vector<HeldAnswer> answers;
    // Matched to the answers by index. Zero holds an answer back: behind a first one of 900, an
    // announced 300 does not fit.
    std::vector<std::size_t> allowance;
    // Behind the first, true only for a waiting answer that fits: after 700, a 400 waits while the
    // 300 behind it may start.
    std::vector<bool> mayStart;
    // False once the limit is used up, as by 300 + 400 + 300; 900 + 50 leaves it true.
    bool roomForMore;
  };
  // A limit of 1000 bytes, shared in steps of 10.
  const Case cases[] = {
      {"announced answers that fit",
       {{State::UnderWay, 0, 300}, {State::UnderWay, 10, 400}, {State::UnderWay, 0, 300}},
       {kNone, 400, 300},
       {true, false, false},
       false},
      {"the next in turn takes its room first, whatever its size",
       {{State::UnderWay, 900, 900}, {State::UnderWay, 0, 300}, {State::Waiting, 0, 50}},
       {kNone, 0, 0},
       {true, false, true},
       true},
      {"a large answer next in turn still goes on past the limit",
       {{State::UnderWay, 5000, std::nullopt}, {State::UnderWay, 20, std::nullopt}},
       {kNone, 20},
       {true, false},
       false},
      {"answers waiting to be handed on keep their bytes",
       {{State::Waiting, 0, std::nullopt}, {State::Over, 600, std::nullopt},
        {State::UnderWay, 0, 500}},
       {kNone, 0, 0},
       {true, false, false},
       true},
      {"without a length an answer grows a step at a time",
       {{State::UnderWay, 0, std::nullopt}, {State::UnderWay, 35, std::nullopt},
        {State::UnderWay, 0, std::nullopt}},
       {kNone, 45, 10},
       {true, false, false},
       true},
      {"an answer cut before waits until its size fits",
       {{State::UnderWay, 0, 700}, {State::Waiting, 0, 400}, {State::Waiting, 0, 300}},
       {kNone, 0, 0},
       {true, false, true},
       false},
      {"a wrong announced length counts what arrived",
       {{State::UnderWay, 0, 0}, {State::UnderWay, 600, 100}, {State::UnderWay, 0, 500}},
       {kNone, 600, 0},
       {true, false, false},
       true},
  };
  for (const Case& c : cases) {
    // Names the case in a failure message, as every case fails at the same lines.
    SCOPED_TRACE(c.what);
    BudgetShare share = shareBudget(c.answers, 1000);
    EXPECT_EQ(share.allowance, c.allowance);
    EXPECT_EQ(share.mayStart, c.mayStart);
    EXPECT_EQ(share.roomForMore, c.roomForMore);
  }
}

}  // namespace
}  // namespace envhatch::net
