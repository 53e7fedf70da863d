/*
 * Walks the answers in turn order and subtracts from one running remainder what each holds or may
 * come to hold, so earlier answers are served before later ones. It keeps no state between calls.
 */
#include "net/answer_budget.h"

#include <algorithm>
#include <limits>

namespace envhatch::net {

BudgetShare shareBudget(std::span<const HeldAnswer> answers, std::size_t limit) {
  BudgetShare share;
  share.allowance.assign(answers.size(), 0);
  share.mayStart.assign(answers.size(), false);
  // At least 1, so that a limit below 100 still lets answers grow.
  const std::size_t step = std::max<std::size_t>(limit / kBudgetShares, 1);
  std::size_t left = limit;
  // Stops at 0; the unsigned remainder would wrap round otherwise.
  auto take = [&](std::size_t bytes) { left -= std::min(left, bytes); };
  for (std::size_t index = 0; index < answers.size(); ++index) {
    const HeldAnswer& answer = answers[index];
    std::size_t known = std::max(answer.held, answer.expected.value_or(0));
    if (index == 0) {
      share.allowance[index] = std::numeric_limits<std::size_t>::max();
      share.mayStart[index] = true;
      take(known);
      continue;
    }
    switch (answer.state) {
      case HeldAnswer::State::Over:
        take(answer.held);
        break;
      case HeldAnswer::State::Waiting: {
        // One that does not fit takes nothing, so a smaller one after it may still start.
        std::size_t need = answer.expected.value_or(step);
        if (need <= left) {
          share.mayStart[index] = true;
          take(need);
        }
        break;
      }
      case HeldAnswer::State::UnderWay:
        if (answer.expected) {
          std::size_t allowed = known <= left ? known : answer.held;
          share.allowance[index] = allowed;
          take(allowed);
        } else {
          // With a limit of 1000 the step is 10: 95 held and 100 left allow 100, not 105.
          std::size_t allowed = answer.held + (left > answer.held
                                                   ? std::min(step, left - answer.held)
                                                   : 0);
          share.allowance[index] = allowed;
          take(allowed);
        }
        break;
    }
  }
  share.roomForMore = left >= step;
  return share;
}

}  // namespace envhatch::net
