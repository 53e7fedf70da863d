/*
 * Holds the rules for starting and reaping processes that can be worked out from text and
 * callbacks: environment reduction, Windows program lookup, command line and environment block,
 * path text, and the reaping loop. File checks and waits come in as parameters, so the Windows
 * rules need no Windows system. Nothing is kept between calls. The environment functions share one
 * reading of an entry: the last one for a name wins, and a leading "=" is part of the name. The
 * Windows lookup and the environment block both build on that.
 */
#include "platform/process_rules.h"

#include <cerrno>
#include <set>

#include "platform/wide_text.h"
#include "support/text.h"

namespace envhatch::platform {

namespace {

constexpr const char* kRelativeReason = "cannot run executable found relative to current directory";

// The search starts after a leading "=", so "=C:=C:\dir" has a separator while "=x" has none.
bool hasEquals(std::string_view entry) {
  return entry.find('=', entry.starts_with('=') ? 1 : 0) != std::string_view::npos;
}

// Folds case as reduceEnvironment does, so lookup and reduction agree on which names are equal.
bool equalIgnoringCase(std::string_view a, std::string_view b) {
  return text::toUpper(a) == text::toUpper(b);
}

bool isWindowsSeparator(char c) { return c == '\\' || c == '/'; }

// Absolute in the Windows sense: a drive with a root ("C:\") or a UNC path ("\\server").
bool isAbsoluteWindowsPath(std::string_view path) {
  // "C:" and "C:dir" fail here, as they depend on the drive's current directory.
  if (path.size() >= 3 && path[1] == ':' && isWindowsSeparator(path[2])) {
    char drive = path[0];
    return (drive >= 'A' && drive <= 'Z') || (drive >= 'a' && drive <= 'z');
  }
  // A single leading separator, as in "\dir", is not enough: it depends on the current drive.
  return path.size() >= 2 && isWindowsSeparator(path[0]) && isWindowsSeparator(path[1]);
}

std::string joinWindowsPath(const std::string& directory, const std::string& name) {
  if (directory.empty()) return name;
  // "C:" alone is the current directory of drive C, so the name follows it directly.
  bool driveOnly = directory.size() == 2 && directory[1] == ':';
  if (driveOnly || isWindowsSeparator(directory.back())) return directory + name;
  return directory + "\\" + name;
}

// A dot after the last colon, backslash or slash.
bool hasWindowsExtension(std::string_view path) {
  // In "dir.d\tool" the dot is at 3 and the backslash at 5, so the dot belongs to the directory
  // and there is no extension.
  size_t last = path.find_last_of(":\\/");
  size_t dot = path.rfind('.');
  return dot != std::string_view::npos && (last == std::string_view::npos || dot > last);
}

}  // namespace

// Walks from the back so that the first sight of a name is its last entry, then reverses the
// result to restore the order: {"A=1", "B=2", "A=3"} becomes {"B=2", "A=3"}. A NUL in any entry
// fails the whole call, even when a later entry would have replaced it.
Result<std::vector<std::string>> reduceEnvironment(const std::vector<std::string>& entries,
                                                   NameCase nameCase) {
  std::vector<std::string> kept;
  std::set<std::string> seen;
  bool holdsNul = false;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    const std::string& entry = *it;
    if (entry.find('\0') != std::string::npos) {
      holdsNul = true;
      continue;
    }
    if (entry.empty()) continue;
    // Without a separator there is no name to compare, so such entries are kept, duplicates
    // included.
    if (!hasEquals(entry)) {
      kept.push_back(entry);
      continue;
    }
    std::string name(entryName(entry));
    if (nameCase == NameCase::Insensitive) name = text::toUpper(name);
    if (!seen.insert(name).second) continue;
    kept.push_back(entry);
  }
  if (holdsNul) return fail("exec: environment variable contains NUL");
  return std::vector<std::string>(kept.rbegin(), kept.rend());
}

std::vector<std::string> withSystemRoot(std::vector<std::string> entries,
                                        const std::string& systemRoot) {
  // An entry with an empty value counts as set and is left alone.
  if (!lookupIgnoringCase(entries, "SYSTEMROOT")) entries.push_back("SYSTEMROOT=" + systemRoot);
  return entries;
}

// An empty value comes back as an empty string, distinct from nullopt for a missing name; callers
// rely on the difference.
std::optional<std::string> lookupIgnoringCase(const std::vector<std::string>& entries,
                                              std::string_view name) {
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    std::string_view entry = *it;
    if (!hasEquals(entry)) continue;
    std::string_view entryKey = entryName(entry);
    if (equalIgnoringCase(entryKey, name)) return std::string(entry.substr(entryKey.size() + 1));
  }
  return std::nullopt;
}

std::string exitStatusText(std::uint32_t code) {
  // Larger codes read better in hexadecimal: 65535 stays decimal, while 65536 becomes 0x10000. The
  // loop below therefore never sees zero, for which it would write no digit.
  if (code < 65536) return "exit status " + std::to_string(code);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (std::uint32_t rest = code; rest != 0; rest /= 16)
    hex.insert(hex.begin(), kDigits[rest % 16]);
  return "exit status 0x" + hex;
}

std::vector<std::string> windowsProgramExtensions(const std::vector<std::string>& environment) {
  // Unset and empty are treated alike here, and both take the default list.
  std::string pathExt = lookupIgnoringCase(environment, "PATHEXT").value_or("");
  if (pathExt.empty()) return {".com", ".exe", ".bat", ".cmd"};
  // A PATHEXT of separators alone is a setting too: it names no extension at all.
  std::vector<std::string> extensions;
  for (const std::string& piece : text::split(text::toLowerAscii(pathExt), ';')) {
    if (piece.empty()) continue;
    // ".EXE;BAT" gives ".exe" and ".bat"; the order is kept, as it decides which file is found
    // first.
    extensions.push_back(piece.starts_with('.') ? piece : "." + piece);
  }
  return extensions;
}

// Quotes are dropped but shield semicolons: "C:\a;b";C:\c gives C:\a;b and C:\c. A quote left open
// shields the rest of the text. An empty path has no entries, while a trailing semicolon adds an
// empty one.
std::vector<std::string> splitWindowsPath(const std::string& path) {
  std::vector<std::string> entries;
  if (path.empty()) return entries;
  std::string current;
  bool quoted = false;
  for (char c : path) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ';' && !quoted) {
      entries.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  entries.push_back(current);
  return entries;
}

Result<std::string> findWindowsProgram(const std::string& name,
                                       const std::vector<std::string>& environment,
                                       const WindowsFiles& files) {
  if (name.empty()) return fail("exec: no command");
  const std::vector<std::string> extensions = windowsProgramExtensions(environment);
  auto tryCandidate = [&](const std::string& candidate) -> std::optional<std::string> {
    // A name with a dot is tried as it stands and then with each extension: "tool.v2" first, then
    // "tool.v2.exe". A name without one matches only through an added extension.
    if (hasWindowsExtension(candidate) && files.isFile(candidate)) return candidate;
    for (const std::string& extension : extensions) {
      if (files.isFile(candidate + extension)) return candidate + extension;
    }
    return std::nullopt;
  };
  auto lookupError = [&](std::string_view reason) {
    return fail("exec: " + text::quote(name) + ": " + std::string(reason));
  };

  if (name.find_first_of(":\\/") != std::string::npos) {
    if (std::optional<std::string> found = tryCandidate(name)) return *found;
    return lookupError("file does not exist");
  }

  std::optional<std::string> currentDirectoryMatch;
  // The presence of the variable counts, whatever its value, even an empty one.
  if (!lookupIgnoringCase(environment, "NoDefaultCurrentDirectoryInExePath")) {
    currentDirectoryMatch = tryCandidate(".\\" + name);
  }
  std::string path = lookupIgnoringCase(environment, "PATH").value_or("");
  for (const std::string& directory : splitWindowsPath(path)) {
    std::optional<std::string> found = tryCandidate(joinWindowsPath(directory, name));
    if (!found) continue;
    // A program in the current directory must not win by accident over, or hide behind,
    // the one that PATH names; nor may a relative PATH entry smuggle one in.
    if (currentDirectoryMatch && !files.sameFile(*currentDirectoryMatch, *found)) {
      return lookupError(kRelativeReason);
    }
    // An empty entry joins to the bare name, so a match through it ends here as well.
    if (!isAbsoluteWindowsPath(directory)) return lookupError(kRelativeReason);
    return *found;
  }
  // PATH gave no match, so the error tells the user that a program was there but was refused.
  if (currentDirectoryMatch) return lookupError(kRelativeReason);
  return lookupError("executable file not found in %PATH%");
}

std::string quoteWindowsArgument(const std::string& word) {
  if (word.empty()) return "\"\"";
  bool hasSpace = word.find_first_of(" \t") != std::string::npos;
  bool needsEscape = word.find_first_of("\"\\") != std::string::npos;
  if (!needsEscape) return hasSpace ? "\"" + word + "\"" : word;

  // The parser reads 2n backslashes before a quote as n backslashes and the quote as a
  // delimiter, 2n+1 as n backslashes and a literal quote; elsewhere backslashes are literal.
  std::string quoted;
  if (hasSpace) quoted += '"';
  size_t backslashes = 0;
  for (char c : word) {
    if (c == '\\') {
      ++backslashes;
    } else if (c == '"') {
      // The n backslashes before this quote are already written; n + 1 more make 2n + 1. For a\"b,
      // n is 1 and the result is a\\\"b.
      quoted.append(backslashes + 1, '\\');
      backslashes = 0;
    } else {
      backslashes = 0;
    }
    quoted += c;
  }
  if (hasSpace) {
    quoted.append(backslashes, '\\');
    quoted += '"';
  }
  return quoted;
}

std::string windowsCommandLine(const std::vector<std::string>& words) {
  std::string line;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) line += ' ';
    line += quoteWindowsArgument(words[i]);
  }
  return line;
}

Result<std::u16string> windowsEnvironmentBlock(const std::vector<std::string>& entries,
                                               const std::string& systemRoot) {
  // Reduction ignores case because Windows does; it runs first, so that SYSTEMROOT is added to a
  // list already free of duplicates.
  Result<std::vector<std::string>> reduced = reduceEnvironment(entries, NameCase::Insensitive);
  if (!reduced) return std::unexpected(reduced.error());
  std::u16string block;
  for (const std::string& entry : withSystemRoot(std::move(*reduced), systemRoot)) {
    block += utf16FromUtf8(entry);
    block += u'\0';
  }
  // An empty block still needs its two NULs.
  if (block.empty()) block += u'\0';
  block += u'\0';
  return block;
}

// An unknown parent counts as not the desktop shell.
bool startedFromDesktopShell(const std::optional<std::string>& parentName) {
  return parentName && *parentName == "explorer.exe";
}

namespace {

bool isSeparator(char c, PathStyle style) {
  return c == '/' || (style == PathStyle::Windows && c == '\\');
}

// The length of the volume a Windows path begins with: "C:" or "\\server\share".
size_t volumeLength(std::string_view path) {
  // For "\\server\share\dir" the length is 14, up to the separator after the share; "\\server"
  // alone is all volume.
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
    return 2;
  }
  if (path.size() >= 3 && isWindowsSeparator(path[0]) && isWindowsSeparator(path[1]) &&
      !isWindowsSeparator(path[2])) {
    size_t server = path.find_first_of("\\/", 2);
    if (server == std::string_view::npos) return path.size();
    size_t share = path.find_first_of("\\/", server + 1);
    return share == std::string_view::npos ? path.size() : share;
  }
  return 0;
}

}  // namespace

// Works from the end: skip trailing separators, then the last element, then the separators before
// it. For "/a/b/" end is 4, start 3 and cut 2, giving "/a". The root is its own parent, and "C:\a"
// gives "C:\".
std::string parentDirectoryText(std::string_view directory, PathStyle style) {
  const size_t volume = style == PathStyle::Windows ? volumeLength(directory) : 0;
  const std::string_view path = directory.substr(volume);
  // Trailing separators end no element.
  size_t end = path.size();
  while (end > 1 && isSeparator(path[end - 1], style)) --end;
  size_t start = end;
  while (start > 0 && !isSeparator(path[start - 1], style)) --start;
  if (start == 0) return std::string(directory);  // a name alone, or a bare volume
  size_t cut = start;
  while (cut > 0 && isSeparator(path[cut - 1], style)) --cut;
  if (cut == 0) cut = 1;  // the root keeps its separator
  return std::string(directory.substr(0, volume + cut));
}

std::string joinPathText(std::string_view directory, std::string_view name, PathStyle style) {
  std::string joined(directory);
  // "C:" joined with "x" must stay "C:x", since a backslash would turn it into a path from the
  // drive's root.
  const bool bareDrive =
      style == PathStyle::Windows && directory.size() == 2 && directory[1] == ':';
  if (!directory.empty() && !isSeparator(directory.back(), style) && !bareDrive) {
    joined += style == PathStyle::Windows ? '\\' : '/';
  }
  joined += name;
  return joined;
}

// Calls waitAny until nothing more is ready. The result is the child's raw wait status, or nullopt
// while it still runs; waitAny must not block, or the caller could not go on to handle signals.
Result<std::optional<int>> reapEnded(int child, const std::function<WaitOutcome()>& waitAny,
                                     const std::function<std::string(int)>& errorText) {
  std::optional<int> childStatus;
  for (;;) {
    WaitOutcome outcome = waitAny();
    if (outcome.pid == 0) return childStatus;
    if (outcome.pid < 0) {
      if (outcome.error == EINTR) continue;
      // No child left at all: the child itself was the last one reaped.
      if (outcome.error == ECHILD && childStatus) return childStatus;
      // ECHILD lands here too when the child's status was not seen in this call, as no later wait
      // could deliver it.
      return fail("wait: " + errorText(outcome.error));
    }
    // The child's own end is kept; adopted processes only needed reaping. Once the child has
    // ended, the others still ready are reaped too, as this process is about to end.
    if (outcome.pid == child) childStatus = outcome.status;
  }
}

}  // namespace envhatch::platform
