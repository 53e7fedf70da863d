#pragma once

// For the file tests of each platform: a temporary directory, the names in it, and what a file
// holds.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/scoped_temp_dir_testing.h"

namespace envhatch::platform {

class TempFilesTest : public ::testing::Test {
 protected:
  std::string path(const char* name) const { return (root_ / name).string(); }
  // The whole content of `file`; empty when it cannot be read.
  static std::string read(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
  }

  testing::ScopedTempDir temp_;
  std::filesystem::path root_ = temp_.path();
};

}  // namespace envhatch::platform
