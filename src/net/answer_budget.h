#pragma once

#include <cstddef>
#include <map>
#include <optional>

namespace envhatch::net {

// How many bytes the answers of requests sent together may hold at once. Reading one request
// after another holds one answer of up to kAnswerLimit (32 MiB) at a time.
inline constexpr std::size_t kTogetherBudget = 64 * 1024 * 1024;

// Decides when one more of the requests sent together may start, so that the bytes their
// answers hold stay within a limit. The answer of a request counts
// - while it is under way and has announced no length: as the guess, the largest answer seen
//   so far, or as the bytes it has brought when they are more;
// - while it is under way with an announced length: as that length, or as the bytes it has
//   brought when they are more (the length was wrong);
// - once it is over and waits for those before it to be handed on: as its bytes;
// - once it is handed on or dropped: not at all.
// A request may start when nothing is counted, or when one more answer of the guessed size
// still fits. So answers about the size of the guess go out about limit ÷ guess at a time,
// and one at a time once a single one fills the limit.
class AnswerBudget {
 public:
  // `guess`: the largest answer seen before these requests.
  AnswerBudget(std::size_t limit, std::size_t guess);

  bool mayStart() const;
  void started(std::size_t index);
  // What is known of the answer under way: its announced length, and the bytes it brought.
  void grew(std::size_t index, std::optional<std::size_t> announced, std::size_t received);
  // The answer is over, holding `size` bytes, and waits to be handed on.
  void finished(std::size_t index, std::size_t size);
  // The answer was handed on, or dropped.
  void released(std::size_t index);

  std::size_t counted() const;

 private:
  struct Answer {
    std::optional<std::size_t> announced;
    std::size_t received = 0;
    bool over = false;
  };

  std::size_t limit_;
  std::size_t guess_;
  std::map<std::size_t, Answer> answers_;
};

}  // namespace envhatch::net
