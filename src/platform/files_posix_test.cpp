#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/files.h"

namespace envhatch::platform {
namespace {

class OutputFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "envhatch-files-XXXXXX");
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::string path(const char* name) const { return (root_ / name).string(); }
  static std::string read(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
  }
  static mode_t modeOf(const std::string& file) {
    struct stat info {};
    EXPECT_EQ(::stat(file.c_str(), &info), 0);
    return info.st_mode & 07777;
  }

  std::filesystem::path root_;
};

TEST_F(OutputFileTest, NewFileIsPrivateAndGetsEveryWrite) {
  Result<OutputFile> file = OutputFile::create(path(".env"));
  ASSERT_TRUE(file) << file.error().text;
  ASSERT_TRUE(file->write("A=1\n"));
  ASSERT_TRUE(file->write("B=2\n"));
  ASSERT_TRUE(file->close());
  EXPECT_EQ(read(path(".env")), "A=1\nB=2\n");
  EXPECT_EQ(modeOf(path(".env")), 0600u);
}

TEST_F(OutputFileTest, ExistingFileIsTruncatedAndKeepsItsMode) {
  std::ofstream(path(".env")) << "OLD=a much longer line than the new one\n";
  ASSERT_EQ(::chmod(path(".env").c_str(), 0640), 0);
  Result<OutputFile> file = OutputFile::create(path(".env"));
  ASSERT_TRUE(file) << file.error().text;
  ASSERT_TRUE(file->write("N=1\n"));
  ASSERT_TRUE(file->close());
  EXPECT_EQ(read(path(".env")), "N=1\n");
  EXPECT_EQ(modeOf(path(".env")), 0640u);
}

TEST_F(OutputFileTest, FailuresNameTheOperationAndTheFile) {
  Result<OutputFile> directory = OutputFile::create(root_.string());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().text, "open " + root_.string() + ": is a directory");

  Result<OutputFile> missing = OutputFile::create(path("no/such"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "open " + path("no/such") + ": no such file or directory");

  Result<OutputFile> full = OutputFile::create("/dev/full");
  ASSERT_TRUE(full) << full.error().text;
  Result<> written = full->write("A=1\n");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text, "write /dev/full: no space left on device");
}

}  // namespace
}  // namespace envhatch::platform
