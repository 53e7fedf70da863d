#include "net/answer_budget.h"

#include <algorithm>

namespace envhatch::net {

AnswerBudget::AnswerBudget(std::size_t limit, std::size_t guess) : limit_(limit), guess_(guess) {}

bool AnswerBudget::mayStart() const {
  if (answers_.empty()) return true;
  std::size_t now = counted();
  return now <= limit_ && guess_ <= limit_ - now;
}

void AnswerBudget::started(std::size_t index) { answers_[index] = Answer{}; }

void AnswerBudget::grew(std::size_t index, std::optional<std::size_t> announced,
                        std::size_t received) {
  auto found = answers_.find(index);
  if (found == answers_.end() || found->second.over) return;
  found->second.announced = announced;
  found->second.received = received;
  if (announced) guess_ = std::max(guess_, *announced);
}

void AnswerBudget::finished(std::size_t index, std::size_t size) {
  auto found = answers_.find(index);
  if (found == answers_.end()) return;
  found->second.over = true;
  found->second.received = size;
  guess_ = std::max(guess_, size);
}

void AnswerBudget::released(std::size_t index) { answers_.erase(index); }

std::size_t AnswerBudget::counted() const {
  std::size_t sum = 0;
  for (const auto& [index, answer] : answers_) {
    std::size_t bytes = answer.received;
    if (!answer.over) bytes = std::max(bytes, answer.announced.value_or(guess_));
    sum += bytes;
  }
  return sum;
}

}  // namespace envhatch::net
