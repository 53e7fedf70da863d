#include <windows.h>

#include <sddl.h>

#include "platform/protection.h"

namespace envhatch::platform {

void protectProcessMemory() {
  // Windows writes no core file by itself; what is left is another program of the same user
  // opening this process to read its memory or to debug it. The process's own security
  // descriptor decides that: this one lets its owner (owner rights, which also take away the
  // owner's implicit right to change it back) only wait for, query and end it. A program
  // started later gets the default descriptor again. A failure leaves the default, so it is
  // not reported.
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(
          L"D:P(A;;0x00101001;;;OW)(A;;GA;;;SY)", SDDL_REVISION_1, &descriptor, nullptr)) {
    return;
  }
  static_cast<void>(
      ::SetKernelObjectSecurity(::GetCurrentProcess(), DACL_SECURITY_INFORMATION, descriptor));
  ::LocalFree(descriptor);
}

}  // namespace envhatch::platform
