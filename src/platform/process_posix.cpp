#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include "platform/descriptor_posix.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/process_rules.h"
#include "support/text.h"

namespace envhatch::platform {

namespace {

// The signals that a supervisor (kill, docker stop, systemd, a terminal) uses to ask a
// program to stop or reload; while a child runs they are passed on to it.
constexpr std::array kForwardedSignals = {SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2};

Error spawnError(const std::string& path, int errorNumber) {
  return Error{"fork/exec " + path + ": " + systemErrorText(errorNumber)};
}

// 0 when `path` is an executable file, else the reason as an error number.
int executableFileError(const std::string& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) return errno;
  if (S_ISDIR(info.st_mode)) return EISDIR;
  if (::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) != 0) return EACCES;
  return 0;
}

// A child whose SIGCHLD is ignored is reaped by the kernel at once and its status is lost,
// so a SIGCHLD ignored by whoever started us is set to the default while we wait.
class ChildSignalDefault {
 public:
  ChildSignalDefault() {
    struct sigaction current {};
    if (::sigaction(SIGCHLD, nullptr, &current) != 0 || current.sa_handler != SIG_IGN) return;
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    ::sigemptyset(&standard.sa_mask);
    if (::sigaction(SIGCHLD, &standard, &previous_) == 0) changed_ = true;
  }
  ~ChildSignalDefault() {
    if (changed_) ::sigaction(SIGCHLD, &previous_, nullptr);
  }
  ChildSignalDefault(const ChildSignalDefault&) = delete;
  ChildSignalDefault& operator=(const ChildSignalDefault&) = delete;

 private:
  struct sigaction previous_ {};
  bool changed_ = false;
};

// Owns the posix_spawn file actions and attributes.
class SpawnSetup {
 public:
  SpawnSetup() = default;
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    if (hasActions_) ::posix_spawn_file_actions_destroy(&actions_);
    if (hasAttributes_) ::posix_spawnattr_destroy(&attributes_);
  }

  // Returns 0 or the error number of the failed call.
  int init() {
    if (int code = ::posix_spawn_file_actions_init(&actions_); code != 0) return code;
    hasActions_ = true;
    if (int code = ::posix_spawnattr_init(&attributes_); code != 0) return code;
    hasAttributes_ = true;
    return 0;
  }

  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;

 private:
  bool hasActions_ = false;
  bool hasAttributes_ = false;
};

// How the child's standard streams and signal mask are set up.
struct ChildSetup {
  int outputPipe = -1;             // write end for the child's standard output, or -1: inherited
  int errorPipe = -1;              // the same for standard error
  bool nullInput = false;          // standard input from the null device
  const sigset_t* mask = nullptr;  // the child's signal mask; nullptr: ours
};

Result<pid_t> spawn(const std::string& path, const std::vector<std::string>& arguments,
                    const std::vector<std::string>& environment, const ChildSetup& setup) {
  Result<std::vector<std::string>> reduced = reduceEnvironment(environment, NameCase::Sensitive);
  if (!reduced) return std::unexpected(reduced.error());
  for (const std::string& argument : arguments) {
    if (argument.find('\0') != std::string::npos) return std::unexpected(spawnError(path, EINVAL));
  }
  if (path.find('\0') != std::string::npos) return std::unexpected(spawnError(path, EINVAL));

  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& entry : *reduced) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  SpawnSetup spawnSetup;
  if (int code = spawnSetup.init(); code != 0) return std::unexpected(spawnError(path, code));
  posix_spawn_file_actions_t* actions = &spawnSetup.actions_;
  if (setup.nullInput) {
    if (int code =
            ::posix_spawn_file_actions_addopen(actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        code != 0) {
      return std::unexpected(spawnError(path, code));
    }
  }
  if (setup.outputPipe >= 0) {
    if (int code = ::posix_spawn_file_actions_adddup2(actions, setup.outputPipe, STDOUT_FILENO);
        code != 0) {
      return std::unexpected(spawnError(path, code));
    }
  }
  if (setup.errorPipe >= 0) {
    if (int code = ::posix_spawn_file_actions_adddup2(actions, setup.errorPipe, STDERR_FILENO);
        code != 0) {
      return std::unexpected(spawnError(path, code));
    }
  }
  // The child gets the three standard streams and nothing else this process holds open
  // (connections to the Vault server included).
  if (int code = ::posix_spawn_file_actions_addclosefrom_np(actions, STDERR_FILENO + 1);
      code != 0) {
    return std::unexpected(spawnError(path, code));
  }
  if (setup.mask != nullptr) {
    if (int code = ::posix_spawnattr_setsigmask(&spawnSetup.attributes_, setup.mask); code != 0) {
      return std::unexpected(spawnError(path, code));
    }
    if (int code = ::posix_spawnattr_setflags(&spawnSetup.attributes_, POSIX_SPAWN_SETSIGMASK);
        code != 0) {
      return std::unexpected(spawnError(path, code));
    }
  }

  pid_t pid = 0;
  if (int code = ::posix_spawn(&pid, path.c_str(), actions, &spawnSetup.attributes_, argv.data(),
                               envp.data());
      code != 0) {
    return std::unexpected(spawnError(path, code));
  }
  return pid;
}

ExitStatus toExitStatus(int status) {
  ExitStatus result;
  if (WIFEXITED(status)) result.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

Result<ExitStatus> waitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail("wait: " + systemErrorText(errno));
  }
  return toExitStatus(status);
}

Result<> readAll(int descriptor, std::string& into, bool& open) {
  char buffer[65536];
  ssize_t count = ::read(descriptor, buffer, sizeof buffer);
  if (count < 0 && (errno == EINTR || errno == EAGAIN)) return {};
  if (count < 0) return fail("read: " + systemErrorText(errno));
  if (count == 0) open = false;
  into.append(buffer, static_cast<size_t>(count));
  return {};
}

// Reads both pipes until each reaches its end. Both are read as data comes, so a child
// that fills one of them never waits for us while we wait on the other.
Result<> collect(int output, int error, CapturedRun& run) {
  bool outputOpen = true;
  bool errorOpen = true;
  while (outputOpen || errorOpen) {
    std::array<pollfd, 2> watched{};
    nfds_t count = 0;
    if (outputOpen) watched[count++] = pollfd{output, POLLIN, 0};
    if (errorOpen) watched[count++] = pollfd{error, POLLIN, 0};
    if (::poll(watched.data(), count, -1) < 0) {
      if (errno == EINTR) continue;
      return fail("poll: " + systemErrorText(errno));
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (watched[i].revents == 0) continue;
      bool isOutput = watched[i].fd == output;
      Result<> read = readAll(watched[i].fd, isOutput ? run.standardOutput : run.standardError,
                              isOutput ? outputOpen : errorOpen);
      if (!read) return read;
    }
  }
  return {};
}

// A signal sent by a process (kill, sigqueue, tgkill) is meant for us alone and is passed
// on. One raised by the kernel, such as Ctrl-C or a hangup at the terminal, went to the
// whole foreground process group, the child included, and is not sent a second time.
bool sentByProcess(const siginfo_t& info) {
  return info.si_code == SI_USER || info.si_code == SI_QUEUE || info.si_code == SI_TKILL;
}

}  // namespace

Result<std::string> findProgram(const std::string& name, const Environment& environment) {
  if (name.empty()) return fail("exec: no command");
  auto lookupError = [&](const std::string& reason) {
    return fail("exec: " + text::quote(name) + ": " + reason);
  };
  if (name.find('/') != std::string::npos) {
    if (int error = executableFileError(name); error != 0) {
      return lookupError(systemErrorText(error));
    }
    return name;
  }
  std::string path = environment.get("PATH");
  if (!path.empty()) {
    for (const std::string& directory : text::split(path, ':')) {
      // An empty entry means the current directory.
      std::string candidate = (directory.empty() ? "." : directory) + "/" + name;
      if (executableFileError(candidate) != 0) continue;
      // A program picked up from the current directory through PATH is a classic way to
      // run something planted there; refuse it rather than run it.
      if (!directory.starts_with('/')) {
        return lookupError("cannot run executable found relative to current directory");
      }
      return candidate;
    }
  }
  return lookupError("executable file not found in $PATH");
}

std::optional<std::string> describeExit(const ExitStatus& status) {
  if (status.signal != 0) {
    const char* description = ::sigdescr_np(status.signal);
    if (description == nullptr) return "signal: signal " + std::to_string(status.signal);
    std::string name = description;
    if (!name.empty() && name[0] >= 'A' && name[0] <= 'Z') {
      name[0] = static_cast<char>(name[0] - 'A' + 'a');
    }
    return "signal: " + name;
  }
  if (status.code == 0) return std::nullopt;
  return exitStatusText(static_cast<std::uint32_t>(status.code));
}

Result<CapturedRun> runCaptured(const std::string& path, const std::vector<std::string>& arguments,
                                const std::vector<std::string>& environment) {
  std::array<int, 2> outputEnds{};
  if (::pipe2(outputEnds.data(), O_CLOEXEC) != 0) return std::unexpected(spawnError(path, errno));
  Descriptor outputRead(outputEnds[0]);
  Descriptor outputWrite(outputEnds[1]);
  std::array<int, 2> errorEnds{};
  if (::pipe2(errorEnds.data(), O_CLOEXEC) != 0) return std::unexpected(spawnError(path, errno));
  Descriptor errorRead(errorEnds[0]);
  Descriptor errorWrite(errorEnds[1]);

  ChildSignalDefault childSignal;
  ChildSetup setup;
  setup.nullInput = true;
  setup.outputPipe = outputWrite.get();
  setup.errorPipe = errorWrite.get();
  Result<pid_t> pid = spawn(path, arguments, environment, setup);
  if (!pid) return std::unexpected(pid.error());
  // Our copies of the write ends must go, or the reads below would never see the end.
  outputWrite.reset();
  errorWrite.reset();

  CapturedRun run;
  Result<> collected = collect(outputRead.get(), errorRead.get(), run);
  // Close our ends before waiting, so that a child still writing gets SIGPIPE and ends
  // instead of blocking on a pipe nobody reads.
  outputRead.reset();
  errorRead.reset();
  Result<ExitStatus> status = waitFor(*pid);
  if (!collected) return std::unexpected(collected.error());
  if (!status) return std::unexpected(status.error());
  run.status = *status;
  return run;
}

Result<ExitStatus> runInherited(const std::string& path, const std::vector<std::string>& arguments,
                                const std::vector<std::string>& environment) {
  sigset_t forwarded;
  ::sigemptyset(&forwarded);
  for (int signal : kForwardedSignals) ::sigaddset(&forwarded, signal);
  sigset_t waited = forwarded;
  ::sigaddset(&waited, SIGCHLD);

  // The signals are blocked and taken with sigwaitinfo, so none of them can end this
  // process while the child runs; the child starts with the mask we were given.
  sigset_t original;
  if (int code = ::pthread_sigmask(SIG_BLOCK, &waited, &original); code != 0) {
    return fail("failed to block signals: " + systemErrorText(code));
  }
  struct MaskRestore {
    const sigset_t* mask;
    ~MaskRestore() { ::pthread_sigmask(SIG_SETMASK, mask, nullptr); }
  } maskRestore{&original};

  ChildSignalDefault childSignal;
  ChildSetup setup;
  setup.mask = &original;
  Result<pid_t> pid = spawn(path, arguments, environment, setup);
  if (!pid) return std::unexpected(pid.error());

  // As the first process of a PID namespace (a container's entry) this process adopts every
  // orphan in it, and reaps them while it waits for its own child.
  const bool reapsOrphans = ::getpid() == 1;
  auto waitAny = [] {
    WaitOutcome outcome;
    outcome.pid = ::waitpid(-1, &outcome.status, WNOHANG);
    if (outcome.pid < 0) outcome.error = errno;
    return outcome;
  };
  int status = 0;
  for (;;) {
    if (reapsOrphans) {
      Result<std::optional<int>> reaped = reapEnded(*pid, waitAny, systemErrorText);
      if (!reaped) return std::unexpected(reaped.error());
      if (*reaped) {
        status = **reaped;
        break;
      }
    } else {
      pid_t ended = ::waitpid(*pid, &status, WNOHANG);
      if (ended == *pid) break;
      if (ended < 0 && errno != EINTR) return fail("wait: " + systemErrorText(errno));
    }
    siginfo_t info{};
    int signal = ::sigwaitinfo(&waited, &info);
    if (signal < 0) {
      if (errno == EINTR) continue;
      return fail("wait: " + systemErrorText(errno));
    }
    if (signal == SIGCHLD || !sentByProcess(info)) continue;
    // The child is not reaped before this loop ends, so its process id cannot have been
    // reused; a failure only means that it has ended, which the next waitpid sees.
    if (::kill(*pid, signal) != 0) continue;
  }

  // Signals that came in while the child was ending were meant for it; they must not end
  // this process now, before it has reported how the child ended.
  const timespec immediately{0, 0};
  siginfo_t info{};
  while (::sigtimedwait(&forwarded, &info, &immediately) > 0) {
  }
  return toExitStatus(status);
}

std::optional<std::string> parentProcessName() {
  std::error_code error;
  std::filesystem::path executable = std::filesystem::read_symlink(
      "/proc/" + std::to_string(::getppid()) + "/exe", error);
  if (error) return std::nullopt;
  return executable.filename().string();
}

}  // namespace envhatch::platform
