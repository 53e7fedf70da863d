#include <sys/prctl.h>

#include "platform/protection.h"

namespace envhatch::platform {

void protectProcessMemory() {
  // Not dumpable: no core file, no ptrace attach by other processes of the user, and the
  // files under /proc/<pid> that show memory and environment belong to root. A failure only
  // leaves the default, so it is not reported.
  static_cast<void>(prctl(PR_SET_DUMPABLE, 0, 0, 0, 0));
}

}  // namespace envhatch::platform
