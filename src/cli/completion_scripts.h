#pragma once

#include <string>

namespace envhatch::cli {

// Completion scripts for the program named `program`. Each registers completion for that
// name, asks `program __complete ...` (or __completeNoDesc without descriptions) for the
// candidates and honours every directive bit.
std::string bashScript(const std::string& program, bool descriptions);
std::string zshScript(const std::string& program, bool descriptions);
std::string fishScript(const std::string& program, bool descriptions);
std::string powershellScript(const std::string& program, bool descriptions);

}  // namespace envhatch::cli
