#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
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

// The read end of a pipe whose writer has written `content` and closed its end.
class EndedPipe {
 public:
  explicit EndedPipe(const std::string& content) {
    EXPECT_EQ(::pipe(ends_), 0);
    EXPECT_EQ(::write(ends_[1], content.data(), content.size()),
              static_cast<ssize_t>(content.size()));
    ::close(ends_[1]);
  }
  EndedPipe(const EndedPipe&) = delete;
  EndedPipe& operator=(const EndedPipe&) = delete;
  ~EndedPipe() { ::close(ends_[0]); }
  // The name a shell's process substitution gives such a pipe.
  std::string path() const { return "/dev/fd/" + std::to_string(ends_[0]); }

 private:
  int ends_[2] = {-1, -1};
};

TEST_F(FilesTest, ReadFileTakesRegularFilesAndPipesUpToTheirLimits) {
  const std::string text = "-----BEGIN CERTIFICATE-----\n";
  temp_.write("ca.pem", text);
  std::filesystem::create_directory(root_ / "directory");
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  EndedPipe ended(text);
  EndedPipe endless(std::string(2000, 'x'));
  const std::string tooLarge = " is larger than " + std::to_string(text.size() - 1) + " bytes";
  struct Case {
    const char* what;
    std::string path;
    size_t maxBytes;
    std::string content, error;
  };
  const Case cases[] = {
      {"regular file", path("ca.pem"), text.size(), text, ""},
      {"regular file over the limit", path("ca.pem"), text.size() - 1, "",
       path("ca.pem") + tooLarge},
      {"pipe whose writer is done", ended.path(), text.size(), text, ""},
      {"pipe that goes on past the limit", endless.path(), 1000, "",
       endless.path() + " is larger than 1000 bytes"},
      // Opening it waits for nobody, and neither does the read past its time.
      {"FIFO without a writer", path("fifo"), 1000, "",
       "read " + path("fifo") + ": timed out after 50 ms waiting for the pipe's writer"},
      {"endless device", "/dev/zero", 1000, "", "/dev/zero is neither a regular file nor a pipe"},
      {"directory", path("directory"), 1000, "",
       path("directory") + " is neither a regular file nor a pipe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<std::optional<std::string>> read =
        readFile(c.path, c.maxBytes, std::chrono::milliseconds(50));
    if (c.error.empty()) {
      ASSERT_TRUE(read) << read.error().text;
      ASSERT_TRUE(*read);
      EXPECT_EQ(**read, c.content);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().text, c.error);
    }
  }
  Result<std::optional<std::string>> missing =
      readFile(path("missing/ca.pem"), 1000, std::chrono::milliseconds(50));
  ASSERT_TRUE(missing) << missing.error().text;
  EXPECT_FALSE(*missing);
}

TEST_F(FilesTest, ReadFileWaitsForAWriterThatOpensTheFifoLater) {
  // A FIFO that no writer has opened yet reads as ended at once; the reader must wait for
  // the writer instead of taking that for an empty file.
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  std::thread writer([fifo = path("fifo")] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // O_RDWR does not wait for a reader, so a reader that gave up early cannot hold the
    // test up.
    int descriptor = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(descriptor, 0);
    EXPECT_EQ(::write(descriptor, "late", 4), 4);
    ::close(descriptor);
  });
  Result<std::optional<std::string>> read = readFile(path("fifo"), 1000, std::chrono::seconds(20));
  writer.join();
  ASSERT_TRUE(read) << read.error().text;
  ASSERT_TRUE(*read);
  EXPECT_EQ(**read, "late");
}

TEST_F(FilesTest, ListFilesUnderTakesRegularFilesAndNeverFollowsALinkIntoADirectory) {
  temp_.write("tree/a.pem", "");
  temp_.write("tree/sub/b.pem", "");
  ASSERT_EQ(::mkfifo(path("tree/fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("/dev/zero", path("tree/zero").c_str()), 0);
  ASSERT_EQ(::symlink("sub/b.pem", path("tree/link.pem").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", path("tree/dangling.pem").c_str()), 0);
  // A loop, were links to directories followed.
  ASSERT_EQ(::symlink("..", path("tree/sub/up").c_str()), 0);
  Result<std::vector<std::string>> files = listFilesUnder(path("tree"));
  ASSERT_TRUE(files) << files.error().text;
  EXPECT_EQ(*files, (std::vector<std::string>{path("tree/a.pem"), path("tree/dangling.pem"),
                                              path("tree/link.pem"), path("tree/sub/b.pem")}));

  // The root is what the user named: listed whatever it is, for the reader to judge.
  Result<std::vector<std::string>> fifo = listFilesUnder(path("tree/fifo"));
  ASSERT_TRUE(fifo) << fifo.error().text;
  EXPECT_EQ(*fifo, std::vector<std::string>{path("tree/fifo")});
}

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
