/*
 * Runs reading, listing and replacing against real files, FIFOs, links and signals in a temporary
 * directory, and compares contents, modes, leftovers and exact error texts. The fixtures build on
 * one another: the one for replacement adds a sorted view of the directory, and the one for
 * signals adds a handler that records what is on disk at the moment of delivery. Handler and test
 * body share plain globals, which the body must fill or reset before it raises a signal. Many
 * replacement tests run once for a temporary file with a name and once for one without, as the two
 * take different paths through begin and commit.
 */
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/files_testing.h"

namespace envhatch::platform {
namespace {

// A temporary directory, and the content and mode of files in it.
class FilesTest : public TempFilesTest {
 protected:
  static mode_t modeOf(const std::string& file) {
    struct stat info {};
    EXPECT_EQ(::stat(file.c_str(), &info), 0);
    return info.st_mode & 07777;
  }
};

// The read end of a pipe whose writer has written `content` and closed its end.
class EndedPipe {
 public:
  // The content is written before anyone reads, so it must fit in the pipe's buffer or this write
  // would block for good. Closing the write end is what lets a reader come to an end after the
  // last byte. Fatal assertions cannot be used in a constructor, hence EXPECT.
  explicit EndedPipe(const std::string& content) {
    EXPECT_EQ(::pipe(ends_), 0);
    EXPECT_EQ(::write(ends_[1], content.data(), content.size()),
              static_cast<ssize_t>(content.size()));
    ::close(ends_[1]);
  }
  // A copy would close the same descriptor a second time, by when the number could belong to
  // another file.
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
  // Both pipes must live until the loop is over: their paths hold the descriptor's number and lead
  // nowhere once it is closed.
  EndedPipe ended(text);
  EndedPipe endless(std::string(2000, 'x'));
  // The text is 28 bytes long, so a limit of 28 must accept it and a limit of 27 must fail with
  // "is larger than 27 bytes".
  const std::string tooLarge = " is larger than " + std::to_string(text.size() - 1) + " bytes";
  struct Case {
    const char* what;
    std::string path;
    size_t maxBytes;
    std::string content, error;
  };
  // What is read from a pipe is gone, so a pipe can serve in one case only. The device and the
  // directory can both be opened for reading; their errors come from the check of the type after
  // that.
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
    // An empty error text marks a case that must succeed.
    if (c.error.empty()) {
      ASSERT_TRUE(read) << read.error().text;
      ASSERT_TRUE(*read);
      EXPECT_EQ(**read, c.content);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().text, c.error);
    }
  }
  // The directory is missing as well as the file, which gives the same ENOENT. That is no error:
  // the Result holds a value, and the optional inside it is empty.
  Result<std::optional<std::string>> missing =
      readFile(path("missing/ca.pem"), 1000, std::chrono::milliseconds(50));
  ASSERT_TRUE(missing) << missing.error().text;
  EXPECT_FALSE(*missing);
}

TEST_F(FilesTest, ReadFileWaitsForAWriterThatOpensTheFifoLater) {
  // A FIFO that no writer has opened yet reads as ended at once; the reader must wait for
  // the writer instead of taking that for an empty file.
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  // The path is built here, in the test's thread, and the writer gets its own copy.
  std::thread writer([fifo = path("fifo")] {
    // Gives the reader time to open the FIFO first. Were the writer to open, write and close
    // before that, the bytes would be dropped with the last open descriptor and the reader would
    // wait in vain.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // O_RDWR does not wait for a reader, so a reader that gave up early cannot hold the
    // test up.
    int descriptor = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    // A failure here returns from the lambda alone; the test then fails on what the reader got.
    ASSERT_GE(descriptor, 0);
    EXPECT_EQ(::write(descriptor, "late", 4), 4);
    ::close(descriptor);
  });
  // The wait is a bound and not a delay: the read ends soon after the writer closes, and 20
  // seconds leave ample room for a slow machine.
  Result<std::optional<std::string>> read = readFile(path("fifo"), 1000, std::chrono::seconds(20));
  // Joined before the first fatal assertion, since returning from the test with a joinable thread
  // would end the process.
  writer.join();
  ASSERT_TRUE(read) << read.error().text;
  ASSERT_TRUE(*read);
  EXPECT_EQ(**read, "late");
}

TEST_F(FilesTest, ListFilesUnderTakesRegularFilesAndNeverFollowsALinkIntoADirectory) {
  temp_.write("tree/a.pem", "");
  temp_.write("tree/sub/b.pem", "");
  ASSERT_EQ(::mkfifo(path("tree/fifo").c_str(), 0600), 0);
  // lstat shows a link, and following it leads to a device, so the entry is left out.
  ASSERT_EQ(::symlink("/dev/zero", path("tree/zero").c_str()), 0);
  ASSERT_EQ(::symlink("sub/b.pem", path("tree/link.pem").c_str()), 0);
  // A link whose target cannot be reached is still listed, so a later read can deal with it.
  ASSERT_EQ(::symlink("nowhere", path("tree/dangling.pem").c_str()), 0);
  // A loop, were links to directories followed.
  ASSERT_EQ(::symlink("..", path("tree/sub/up").c_str()), 0);
  Result<std::vector<std::string>> files = listFilesUnder(path("tree"));
  ASSERT_TRUE(files) << files.error().text;
  // Names come in byte order, with the entries of "sub" where "sub" itself would stand. The FIFO,
  // the link to the device and the link to the directory are missing from the list.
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
  // Directory iteration has no fixed order, so the names are sorted. A temporary file is called
  // ".env.tmp-" and a suffix, which puts it right after ".env".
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

// The unnamed kind gets its name in commit, just before the rename; the named kind has one from
// begin on.
constexpr FileReplacement::NewFile kBothKinds[] = {FileReplacement::NewFile::UnnamedWhereSupported,
                                                   FileReplacement::NewFile::Named};

const char* kindName(FileReplacement::NewFile kind) {
  return kind == FileReplacement::NewFile::Named ? "named" : "unnamed";
}

TEST_F(FileReplacementTest, NewFileIsOursPrivateOrWithTheModeOfOurOwnFile) {
  // Only a privileged user can give a file away, so only then are other owners tested.
  const bool privileged = ::geteuid() == 0;
  constexpr uid_t kOther = 65534;
  struct Case {
    const char* what;
    bool exists;
    mode_t oldMode;
    uid_t oldOwner;  // kOther needs privileges
    gid_t oldGroup;  // another than ours needs privileges
    mode_t mode;
    gid_t group;
  };
  const uid_t me = ::geteuid();
  const gid_t myGroup = ::getegid();
  // Our own file keeps its mode and group, even 0666. From another user's file the group is not
  // taken over, and the mode loses what would let others change the new file: 0660 becomes 0640,
  // and 04666 becomes 0644, without the set-user-ID bit.
  const Case cases[] = {
      {"no file yet", false, 0, me, myGroup, 0600, myGroup},
      {"ours", true, 0640, me, myGroup, 0640, myGroup},
      {"ours, as we made it", true, 0666, me, myGroup, 0666, myGroup},
      {"ours, with another group", true, 0640, me, 4242, 0640, 4242},
      {"another user's, in our directory", true, 0660, kOther, 4242, 0640, myGroup},
      {"another user's, writable by all", true, 04666, kOther, kOther, 0644, myGroup},
  };
  for (FileReplacement::NewFile kind : kBothKinds) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(kindName(kind)) + ": " + c.what);
      if (!privileged && (c.oldOwner != me || c.oldGroup != myGroup)) continue;
      // Clears away the result of the round before, so that the row without a file really starts
      // without one.
      std::filesystem::remove(path(".env"));
      if (c.exists) {
        // Longer than the new content, so that a tail of the old line would show up if the file
        // were overwritten in place without being cut.
        std::ofstream(path(".env")) << "OLD=a much longer line than the new one\n";
        // The owner is set before the mode because chown may clear the set-user-ID bit, which the
        // last row needs.
        ASSERT_EQ(::chown(path(".env").c_str(), c.oldOwner, c.oldGroup), 0);
        ASSERT_EQ(::chmod(path(".env").c_str(), c.oldMode), 0);
      }
      Result<FileReplacement> replacement = FileReplacement::begin(path(".env"), kind);
      ASSERT_TRUE(replacement) << replacement.error().text;
      ASSERT_TRUE(replacement->write("N=1\n"));
      Result<> committed = replacement->commit();
      ASSERT_TRUE(committed) << committed.error().text;
      EXPECT_EQ(read(path(".env")), "N=1\n");
      struct stat info {};
      ASSERT_EQ(::stat(path(".env").c_str(), &info), 0);
      // The mask keeps the special bits too, so a set-user-ID bit carried over by mistake would be
      // noticed.
      EXPECT_EQ(info.st_mode & 07777, c.mode);
      EXPECT_EQ(info.st_uid, me);
      EXPECT_EQ(info.st_gid, c.group);
      EXPECT_EQ(entries(), std::vector<std::string>{".env"});
    }
  }
}

TEST_F(FileReplacementTest, RefusesAnotherUsersFileInADirectoryAnyoneMayWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  const std::filesystem::path shared = root_ / "shared";
  std::filesystem::create_directory(shared);
  const std::string file = (shared / ".env").string();
  std::ofstream(file) << "THEIRS=1\n";
  ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
  ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
  // Others may write in all three modes. Neither the sticky bit of 01777 nor the missing read
  // permission of 0773 may lift the refusal.
  for (mode_t directoryMode : {0777, 01777, 0773}) {
    SCOPED_TRACE(directoryMode);
    ASSERT_EQ(::chmod(shared.c_str(), directoryMode), 0);
    Result<FileReplacement> replacement = FileReplacement::begin(file);
    ASSERT_FALSE(replacement);
    EXPECT_EQ(replacement.error().text,
              file +
                  " belongs to another user and is in a directory that other users can "
                  "write; not replacing it");
  }
  EXPECT_EQ(read(file), "THEIRS=1\n");
  // One entry means that begin refused before it created a temporary file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(shared),
                          std::filesystem::directory_iterator()),
            1);
}

TEST_F(FileReplacementTest, OldFileStaysWholeUntilCommitAndAnUnnamedFileHasNoName) {
  for (FileReplacement::NewFile kind : kBothKinds) {
    SCOPED_TRACE(kindName(kind));
    std::ofstream(path(".env")) << "OLD=1\n";
    {
      Result<FileReplacement> replacement = FileReplacement::begin(path(".env"), kind);
      ASSERT_TRUE(replacement) << replacement.error().text;
      ASSERT_TRUE(replacement->write("NEW=1\n"));
      EXPECT_EQ(read(path(".env")), "OLD=1\n");
      // The file systems that tests run on all have files without a name.
      EXPECT_EQ(entries().size(), kind == FileReplacement::NewFile::Named ? 2u : 1u);
      // Dropped without commit, as after a failed write.
    }
    EXPECT_EQ(read(path(".env")), "OLD=1\n");
    EXPECT_EQ(entries(), std::vector<std::string>{".env"});
  }
}

// What the handler saw when a held-back signal arrived: whether the temporary file and the
// new content were there. Only async-signal-safe calls are made in the handler.
volatile sig_atomic_t gDelivered = 0;
volatile sig_atomic_t gTemporaryLeft = 0;
volatile sig_atomic_t gNewContentInPlace = 0;
// The paths are laid out in plain arrays beforehand, because building a std::string in the handler
// could allocate memory, which is not async-signal-safe.
char gTemporaryPath[4096];
char gEnvPath[4096];

void recordDelivery(int signal) {
  gDelivered = signal;
  struct stat info {};
  gTemporaryLeft = ::lstat(gTemporaryPath, &info) == 0;
  // The size is enough to tell the contents apart without reading: the old "OLD=1\n" has 6 bytes,
  // the new content 8.
  gNewContentInPlace = ::stat(gEnvPath, &info) == 0 && info.st_size == 8;  // "NEW=new\n"
}

// Sets a recording handler for the signals that are held back, and restores the old ones.
class HeldSignalsTest : public FileReplacementTest {
 protected:
  // Those a user sends to end a process, others that end it by default, and a stop signal.
  static constexpr int kSignals[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGTERM, SIGUSR1,
                                     SIGUSR2, SIGALRM, SIGPIPE, SIGXCPU, SIGTSTP};
  void SetUp() override {
    // With no flags set the handler stays installed after a delivery, so the same signal can be
    // raised again for the dropped case.
    struct sigaction recording {};
    recording.sa_handler = recordDelivery;
    ::sigemptyset(&recording.sa_mask);
    for (size_t i = 0; i < std::size(kSignals); ++i) {
      ASSERT_EQ(::sigaction(kSignals[i], &recording, &previous_[i]), 0);
    }
    std::snprintf(gEnvPath, sizeof gEnvPath, "%s", path(".env").c_str());
  }
  void TearDown() override {
    for (size_t i = 0; i < std::size(kSignals); ++i)
      ::sigaction(kSignals[i], &previous_[i], nullptr);
  }
  // With a null set nothing is changed and the first argument has no meaning; the call just
  // reports the calling thread's mask.
  static bool blocked(int signal) {
    sigset_t mask;
    ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    return ::sigismember(&mask, signal) == 1;
  }
  struct sigaction previous_[std::size(kSignals)]{};
};

TEST_F(HeldSignalsTest, ArriveOnlyOnceTheNamedFileIsInPlaceOrRemoved) {
  for (int signal : kSignals) {
    for (bool commit : {true, false}) {
      SCOPED_TRACE(std::string(strsignal(signal)) + (commit ? ", committed" : ", dropped"));
      std::ofstream(path(".env")) << "OLD=1\n";
      gDelivered = 0;
      {
        // Lives in a block of its own, so that in the dropped case its end releases the signals
        // before the checks below. In the committed case commit has released them already.
        Result<FileReplacement> replacement =
            FileReplacement::begin(path(".env"), FileReplacement::NewFile::Named);
        ASSERT_TRUE(replacement) << replacement.error().text;
        std::vector<std::string> names = entries();
        ASSERT_EQ(names.size(), 2u);
        // The names are sorted, so the first is ".env" and the second the temporary file. The path
        // must be in place before the signal is raised, as the handler looks it up.
        std::snprintf(gTemporaryPath, sizeof gTemporaryPath, "%s", path(names[1].c_str()).c_str());
        // raise sends the signal to this thread, whose mask blocks it, so it stays pending and the
        // handler has not run by the next line.
        ASSERT_EQ(::raise(signal), 0);
        EXPECT_EQ(gDelivered, 0);
        ASSERT_TRUE(replacement->write("NEW=new\n"));
        if (commit) {
          Result<> committed = replacement->commit();
          ASSERT_TRUE(committed) << committed.error().text;
        }
      }
      // A pending signal is delivered before the call that unblocks it returns, so the handler's
      // findings can be read here without waiting.
      EXPECT_EQ(gDelivered, signal);
      EXPECT_FALSE(gTemporaryLeft);
      // After a commit the handler must have found the new file under its final name, and after a
      // drop the old one.
      EXPECT_EQ(gNewContentInPlace, commit);
      EXPECT_FALSE(blocked(signal));
      EXPECT_EQ(entries(), std::vector<std::string>{".env"});
    }
  }
}

TEST_F(HeldSignalsTest, NotHeldWhileAnUnnamedFileIsWritten) {
  std::ofstream(path(".env")) << "OLD=1\n";
  gDelivered = 0;
  Result<FileReplacement> replacement = FileReplacement::begin(path(".env"));
  ASSERT_TRUE(replacement) << replacement.error().text;
  // begin changes just the action for SIGXFSZ here; the signal mask stays as it is until commit is
  // about to give the file a name, and is put back after the rename.
  EXPECT_FALSE(blocked(SIGTERM));
  ASSERT_TRUE(replacement->write("NEW=1\n"));
  ASSERT_TRUE(replacement->commit());
  EXPECT_FALSE(blocked(SIGTERM));
  EXPECT_EQ(read(path(".env")), "NEW=1\n");
}

TEST_F(FileReplacementTest, FileSizeLimitIsAWriteErrorThatLeavesTheOldFile) {
  struct rlimit previous {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
  for (FileReplacement::NewFile kind : kBothKinds) {
    SCOPED_TRACE(kindName(kind));
    std::ofstream(path(".env")) << "OLD=1\n";
    // Declared outside the block, because the result is checked after the replacement is gone.
    Result<> written;
    {
      Result<FileReplacement> replacement = FileReplacement::begin(path(".env"), kind);
      ASSERT_TRUE(replacement) << replacement.error().text;
      // Copied so that the hard limit stays as it was; lowering that too would keep an
      // unprivileged process from raising the soft limit again.
      struct rlimit small = previous;
      small.rlim_cur = 4096;
      ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
      // The first write stops at the limit with 4096 of the 8192 bytes done. writeAll goes on with
      // the rest, and that second write fails with EFBIG.
      written = replacement->write(std::string(8192, 'x'));
      // Put back before anything is checked, since the limit holds for the whole process and would
      // also hit other files it writes.
      ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &previous), 0);
    }
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().text, "write " + path(".env") + ": file too large");
    EXPECT_EQ(read(path(".env")), "OLD=1\n");
    EXPECT_EQ(entries(), std::vector<std::string>{".env"});
    struct sigaction after {};
    ASSERT_EQ(::sigaction(SIGXFSZ, nullptr, &after), 0);
    // The action from before begin must be back once the replacement is gone. This counts on the
    // test process having started with the default one.
    EXPECT_EQ(after.sa_handler, SIG_DFL);
  }
}

TEST_F(FileReplacementTest, RefusesWhatIsNotARegularFile) {
  std::ofstream(path("target")) << "TARGET=1\n";
  ASSERT_EQ(::symlink("target", path("link").c_str()), 0);
  // A check that followed links would find nothing here and take the name for free; lstat sees the
  // link itself.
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
  // The five entries made above and no temporary file: each refusal comes before one is created.
  EXPECT_EQ(entries(),
            (std::vector<std::string>{"dangling", "directory", "fifo", "link", "target"}));
}

}  // namespace
}  // namespace envhatch::platform
