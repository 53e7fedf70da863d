#pragma once

#include <cstddef>
#include <string>

namespace envhatch::wipe {

// Overwrites `size` bytes at `data` with zeros. Unlike a plain memset, it is never left out
// by the compiler because nothing reads the memory afterwards.
void bytes(void* data, size_t size);

// Overwrites `size` bytes at `data` with zeros as bytes() does, but the whole pages among
// them are handed back to the system where it allows, instead of written: they read as zeros
// afterwards and take no memory until written again. Wiping a large buffer so does not bring
// its pages back in, and the part of an answer already read can be wiped while the rest is.
void release(void* data, size_t size);

// Overwrites every byte that `text` owns, up to its capacity (where longer content it held
// before may still lie), and leaves it empty; its memory stays with it.
void text(std::string& text);

// Wipes `target` with `Wipe` when it goes out of scope, however the scope is left.
template <typename T, void (*Wipe)(T&)>
class AtExit {
 public:
  explicit AtExit(T& target) : target_(target) {}
  AtExit(const AtExit&) = delete;
  AtExit& operator=(const AtExit&) = delete;
  ~AtExit() { Wipe(target_); }

 private:
  T& target_;
};

using TextAtExit = AtExit<std::string, text>;

}  // namespace envhatch::wipe
