#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/files.h"
#include "support/scoped_temp_dir_testing.h"

namespace envhatch::platform {
namespace {

class WindowsFiles : public ::testing::Test {
 protected:
  std::string path(const char* name) const { return (root_ / name).string(); }
  static std::string read(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
  }
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(root_)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  testing::ScopedTempDir temp_;
  std::filesystem::path root_ = temp_.path();
};

TEST_F(WindowsFiles, ReadTellsMissingFromUnreadable) {
  // Names are UTF-8 to the program and UTF-16 to the system.
  std::filesystem::create_directory(root_ / "sub");
  std::ofstream(root_ / "sub" / std::filesystem::path(u8"\u00e4.txt"), std::ios::binary)
      << "content\r\n";
  std::filesystem::create_directory(root_ / "directory");
  const std::string named = root_.string() + "\\sub\\\xC3\xA4.txt";

  const auto wait = std::chrono::milliseconds(100);
  Result<std::optional<std::string>> read = readFile(named, 64, wait);
  ASSERT_TRUE(read && *read) << (read ? "missing" : read.error().text);
  EXPECT_EQ(**read, "content\r\n");
  for (const char* missing : {"missing", "missing\\dir\\file"}) {
    Result<std::optional<std::string>> none = readFile(path(missing), 64, wait);
    ASSERT_TRUE(none) << none.error().text;
    EXPECT_FALSE(*none);
  }
  Result<std::optional<std::string>> directory = readFile(path("directory"), 64, wait);
  ASSERT_FALSE(directory);
  EXPECT_TRUE(directory.error().text.starts_with("open " + path("directory") + ": "));
  Result<std::optional<std::string>> small = readFile(named, 4, wait);
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().text, named + " is larger than 4 bytes");
  // A device never ends.
  Result<std::optional<std::string>> device = readFile("NUL", 64, wait);
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error().text, "NUL is neither a regular file nor a pipe");

  Result<std::optional<RegularFile>> limited = readRegularFile(named, 4);
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().text, named + " is larger than 4 bytes");
}

TEST_F(WindowsFiles, ListsFilesDepthFirstInByteOrder) {
  temp_.write("b/z", "");
  temp_.write("b/a", "");
  temp_.write("a", "");
  Result<std::vector<std::string>> files = listFilesUnder(root_.string());
  ASSERT_TRUE(files) << files.error().text;
  const std::string base = root_.string() + "\\";
  EXPECT_EQ(*files, (std::vector<std::string>{base + "a", base + "b\\a", base + "b\\z"}));
}

TEST_F(WindowsFiles, ReplacementTakesThePlaceOnlyOnCommit) {
  std::ofstream(path(".env"), std::ios::binary) << "OLD=1\n";
  {
    Result<FileReplacement> dropped = FileReplacement::begin(path(".env"));
    ASSERT_TRUE(dropped) << dropped.error().text;
    ASSERT_TRUE(dropped->write("NEW=1\n"));
  }
  EXPECT_EQ(read(path(".env")), "OLD=1\n");
  EXPECT_EQ(entries(), std::vector<std::string>{".env"});

  for (const char* name : {".env", "fresh"}) {
    SCOPED_TRACE(name);
    Result<FileReplacement> replacement = FileReplacement::begin(path(name));
    ASSERT_TRUE(replacement) << replacement.error().text;
    ASSERT_TRUE(replacement->write("A=1\nB=2\n"));
    Result<> committed = replacement->commit();
    ASSERT_TRUE(committed) << committed.error().text;
    EXPECT_EQ(read(path(name)), "A=1\nB=2\n");
  }
  EXPECT_EQ(entries().size(), 2u);

  std::filesystem::create_directory(root_ / "directory");
  Result<FileReplacement> directory = FileReplacement::begin(path("directory"));
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().text, path("directory") + " is a directory; not replacing it");
}

}  // namespace
}  // namespace envhatch::platform
