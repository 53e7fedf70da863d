/*
 * Sends text to a C file or appends it to a caller's string; standard output and standard error
 * each have one shared object, made on first use.
 */
#include "support/output.h"

namespace envhatch {

Output& Output::standard() {
  static Output output(stdout);
  return output;
}

Output& Output::errors() {
  static Output output(stderr);
  return output;
}

Output& Output::operator<<(std::string_view text) {
  if (into_ != nullptr) {
    into_->append(text);
  } else if (!text.empty()) {
    std::fwrite(text.data(), 1, text.size(), file_);
  }
  return *this;
}

void Output::flush() {
  if (file_ != nullptr) std::fflush(file_);
}

}  // namespace envhatch
