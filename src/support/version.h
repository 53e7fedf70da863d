#pragma once

namespace envhatch {

// The program's version as its version line shows it ("v0.8").
extern const char* const kVersion;

}  // namespace envhatch
