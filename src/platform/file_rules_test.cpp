/*
 * Checks the two ownership rules as tables of plain user IDs and octal modes, without touching a
 * file.
 */
#include "platform/file_rules.h"

#include <gtest/gtest.h>

namespace envhatch::platform {
namespace {

// The rules only ask whether two IDs are equal, so root gets no special treatment and the values
// just have to differ.
constexpr std::uint32_t kMe = 1000;
constexpr std::uint32_t kOther = 65534;
constexpr std::uint32_t kRoot = 0;

TEST(CouldBePlanted, AnotherUsersFileInADirectoryAnyoneMayWrite) {
  struct Case {
    const char* what;
    std::uint32_t owner, self, directoryMode;
    bool planted;
  };
  // The directory's 0002 bit decides: 0702 has it, while 0775 has only the group's 0020. The
  // sticky bit in 01777 changes nothing, and a file of our own does not count as planted even in
  // 0777.
  const Case cases[] = {
      {"another user's, directory 0777", kOther, kMe, 0777, true},
      {"another user's, sticky directory like /tmp", kOther, kMe, 01777, true},
      {"another user's, only others may write", kOther, kMe, 0702, true},
      {"a user's file in /tmp, seen by root", kOther, kRoot, 01777, true},
      {"root's file in /tmp, seen by a user", kRoot, kMe, 01777, true},
      {"ours, directory 0777", kMe, kMe, 0777, false},
      {"another user's, group may write", kOther, kMe, 0775, false},
      {"another user's, a private directory", kOther, kMe, 0755, false},
      {"a user's project, seen by root", kOther, kRoot, 0755, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(couldBePlanted(c.owner, c.self, c.directoryMode), c.planted);
  }
}

TEST(ReplacementMode, OursKeptWholeAnotherUsersLosesWriteForOthersAndSpecialBits) {
  struct Case {
    const char* what;
    std::uint32_t oldMode, oldOwner, self, mode;
  };
  // Another user's mode is masked with 0755, so 0666 becomes 0644 and 07777 becomes 0755. Our own
  // is masked with 07777, which keeps the set-user-ID bit of 04640. Both masks drop file type bits
  // such as those in 0100640.
  const Case cases[] = {
      {"ours, private", 0600, kMe, kMe, 0600},
      {"ours, as we chose it", 0666, kMe, kMe, 0666},
      {"ours, special bits too", 04640, kMe, kMe, 04640},
      {"another user's, everyone writes", 0666, kOther, kMe, 0644},
      {"another user's, group writes", 0660, kOther, kRoot, 0640},
      {"another user's, private", 0600, kOther, kRoot, 0600},
      {"another user's, executable", 0777, kOther, kMe, 0755},
      {"another user's, set-ID and sticky", 07777, kOther, kMe, 0755},
      {"file type bits dropped", 0100640, kOther, kMe, 0640},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(replacementMode(c.oldMode, c.oldOwner, c.self), c.mode);
  }
}

}  // namespace
}  // namespace envhatch::platform
