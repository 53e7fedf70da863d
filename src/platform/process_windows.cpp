#include <windows.h>

#include <tlhelp32.h>

#include <algorithm>
#include <array>
#include <thread>
#include <utility>

#include "platform/process.h"
#include "platform/process_rules.h"
#include "platform/windows_util.h"

namespace envhatch::platform {

namespace {

using windows::errorText;
using windows::Handle;
using windows::narrow;
using windows::wide;

Error startError(const std::string& path, DWORD code) {
  return Error{"fork/exec " + path + ": " + errorText(code)};
}

bool isFile(const std::string& path) {
  DWORD attributes = ::GetFileAttributesW(wide(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The volume and index that name a file whichever path leads to it.
std::optional<std::pair<DWORD, ULONGLONG>> fileIdentity(const std::string& path) {
  Handle file(::CreateFileW(wide(path).c_str(), 0,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  BY_HANDLE_FILE_INFORMATION information{};
  if (!file.valid() || !::GetFileInformationByHandle(file.get(), &information)) {
    return std::nullopt;
  }
  return std::pair{
      information.dwVolumeSerialNumber,
      (static_cast<ULONGLONG>(information.nFileIndexHigh) << 32) | information.nFileIndexLow};
}

bool sameFile(const std::string& a, const std::string& b) {
  std::optional<std::pair<DWORD, ULONGLONG>> first = fileIdentity(a);
  return first && first == fileIdentity(b);
}

// SYSTEMROOT as this process has it, for a child whose environment lacks it.
std::string ownSystemRoot() {
  wchar_t buffer[MAX_PATH + 1];
  DWORD length = ::GetEnvironmentVariableW(L"SYSTEMROOT", buffer, MAX_PATH + 1);
  if (length == 0 || length > MAX_PATH) return {};
  return narrow(std::wstring_view(buffer, length));
}

// Owns the attribute list that names the handles a child inherits.
class InheritedHandles {
 public:
  InheritedHandles() = default;
  InheritedHandles(const InheritedHandles&) = delete;
  InheritedHandles& operator=(const InheritedHandles&) = delete;
  ~InheritedHandles() {
    if (list_ != nullptr) ::DeleteProcThreadAttributeList(list_);
  }

  // Returns 0 or the error code. `handles` must outlive the list.
  DWORD init(std::vector<HANDLE>& handles) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) return ::GetLastError();
    list_ = list;
    if (!handles.empty() &&
        !::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                     handles.size() * sizeof(HANDLE), nullptr, nullptr)) {
      return ::GetLastError();
    }
    return 0;
  }
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<unsigned char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

bool usable(HANDLE handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }

// Starts `path` with the three standard handles given and no other handle of ours: the
// attribute list names exactly the handles the child inherits, so handles that other threads
// or libraries made inheritable stay here.
Result<Handle> start(const std::string& path, const std::vector<std::string>& arguments,
                     const std::vector<std::string>& environment,
                     const std::array<HANDLE, 3>& standard) {
  Result<std::u16string> block = windowsEnvironmentBlock(environment, ownSystemRoot());
  if (!block) return std::unexpected(block.error());
  for (const std::string& argument : arguments) {
    if (argument.find('\0') != std::string::npos) {
      return std::unexpected(startError(path, ERROR_BAD_ARGUMENTS));
    }
  }
  if (path.find('\0') != std::string::npos) {
    return std::unexpected(startError(path, ERROR_BAD_ARGUMENTS));
  }

  std::vector<HANDLE> inherited;
  for (HANDLE handle : standard) {
    if (!usable(handle)) continue;
    if (std::find(inherited.begin(), inherited.end(), handle) != inherited.end()) continue;
    // Only an inheritable handle may be named in the list.
    if (!::SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) continue;
    inherited.push_back(handle);
  }
  InheritedHandles attributes;
  if (DWORD code = attributes.init(inherited); code != 0) {
    return std::unexpected(startError(path, code));
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = standard[0];
  startup.StartupInfo.hStdOutput = standard[1];
  startup.StartupInfo.hStdError = standard[2];
  startup.lpAttributeList = attributes.get();

  std::wstring application = wide(path);
  std::wstring commandLine = wide(windowsCommandLine(arguments));
  std::wstring environmentBlock(block->begin(), block->end());
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr,
                        inherited.empty() ? FALSE : TRUE,
                        CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT,
                        environmentBlock.data(), nullptr, &startup.StartupInfo, &process)) {
    return std::unexpected(startError(path, ::GetLastError()));
  }
  ::CloseHandle(process.hThread);
  return Handle(process.hProcess);
}

Result<ExitStatus> waitFor(const Handle& process) {
  if (::WaitForSingleObject(process.get(), INFINITE) != WAIT_OBJECT_0) {
    return fail("wait: " + errorText(::GetLastError()));
  }
  DWORD code = 0;
  if (!::GetExitCodeProcess(process.get(), &code)) {
    return fail("wait: " + errorText(::GetLastError()));
  }
  return ExitStatus{static_cast<int>(code), 0};
}

// Reads a pipe to its end.
Result<> readPipe(HANDLE pipe, std::string& into) {
  char buffer[65536];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(pipe, buffer, sizeof buffer, &got, nullptr)) {
      DWORD code = ::GetLastError();
      if (code == ERROR_BROKEN_PIPE) return {};
      return fail("read: " + errorText(code));
    }
    if (got == 0) return {};
    into.append(buffer, got);
  }
}

}  // namespace

Result<std::string> findProgram(const std::string& name, const Environment& environment) {
  return findWindowsProgram(name, environment.entries(), WindowsFiles{isFile, sameFile});
}

std::optional<std::string> describeExit(const ExitStatus& status) {
  if (status.code == 0) return std::nullopt;
  return exitStatusText(static_cast<std::uint32_t>(status.code));
}

Result<CapturedRun> runCaptured(const std::string& path, const std::vector<std::string>& arguments,
                                const std::vector<std::string>& environment) {
  // Our ends are not inheritable; the child's ends are named in its handle list.
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE ends[4] = {};
  if (!::CreatePipe(&ends[0], &ends[1], nullptr, 0)) {
    return std::unexpected(startError(path, ::GetLastError()));
  }
  Handle outputRead(ends[0]), outputWrite(ends[1]);
  if (!::CreatePipe(&ends[2], &ends[3], nullptr, 0)) {
    return std::unexpected(startError(path, ::GetLastError()));
  }
  Handle errorRead(ends[2]), errorWrite(ends[3]);
  Handle nullInput(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 &inheritable, OPEN_EXISTING, 0, nullptr));
  if (!nullInput.valid()) return std::unexpected(startError(path, ::GetLastError()));

  Result<Handle> process =
      start(path, arguments, environment, {nullInput.get(), outputWrite.get(), errorWrite.get()});
  if (!process) return std::unexpected(process.error());
  // Our copies of the child's ends must go, or the reads below would never see the end.
  outputWrite.reset();
  errorWrite.reset();
  nullInput.reset();

  // Both pipes are read as data comes, so a child that fills one of them never waits for us
  // while we wait on the other.
  CapturedRun run;
  Result<> errorCollected = {};
  std::thread errorReader([&] { errorCollected = readPipe(errorRead.get(), run.standardError); });
  Result<> outputCollected = readPipe(outputRead.get(), run.standardOutput);
  errorReader.join();
  Result<ExitStatus> status = waitFor(*process);
  if (!outputCollected) return std::unexpected(outputCollected.error());
  if (!errorCollected) return std::unexpected(errorCollected.error());
  if (!status) return std::unexpected(status.error());
  run.status = *status;
  return run;
}

Result<ExitStatus> runInherited(const std::string& path, const std::vector<std::string>& arguments,
                                const std::vector<std::string>& environment) {
  // The child shares our console and process group: Ctrl-C, Ctrl-Break and the closing of the
  // console reach it from the system as they reach us.
  Result<Handle> process =
      start(path, arguments, environment,
            {::GetStdHandle(STD_INPUT_HANDLE), ::GetStdHandle(STD_OUTPUT_HANDLE),
             ::GetStdHandle(STD_ERROR_HANDLE)});
  if (!process) return std::unexpected(process.error());
  return waitFor(*process);
}

std::optional<std::string> parentProcessName() {
  Handle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot.valid()) return std::nullopt;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  std::vector<PROCESSENTRY32W> processes;
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more;
       more = ::Process32NextW(snapshot.get(), &entry)) {
    processes.push_back(entry);
  }
  DWORD self = ::GetCurrentProcessId();
  auto ours = std::find_if(processes.begin(), processes.end(),
                           [&](const PROCESSENTRY32W& p) { return p.th32ProcessID == self; });
  if (ours == processes.end()) return std::nullopt;
  auto parent = std::find_if(processes.begin(), processes.end(), [&](const PROCESSENTRY32W& p) {
    return p.th32ProcessID == ours->th32ParentProcessID;
  });
  if (parent == processes.end()) return std::nullopt;
  return narrow(parent->szExeFile);
}

}  // namespace envhatch::platform
