/*
 * Tests the reading of the project file in two layers: parseConfig on texts in memory, and
 * loadConfigFrom on real files below a temporary directory. The parsing tests fix how members are
 * applied and the exact error texts. The discovery tests build a small tree, start the walk in a
 * directory inside it and check whether a file is used, passed over or ends the walk with an
 * error. Links, modes and owners are made for real, so some cases depend on the rights of the user
 * who runs them.
 */
#include "loading/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <random>

#include "platform/files.h"
#include "support/scoped_temp_dir_testing.h"

namespace envhatch {
namespace {

using Strings = std::vector<std::string>;

TEST(ParseConfig, AcceptsAndAppliesMembers) {
  struct Case {
    const char* what;
    std::string file;
    Strings paths;
    std::string path, role, engine;
  };
  // Members are applied in document order: role "one" and then "two" leaves "two", and paths
  // ["a","b"] and then ["c"] leaves just "c", because a list is built apart and then replaces the
  // old one. Null depends on the kind of the member: it leaves a text as it was but empties the
  // list. The long s, U+017F, folds to a plain s, so both "secrets" and "paths" match. The stray
  // byte FF comes back as U+FFFD, which is EF BF BD in UTF-8.
  const Case cases[] = {
      {"all members",
       R"({"secrets":{"paths":["a","b"],"path":"p","role":"r","engine":"e"}})",
       {"a", "b"},
       "p",
       "r",
       "e"},
      {"null at the top", "null", {}, "", "", ""},
      {"empty object", " \t\r\n{}\n", {}, "", "", ""},
      {"names in other case",
       R"({"Secrets":{"PATHS":["a"],"Path":"p","ROLE":"r","eNgInE":"e"}})",
       {"a"},
       "p",
       "r",
       "e"},
      {"names with a long s", R"({"\u017fecrets":{"path\u017f":["a"]}})", {"a"}, "", "", ""},
      {"unknown members ignored",
       R"({"x":1,"secrets":{"y":[true],"role":"r"},"z":{"path":"no"}})",
       {},
       "",
       "r",
       ""},
      {"kept as written",
       R"({"secrets":{"path":" a,b ","paths":[" c "]}})",
       {" c "},
       " a,b ",
       "",
       ""},
      {"later text wins", R"({"secrets":{"role":"one","role":"two"}})", {}, "", "two", ""},
      {"later list replaces whole",
       R"({"secrets":{"paths":["a","b"],"paths":["c"]}})",
       {"c"},
       "",
       "",
       ""},
      {"later secrets applied over earlier",
       R"({"secrets":{"role":"r","engine":"e"},"Secrets":{"engine":"f"}})",
       {},
       "",
       "r",
       "f"},
      {"null keeps text", R"({"secrets":{"role":"r","role":null,"path":null}})", {}, "", "r", ""},
      {"null empties paths", R"({"secrets":{"paths":["a"],"paths":null}})", {}, "", "", ""},
      {"null secrets keeps earlier", R"({"secrets":{"role":"r"},"secrets":null})", {}, "", "r", ""},
      {"null element is an empty entry",
       R"({"secrets":{"paths":["a",null]}})",
       {"a", ""},
       "",
       "",
       ""},
      {"escapes decoded", R"({"secrets":{"path":"a\/b\u00e9\n"}})", {}, "a/b\xC3\xA9\n", "", ""},
      {"invalid UTF-8 replaced", "{\"secrets\":{\"path\":\"a\xFF\"}}", {}, "a\xEF\xBF\xBD", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<Config> config = parseConfig(c.file);
    // Must come before config-> is used, since a failed Result holds no Config. A failed ASSERT
    // returns from the whole test, so the cases after it do not run.
    ASSERT_TRUE(config) << config.error().text;
    // All four members are compared in every case, so an expected empty value also shows that
    // nothing was stored in the wrong member.
    EXPECT_EQ(config->Secrets.Paths, c.paths);
    EXPECT_EQ(config->Secrets.Path, c.path);
    EXPECT_EQ(config->Secrets.Role, c.role);
    EXPECT_EQ(config->Secrets.Engine, c.engine);
  }
}

TEST(ParseConfig, RejectsMalformedFiles) {
  struct Case {
    const char* what;
    std::string file, error;
  };
  // An empty text is an error although "null" is accepted, because it holds no JSON value at all.
  // A byte-order mark is reported by its first byte alone: EF is shown as the character U+00EF,
  // which is C3 AF in UTF-8. The place of a list element carries its index from zero, so the 2 in
  // ["a",2] is secrets.paths[1]. In the last case the role was already read, yet the caller gets
  // the error and no partly filled Config.
  const Case cases[] = {
      {"empty", "", "unexpected end of JSON input"},
      {"white space only", "  \n", "unexpected end of JSON input"},
      {"cut short", R"({"secrets":{"path":"a")", "unexpected end of JSON input"},
      {"second value", "{} {}", "invalid character '{' after top-level value"},
      {"comment", "// x\n{}", "invalid character '/' looking for beginning of value"},
      {"byte-order mark", "\xEF\xBB\xBF{}",
       "invalid character '\xC3\xAF' looking for beginning of value"},
      {"list at the top", "[]", "cannot read array into config: expected object"},
      {"text at the top", R"("x")", "cannot read string into config: expected object"},
      {"true at the top", "true", "cannot read bool into config: expected object"},
      {"secrets a list", R"({"secrets":[]})", "cannot read array into secrets: expected object"},
      {"path a number", R"({"secrets":{"path":1}})",
       "cannot read number into secrets.path: expected string"},
      {"role an object", R"({"secrets":{"role":{}}})",
       "cannot read object into secrets.role: expected string"},
      {"engine a bool", R"({"secrets":{"engine":false}})",
       "cannot read bool into secrets.engine: expected string"},
      {"paths a text with commas", R"({"secrets":{"paths":"a,b"}})",
       "cannot read string into secrets.paths: expected array"},
      {"paths element a number", R"({"secrets":{"paths":["a",2]}})",
       "cannot read number into secrets.paths[1]: expected string"},
      {"wrong kind after a good member", R"({"secrets":{"role":"r","path":[]}})",
       "cannot read array into secrets.path: expected string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<Config> config = parseConfig(c.file);
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().text, c.error);
  }
}

// The number in secrets.path would be an error by itself, but the stray x behind the closing brace
// is the one reported: json::parse fails on the document before readSecrets sees a member.
TEST(ParseConfig, ReportsSyntaxBeforeKind) {
  Result<Config> config = parseConfig(R"({"secrets":{"path":1}} x)");
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().text, "invalid character 'x' after top-level value");
}

// A temporary directory tree, removed afterwards.
class ConfigDiscovery : public ::testing::Test {
 protected:
  // Makes the missing parent directories as well, so a test can name a file deep in the tree
  // straight away; contents from an earlier call are replaced.
  void write(const std::string& relative, const std::string& contents) {
    std::filesystem::path file = root_ / relative;
    std::filesystem::create_directories(file.parent_path());
    // The stream is a temporary that is closed at the end of this statement, so the contents are
    // written out before the file is resized or read. Binary mode keeps the bytes as given, which
    // the size cases rely on.
    std::ofstream(file, std::ios::binary) << contents;
    // Fixed, so that the umask of whoever runs the tests cannot make it writable by others.
    std::filesystem::permissions(file, std::filesystem::perms(0644));
  }
  // A directory that already exists is no error, so this serves both to build the tree and to name
  // the start of a walk.
  std::filesystem::path dir(const std::string& relative) {
    std::filesystem::create_directories(root_ / relative);
    return root_ / relative;
  }
  static Result<std::optional<Config>> findFrom(const std::filesystem::path& directory) {
    return loadConfigFrom(platform::pathText(directory));
  }
  // A project file found and read when `error` is empty, else that reading error.
  static void expectFound(const Result<std::optional<Config>>& config, const std::string& error) {
    if (error.empty()) {
      // ASSERT returns from this helper only, so a loop that calls it goes on with its next case
      // after a failure.
      ASSERT_TRUE(config) << config.error().text;
      EXPECT_TRUE(*config);
    } else {
      ASSERT_FALSE(config);
      EXPECT_EQ(config.error().text, "failed to read config file: " + error);
    }
  }

  // Declared before root_, whose initialiser uses it: members are initialised in the order of
  // their declaration. GoogleTest makes a new fixture for each test, so no tree is carried over to
  // the next.
  testing::ScopedTempDir temp_;
  std::filesystem::path root_ = temp_.path();
};

// The walk tries a/b/c and a/b, finds nothing in either, and takes the file in a on its third
// step.
TEST_F(ConfigDiscovery, FindsFileInParent) {
  write("a/.ovix.json", R"({"secrets": {"path": "outer"}})");
  Result<std::optional<Config>> config = findFrom(dir("a/b/c"));
  ASSERT_TRUE(config) << config.error().text;
  ASSERT_TRUE(*config);
  EXPECT_EQ((*config)->Secrets.Path, "outer");
}

// A file holding only null parses to an empty Config, and that still ends the walk: the outer file
// is neither merged in nor used as a fallback.
TEST_F(ConfigDiscovery, NearestFileWinsEvenWhenEmpty) {
  write("a/.ovix.json", R"({"secrets": {"path": "outer"}})");
  write("a/b/.ovix.json", "null");
  Result<std::optional<Config>> config = findFrom(dir("a/b/c"));
  ASSERT_TRUE(config) << config.error().text;
  ASSERT_TRUE(*config);
  EXPECT_EQ((*config)->Secrets.Path, "");
}

TEST_F(ConfigDiscovery, NoFileUpToTheRoot) {
  // Assumes no .ovix.json in the temporary directory's parents, as on any clean machine.
  Result<std::optional<Config>> config = findFrom(dir("a/b"));
  // Finding no file is a success that holds nullopt, so the Result is true while the optional
  // inside it is empty.
  ASSERT_TRUE(config) << config.error().text;
  EXPECT_FALSE(*config);
}

// An empty file is not the same as a missing one: it is found, fails to parse, and its error is
// returned instead of the valid file one level up.
TEST_F(ConfigDiscovery, MalformedFileStopsTheWalk) {
  write("a/.ovix.json", R"({"secrets": {"path": "outer"}})");
  write("a/b/.ovix.json", "");
  Result<std::optional<Config>> config = findFrom(dir("a/b"));
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().text, "failed to parse config file: unexpected end of JSON input");
}

TEST_F(ConfigDiscovery, UnreadableFileStopsTheWalk) {
  write("a/.ovix.json", R"({"secrets": {"path": "outer"}})");
  write("a/b/.ovix.json", "{}");
  std::filesystem::permissions(root_ / "a/b/.ovix.json", std::filesystem::perms::none);
  // A privileged user can open the file in spite of its mode, and then the expected error cannot
  // occur, so the test is skipped.
  if (::access((root_ / "a/b/.ovix.json").c_str(), R_OK) == 0) {
    GTEST_SKIP() << "running with rights that read any file";
  }
  Result<std::optional<Config>> config = findFrom(dir("a/b"));
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().text, "failed to read config file: open " +
                                     (root_ / "a/b/.ovix.json").string() + ": permission denied");
}

TEST_F(ConfigDiscovery, FileThatCannotBeOpenedStopsTheWalk) {
  // A link to itself fails to open for any user, the privileged one included.
  write("a/.ovix.json", R"({"secrets": {"path": "outer"}})");
  std::filesystem::create_symlink(".ovix.json", dir("a/b") / ".ovix.json");
  // Resolving the link leads back to the link until the system gives up. That is a failure to open
  // and not a missing file, so the walk must not go on to the readable file in a.
  Result<std::optional<Config>> config = findFrom(root_ / "a/b");
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().text, "failed to read config file: open " +
                                     (root_ / "a/b/.ovix.json").string() +
                                     ": too many levels of symbolic links");
}

// The link is there but its target is not, and that reads as no file in a/b, so the walk goes on
// and finds the one in a. Compare the link to itself, which ends the walk.
TEST_F(ConfigDiscovery, DanglingLinkCountsAsMissing) {
  write("a/.ovix.json", R"({"secrets": {"path": "outer"}})");
  std::filesystem::create_symlink("nowhere", dir("a/b") / ".ovix.json");
  Result<std::optional<Config>> config = findFrom(root_ / "a/b");
  ASSERT_TRUE(config) << config.error().text;
  ASSERT_TRUE(*config);
  EXPECT_EQ((*config)->Secrets.Path, "outer");
}

TEST_F(ConfigDiscovery, OnlyARegularFileOfAtMostOneMebibyteIsRead) {
  // Stays valid for all cases, because the loop removes and makes root_ again under the same path.
  const std::string file = (root_ / "a/.ovix.json").string();
  struct Case {
    const char* what;
    std::function<void()> make;
    std::string error;  // empty: read and parsed
  };
  // The last size that is accepted is the limit itself: "{}" and 1048574 spaces make 1048576
  // bytes. The padding is white space, which JSON allows after the value, so a file that is read
  // also parses.
  const Case cases[] = {
      {"directory", [&] { dir("a/.ovix.json"); }, file + " is not a regular file"},
      // Opening a FIFO that nobody writes would wait for ever.
      {"FIFO", [&] { ASSERT_EQ(::mkfifo((dir("a") / ".ovix.json").c_str(), 0644), 0); },
       file + " is not a regular file"},
      {"sparse file of 2 GiB",
       [&] {
         write("a/.ovix.json", "{}");
         // Extends the file without writing the data. The ull keeps the shift out of int, where 2
         // << 30, or 2147483648, does not fit.
         std::filesystem::resize_file(file, 2ull << 30);
       },
       file + " is larger than 1 MiB"},
      {"one byte too large", [&] { write("a/.ovix.json", "{}" + std::string(1 << 20, ' ')); },
       file + " is larger than 1 MiB"},
      {"exactly 1 MiB", [&] { write("a/.ovix.json", "{}" + std::string((1 << 20) - 2, ' ')); }, ""},
      {"link to a regular file",
       [&] {
         write("shared.json", "{}");
         // The target is relative to the directory of the link, so from a it leads to shared.json
         // in root_, a name that the walk does not look for by itself.
         std::filesystem::create_symlink("../shared.json", dir("a") / ".ovix.json");
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // What a case leaves at a/.ovix.json may be a directory, a FIFO or a link, and would get in
    // the way of the next case, so each starts from an empty root_.
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    c.make();
    // Starts one level below the file, so a/b is passed over and the entry in a is met on the
    // second step.
    Result<std::optional<Config>> config = findFrom(dir("a/b"));
    expectFound(config, c.error);
  }
}

// Files and links that another user could have written or put in place. Giving a file to
// another user takes a privileged user, as in CI; elsewhere only the cases that need no other
// user run.
TEST_F(ConfigDiscovery, RefusesFilesThatOtherUsersCouldHaveChosen) {
  const bool privileged = ::geteuid() == 0;
  // Anything but 0, the user that the privileged cases run as, will do: the system takes the bare
  // number, and no account has to exist for it.
  constexpr uid_t kOther = 1000;
  auto giveAway = [](const std::filesystem::path& path) {
    // lchown changes a link itself, where chown would follow it and give away the target. The case
    // of the other user's link needs exactly that difference.
    ASSERT_EQ(::lchown(path.c_str(), kOther, kOther), 0) << path;
  };
  // Like /tmp: anyone may add entries; the sticky bit only keeps them from removing ours.
  auto shared = [&](const std::string& relative) {
    // Set after the directory is made, since the umask could take away the write permission for
    // others at creation.
    std::filesystem::permissions(dir(relative), std::filesystem::perms(01777));
  };
  // The common end of the error text. Each case puts the path that is to blame before it: the link
  // if that was planted, or the target if the link is the user's own.
  const std::string planted =
      " belongs to another user and is in a directory that other users can write; not reading "
      "it";
  struct Case {
    const char* what;
    bool needsPrivilege;
    std::function<void()> make;
    std::string error;  // empty: read
  };
  const Case cases[] = {
      {"own file writable by others", false,
       [&] {
         write("tmp/.ovix.json", "{}");
         // Replaces the 0644 that write() sets. The write permission for others is enough for a
         // refusal, even though the file belongs to the running user.
         std::filesystem::permissions(root_ / "tmp/.ovix.json", std::filesystem::perms(0666));
       },
       (root_ / "tmp/.ovix.json").string() + " is writable by other users; not reading it"},
      {"own file in a shared directory", false,
       [&] {
         shared("tmp");
         write("tmp/.ovix.json", "{}");
       },
       ""},
      {"other user's file in a shared directory", true,
       [&] {
         shared("tmp");
         write("tmp/.ovix.json", "{}");
         giveAway(root_ / "tmp/.ovix.json");
       },
       (root_ / "tmp/.ovix.json").string() + planted},
      {"other user's link in a shared directory to an own file", true,
       [&] {
         shared("tmp");
         write("mine.json", "{}");
         // The target belongs to the running user, so only the owner of the link can be the reason
         // for the refusal.
         std::filesystem::create_symlink(root_ / "mine.json", root_ / "tmp/.ovix.json");
         giveAway(root_ / "tmp/.ovix.json");
       },
       (root_ / "tmp/.ovix.json").string() + planted},
      {"own link to another user's file in a shared directory", true,
       [&] {
         shared("drop");
         write("drop/x.json", "{}");
         giveAway(root_ / "drop/x.json");
         // The link and tmp are the user's own here, so the check has to follow the link into drop
         // to find the foreign file.
         std::filesystem::create_symlink(root_ / "drop/x.json", root_ / "tmp/.ovix.json");
       },
       (root_ / "drop/x.json").string() + planted},
      // A container's root user working in a checkout that belongs to the developer.
      {"other user's checkout that only its owner writes", true,
       [&] {
         write("tmp/.ovix.json", "{}");
         giveAway(root_ / "tmp/.ovix.json");
         giveAway(root_ / "tmp");
         // The file, its directory and the start of the walk all change owner, but none is opened
         // to further users. A foreign owner alone is therefore no reason to refuse the file.
         giveAway(root_ / "tmp/b");
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Passes over this case only; GTEST_SKIP here would end the test and leave out the later cases
    // that need no privilege.
    if (c.needsPrivilege && !privileged) continue;
    std::filesystem::remove_all(root_);
    // Made before make() runs, since some cases put a link into tmp or give tmp/b away without
    // creating them.
    std::filesystem::create_directories(root_ / "tmp/b");
    c.make();
    Result<std::optional<Config>> config = findFrom(root_ / "tmp/b");
    expectFound(config, c.error);
  }
  // Comes after the loop because it returns from the test; by then the cases that need no
  // privilege have been checked.
  if (!privileged) GTEST_SKIP() << "the cases with another user's files need root";
}

}  // namespace
}  // namespace envhatch
