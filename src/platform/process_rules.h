#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/environment.h"
#include "support/error.h"

namespace envhatch::platform {

// Rules for starting programs that are text only. They are portable so that the rules of
// every platform are unit-tested everywhere; the file system is reached through parameters.

// Reduces a child's environment so that each name occurs once: walking from the end, the
// later entry wins. A name is the part before the first "=" (the second for an entry that
// begins with "="); an entry without "=" is kept as it is, an empty one dropped. An entry
// holding a NUL fails the whole list with "exec: environment variable contains NUL".
Result<std::vector<std::string>> reduceEnvironment(const std::vector<std::string>& entries,
                                                   NameCase nameCase);

// Windows: appends "SYSTEMROOT=<systemRoot>" when no entry has that name (any case); the
// system's own DLLs cannot be loaded without it.
std::vector<std::string> withSystemRoot(std::vector<std::string> entries,
                                        const std::string& systemRoot);

// The value of the last entry named `name`, names compared without case as Windows does;
// nullopt when there is none (an empty value is a value here).
std::optional<std::string> lookupIgnoringCase(const std::vector<std::string>& entries,
                                              std::string_view name);

// What one non-blocking wait for any ended child gave: the process id reaped (0: none has
// ended yet, -1: the wait failed with `error`) and its wait status.
struct WaitOutcome {
  int pid = 0;
  int status = 0;
  int error = 0;
};

// The first process of a PID namespace (a container's entry) adopts every orphan in it and
// must reap them, or they stay zombies. Reaps through `waitAny` every child that has ended,
// until none is left to reap now, and returns the wait status of `child` when it was one of
// them; nullopt while it still runs. A wait interrupted by a signal is tried again; any other
// failure fails with "wait: <reason>" (`errorText` gives the reason).
Result<std::optional<int>> reapEnded(int child, const std::function<WaitOutcome()>& waitAny,
                                     const std::function<std::string(int)>& errorText);

// "exit status N": decimal below 65536, otherwise "0x" and lower-case hexadecimal (the
// NTSTATUS form of Windows exit codes).
std::string exitStatusText(std::uint32_t code);

// The file-system questions that the Windows program lookup asks.
struct WindowsFiles {
  // True when `path` names an existing file that is not a directory.
  std::function<bool(const std::string& path)> isFile;
  // True when both paths name the very same file.
  std::function<bool(const std::string& a, const std::string& b)> sameFile;
};

// The extensions tried by the Windows lookup: PATHEXT lower-cased, split at ";", empty
// pieces dropped, "." put in front where missing; .com .exe .bat .cmd when unset or empty
// (a value of separators alone gives no extension).
std::vector<std::string> windowsProgramExtensions(const std::vector<std::string>& environment);

// Splits a Windows PATH at ";" outside double quotes and removes the quotes. Empty: no entry.
std::vector<std::string> splitWindowsPath(const std::string& path);

// Finds a program by the Windows rules: a name with ":", "\" or "/" is tried as it stands;
// a bare name in the current directory (unless NoDefaultCurrentDirectoryInExePath exists)
// and then in each PATH entry, with the PATHEXT extensions. Errors read exec: "NAME": and
// the reason ("file does not exist", "executable file not found in %PATH%", "cannot run
// executable found relative to current directory"); an empty name gives "exec: no command".
Result<std::string> findWindowsProgram(const std::string& name,
                                       const std::vector<std::string>& environment,
                                       const WindowsFiles& files);

// One word quoted so that the standard Windows command-line parser gives it back unchanged.
std::string quoteWindowsArgument(const std::string& word);

// The words quoted and joined by single spaces into one Windows command line.
std::string windowsCommandLine(const std::vector<std::string>& words);

// The environment block that CreateProcessW takes: the entries reduced with names compared
// without case, then SYSTEMROOT added as withSystemRoot does, each entry in UTF-16 closed by a
// NUL, and one more NUL at the end. Fails as reduceEnvironment does.
Result<std::u16string> windowsEnvironmentBlock(const std::vector<std::string>& entries,
                                               const std::string& systemRoot);

// How path texts are written: "/" alone separates on POSIX; on Windows "\\" and "/" both do,
// and a path may begin with a volume ("C:" or "\\\\server\\share").
enum class PathStyle { Posix, Windows };

// The directory's path text without its last element (trailing separators first dropped); a
// root ("/", "C:\\", "\\\\server\\share\\") stays the root, and a relative name without
// separator is its own parent. Purely textual: nothing on disk is asked.
std::string parentDirectoryText(std::string_view directory, PathStyle style);

// `name` appended to `directory` with the style's separator, unless `directory` is empty or
// already ends with a separator (or, on Windows, is a bare drive such as "C:").
std::string joinPathText(std::string_view directory, std::string_view name, PathStyle style);

// What a console program started by a double click from the Windows desktop shell writes to
// standard error before it waits a moment and ends.
inline constexpr std::string_view kDesktopStartNotice =
    "This is a command line tool.\n\nYou need to open cmd.exe and run it from there.\n";

// True when the executable file name of the parent process shows a start from the Windows
// desktop shell: exactly "explorer.exe", compared with case. An unknown parent shows nothing.
bool startedFromDesktopShell(const std::optional<std::string>& parentName);

}  // namespace envhatch::platform
