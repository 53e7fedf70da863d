#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace envhatch::net {

// How many bytes the answers of requests sent together may hold at once, besides the answer
// next in turn. Reading one request after another holds one answer of up to kAnswerLimit
// (32 MiB) at a time.
inline constexpr std::size_t kTogetherBudget = 64 * 1024 * 1024;

// An answer of unknown length is let grow by a hundredth of the budget at a time: a share for
// each of the most requests under way at once (kConcurrentTransfers), so that they all fit.
inline constexpr std::size_t kBudgetShares = 100;

// One answer of the requests sent together, as the budget sees it; answers are listed in the
// order they are handed on, the next in turn first.
struct HeldAnswer {
  enum class State {
    Waiting,   // not under way: not sent yet, or between attempts
    UnderWay,  // its body arrives
    Over,      // waits for those before it to be handed on
  };
  State state = State::Waiting;
  std::size_t held = 0;  // bytes its body holds
  // Its announced length, or the size that an earlier attempt outgrew its allowance at.
  std::optional<std::size_t> expected;
};

// What the budget lets each answer do, and whether one more request may go out.
struct BudgetShare {
  // Per answer under way: the bytes its body may hold; the transfer is cut (and sent again
  // later) rather than let hold more. Other answers: 0.
  std::vector<std::size_t> allowance;
  // Per waiting answer: whether it may go out now.
  std::vector<bool> mayStart;
  bool roomForMore = false;  // one more request, of unknown length, may go out
};

// Shares `limit` bytes among the answers in order: each takes what it holds or is announced
// to hold, or, without an announced length, what it holds and one share more, while the
// budget lasts; an answer that does not fit may hold only what it holds. The next answer in
// turn is never held back: its allowance has no bound here, and it may always go out. So the
// bytes held stay within `limit` plus that one answer, whatever the order of sizes.
BudgetShare shareBudget(std::span<const HeldAnswer> answers, std::size_t limit = kTogetherBudget);

}  // namespace envhatch::net
