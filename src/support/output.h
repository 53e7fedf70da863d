#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace envhatch {

// Where text goes: standard output or standard error (through the C library's buffered
// files), or a string, which tests read. It takes the place of an output stream, whose library
// a run would otherwise set up at every start.
class Output {
 public:
  static Output& standard();  // standard output
  static Output& errors();    // standard error
  // Gathers the text in `into`.
  explicit Output(std::string& into) : into_(&into) {}
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  Output& operator<<(std::string_view text);
  Output& operator<<(const char* text) { return *this << std::string_view(text); }
  Output& operator<<(const std::string& text) { return *this << std::string_view(text); }
  Output& operator<<(char c) { return *this << std::string_view(&c, 1); }
  Output& operator<<(int number) { return *this << std::to_string(number); }

  // Hands what was written so far on to the file.
  void flush();

 private:
  explicit Output(std::FILE* file) : file_(file) {}

  std::FILE* file_ = nullptr;
  std::string* into_ = nullptr;
};

}  // namespace envhatch
