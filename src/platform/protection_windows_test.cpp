/*
 * Checks that a process which has protected itself can no longer be opened for reading its memory,
 * and skips the check under wine.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include "platform/protection.h"

namespace envhatch::platform {
namespace {

// wine does not check the access rights of processes.
bool underWine() {
  // Wine's ntdll exports wine_get_version, which the one of Windows lacks.
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

TEST(ProtectProcessMemory, KeepsOtherProgramsFromReadingTheMemory) {
  if (underWine()) GTEST_SKIP() << "wine does not enforce the access rights of processes";
  protectProcessMemory();
  // Opening by process id goes through the access check, which the pseudo handle of
  // GetCurrentProcess would not.
  HANDLE reader = ::OpenProcess(PROCESS_VM_READ, FALSE, ::GetCurrentProcessId());
  if (reader != nullptr) ::CloseHandle(reader);
  EXPECT_EQ(reader, nullptr);
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

}  // namespace
}  // namespace envhatch::platform
