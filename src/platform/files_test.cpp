#include "platform/files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "support/scoped_temp_dir_testing.h"

namespace envhatch::platform {
namespace {

// Directory names outside ASCII, as user profile folders often have them: a path built from
// the program's UTF-8 text names the same entry that the standard library and the system's own
// calls see, and the names the system gives back are that same text.
TEST(PathText, NamesOutsideAsciiMeanTheSameEntryEverywhere) {
  testing::ScopedTempDir temp;
  const std::string root = pathText(temp.path());
  const std::vector<std::string> names = {
      "pr\xC3\xB6ject d\xC3\xAFr",  // Latin-1 letters, which the ANSI code page also has
      "\xE6\x97\xA5\xE6\x9C\xAC",   // letters that no single-byte code page has
      "key \xF0\x9F\x94\x91",       // beyond the first plane: a surrogate pair in UTF-16
  };
  std::vector<std::string> made;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const std::string directory = joinPath(root, name);
    const std::string file = joinPath(directory, "f");
    EXPECT_EQ(pathText(pathFromText(file)), file);
    EXPECT_EQ(pathText(pathFromText(file).filename()), "f");
    EXPECT_EQ(pathText(pathFromText(file).parent_path().filename()), name);

    ASSERT_TRUE(std::filesystem::create_directory(pathFromText(directory)));
    std::ofstream(pathFromText(file), std::ios::binary) << name;
    Result<std::optional<std::string>> read = readFile(file, 64, std::chrono::milliseconds(100));
    ASSERT_TRUE(read && *read) << (read ? "missing" : read.error().text);
    EXPECT_EQ(**read, name);
    made.push_back(file);
  }
  Result<std::vector<std::string>> listed = listFilesUnder(root);
  ASSERT_TRUE(listed) << listed.error().text;
  std::sort(made.begin(), made.end());
  EXPECT_EQ(*listed, made);

  // The current directory comes back as the same text, for the walk that starts there.
  const std::string inner = joinPath(root, names[1]);
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(pathFromText(inner));
  Result<std::string> current = currentDirectory();
  std::error_code ignored;
  std::filesystem::current_path(before, ignored);
  ASSERT_TRUE(current) << current.error().text;
  EXPECT_EQ(*current, inner);
}

}  // namespace
}  // namespace envhatch::platform
