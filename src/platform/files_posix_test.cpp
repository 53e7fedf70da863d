#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/files.h"
#include "support/scoped_temp_dir.h"

namespace envhatch::platform {
namespace {

// A temporary directory, and the content and mode of files in it.
class FilesTest : public ::testing::Test {
 protected:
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

  testing::ScopedTempDir temp_;
  std::filesystem::path root_ = temp_.path();
};

// Replacing a file leaves nothing beside it but the file itself.
class FileReplacementTest : public FilesTest {
 protected:
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(root_)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  Result<> replace(const std::string& file, std::string_view content) {
    Result<FileReplacement> replacement = FileReplacement::begin(file);
    if (!replacement) return std::unexpected(replacement.error());
    if (Result<> written = replacement->write(content); !written) return written;
    return replacement->commit();
  }
};

TEST_F(FileReplacementTest, NewFileIsPrivateAndExistingFileKeepsModeAndOwner) {
  ASSERT_TRUE(replace(path(".env"), "A=1\n"));
  EXPECT_EQ(read(path(".env")), "A=1\n");
  EXPECT_EQ(modeOf(path(".env")), 0600u);

  std::ofstream(path(".env")) << "OLD=a much longer line than the new one\n";
  ASSERT_EQ(::chmod(path(".env").c_str(), 0640), 0);
  // Only a privileged user can give a file away, so only then is the owner part of the test.
  const bool privileged = ::geteuid() == 0;
  if (privileged) {
    ASSERT_EQ(::chown(path(".env").c_str(), 1000, 1000), 0);
  }
  Result<> replaced = replace(path(".env"), "N=1\n");
  ASSERT_TRUE(replaced) << replaced.error().text;
  EXPECT_EQ(read(path(".env")), "N=1\n");
  EXPECT_EQ(modeOf(path(".env")), 0640u);
  if (privileged) {
    struct stat info {};
    ASSERT_EQ(::stat(path(".env").c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 1000u);
    EXPECT_EQ(info.st_gid, 1000u);
  }
  EXPECT_EQ(entries(), std::vector<std::string>{".env"});
}

TEST_F(FileReplacementTest, OldFileStaysWholeUntilCommit) {
  std::ofstream(path(".env")) << "OLD=1\n";
  {
    Result<FileReplacement> replacement = FileReplacement::begin(path(".env"));
    ASSERT_TRUE(replacement) << replacement.error().text;
    ASSERT_TRUE(replacement->write("NEW=1\n"));
    EXPECT_EQ(read(path(".env")), "OLD=1\n");
    EXPECT_EQ(entries().size(), 2u);
    // Dropped without commit, as after a failed write.
  }
  EXPECT_EQ(read(path(".env")), "OLD=1\n");
  EXPECT_EQ(entries(), std::vector<std::string>{".env"});
}

TEST_F(FileReplacementTest, RefusesWhatIsNotARegularFile) {
  std::ofstream(path("target")) << "TARGET=1\n";
  ASSERT_EQ(::symlink("target", path("link").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", path("dangling").c_str()), 0);
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(root_ / "directory");
  struct Case {
    const char* name;
    std::string error;
  };
  const Case cases[] = {
      {"link", path("link") + " is a symbolic link; not replacing it"},
      {"dangling", path("dangling") + " is a symbolic link; not replacing it"},
      {"fifo", path("fifo") + " is not a regular file; not replacing it"},
      {"directory", path("directory") + " is a directory; not replacing it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<FileReplacement> replacement = FileReplacement::begin(path(c.name));
    ASSERT_FALSE(replacement);
    EXPECT_EQ(replacement.error().text, c.error);
  }
  EXPECT_EQ(read(path("target")), "TARGET=1\n");
  EXPECT_EQ(entries(),
            (std::vector<std::string>{"dangling", "directory", "fifo", "link", "target"}));
}

}  // namespace
}  // namespace envhatch::platform
