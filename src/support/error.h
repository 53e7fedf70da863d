#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace envhatch {

// The one error type: a text for the user, which may span several lines.
struct Error {
  std::string text;
};

template <typename T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string text) {
  return std::unexpected(Error{std::move(text)});
}

// Passes `cause` on with this step's context in front: "context: cause".
inline std::unexpected<Error> fail(std::string_view context, const Error& cause) {
  return fail(std::string(context) + ": " + cause.text);
}

}  // namespace envhatch
