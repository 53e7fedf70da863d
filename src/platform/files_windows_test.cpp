/*
 * Runs the file functions against real files and pipes on Windows and checks both results and
 * error wording. The fixture tests work in a temporary directory and look at it with the standard
 * library, so the outcome is not judged by the code under test alone. The pipe test needs a second
 * thread, because the writing end waits for its reader to connect. Expected errors are mostly
 * compared whole, so rewording a message in the file functions breaks these tests.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/files_testing.h"
#include "support/text.h"

namespace envhatch::platform {
namespace {

class WindowsFiles : public TempFilesTest {
 protected:
  // Directory iteration has no promised order, so callers compare a single name or just the count.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(root_)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }
};

TEST_F(WindowsFiles, ReadTellsMissingFromUnreadable) {
  // Names are UTF-8 to the program and UTF-16 to the system.
  std::filesystem::create_directory(root_ / "sub");
  std::ofstream(root_ / "sub" / std::filesystem::path(u8"\u00e4.txt"), std::ios::binary)
      << "content\r\n";
  std::filesystem::create_directory(root_ / "directory");
  // The bytes C3 A4 are the UTF-8 form of U+00E4, so this names the file created just above.
  const std::string named = root_.string() + "\\sub\\\xC3\xA4.txt";

  const auto wait = std::chrono::milliseconds(100);
  Result<std::optional<std::string>> read = readFile(named, 64, wait);
  ASSERT_TRUE(read && *read) << (read ? "missing" : read.error().text);
  EXPECT_EQ(**read, "content\r\n");
  // The first name lacks only the file, the second its directory too. Windows has a separate error
  // code for each, and both must come back as an empty optional, not as an error.
  for (const char* missing : {"missing", "missing\\dir\\file"}) {
    Result<std::optional<std::string>> none = readFile(path(missing), 64, wait);
    ASSERT_TRUE(none) << none.error().text;
    EXPECT_FALSE(*none);
  }
  // A directory already fails at the open. Only the start of the message is compared, since the
  // rest is the reason for the system's error code.
  Result<std::optional<std::string>> directory = readFile(path("directory"), 64, wait);
  ASSERT_FALSE(directory);
  EXPECT_TRUE(directory.error().text.starts_with("open " + path("directory") + ": "));
  // The file holds 9 bytes, so its size exceeds the limit of 4 before anything is read.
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

// A named pipe's writer that sends `sent` once the reader is there, and then closes its end
// (once the reader has taken all) or keeps it open while the read lasts.
TEST(WindowsPipes, ReadFileTakesWhatTheWriterSendsWithinTheWait) {
  // The process id keeps test runs at the same time apart; a number added per case gives each its
  // own pipe.
  const std::string base = "\\\\.\\pipe\\envhatch-test-" + std::to_string(::GetCurrentProcessId());
  struct Case {
    const char* what;
    std::string sent;
    bool closes;
    size_t maxBytes;
    // An empty `error` means that the read must succeed with `content`.
    std::string content, error;  // PATH stands for the pipe's name
  };
  const std::string timedOut = "read PATH: timed out after 200 ms waiting for the pipe's writer";
  const Case cases[] = {
      {"ended within the wait", "abc", true, 64, "abc", ""},
      {"ended without a byte", "", true, 64, "", ""},
      {"more than allowed", "abcdef", true, 4, "", "PATH is larger than 4 bytes"},
      {"a writer that sends nothing", "", false, 64, "", timedOut},
      {"a writer that goes quiet", "abc", false, 64, "", timedOut},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = base + "-" + std::to_string(++number);
    // The 65536-byte buffers hold any case's few bytes, so the writer need not wait for them to be
    // read.
    HANDLE server = ::CreateNamedPipeA(path.c_str(), PIPE_ACCESS_OUTBOUND,
                                       PIPE_TYPE_BYTE | PIPE_WAIT, 1, 65536, 65536, 0, nullptr);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    std::thread writer([&] {
      // Fails with ERROR_PIPE_CONNECTED when the reader came first, which is as good.
      ::ConnectNamedPipe(server, nullptr);
      DWORD written = 0;
      if (!c.sent.empty()) {
        ::WriteFile(server, c.sent.data(), static_cast<DWORD>(c.sent.size()), &written, nullptr);
      }
      if (c.closes) {
        // Returns once the reader has taken everything, or has gone.
        ::FlushFileBuffers(server);
        ::CloseHandle(server);
      }
    });
    Result<std::optional<std::string>> read =
        readFile(path, c.maxBytes, std::chrono::milliseconds(200));
    // The thread uses `server` and `c` by reference, so it must end before the handle is closed
    // here or the next case begins.
    writer.join();
    // Held open until now, so that the reader saw a quiet pipe and ran into its 200 ms limit; an
    // earlier close would have looked like the end of the data.
    if (!c.closes) ::CloseHandle(server);
    if (c.error.empty()) {
      ASSERT_TRUE(read && *read) << (read ? "missing" : read.error().text);
      EXPECT_EQ(**read, c.content);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().text, text::replaceAll(c.error, "PATH", path));
    }
  }
}

TEST_F(WindowsFiles, ListsFilesDepthFirstInByteOrder) {
  // Written out of order, so the expected order must come from the listing itself.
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
    // Goes out of scope without a commit, which must leave the old content and no temporary file
    // beside it.
    Result<FileReplacement> dropped = FileReplacement::begin(path(".env"));
    ASSERT_TRUE(dropped) << dropped.error().text;
    ASSERT_TRUE(dropped->write("NEW=1\n"));
  }
  EXPECT_EQ(read(path(".env")), "OLD=1\n");
  EXPECT_EQ(entries(), std::vector<std::string>{".env"});

  // One name exists already and the other does not; commit must handle both.
  for (const char* name : {".env", "fresh"}) {
    SCOPED_TRACE(name);
    Result<FileReplacement> replacement = FileReplacement::begin(path(name));
    ASSERT_TRUE(replacement) << replacement.error().text;
    ASSERT_TRUE(replacement->write("A=1\nB=2\n"));
    Result<> committed = replacement->commit();
    ASSERT_TRUE(committed) << committed.error().text;
    // Read while `replacement` still exists: commit has closed the new file, which was opened
    // without sharing.
    EXPECT_EQ(read(path(name)), "A=1\nB=2\n");
  }
  // Just `.env` and `fresh`; a leftover temporary file would raise the count.
  EXPECT_EQ(entries().size(), 2u);

  std::filesystem::create_directory(root_ / "directory");
  Result<FileReplacement> directory = FileReplacement::begin(path("directory"));
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().text, path("directory") + " is a directory; not replacing it");
}

}  // namespace
}  // namespace envhatch::platform
