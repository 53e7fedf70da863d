/*
 * Runs a program with the secrets added to its environment and turns the way it ended into a
 * result. The status setting is read first, then the secrets are loaded, the program is looked up
 * and the child is started. A failure at any of these steps ends the call, except that a failed
 * load may be passed over if the caller asked for that.
 */
#include "commands/run.h"


#include "loading/merge.h"
#include "loading/secrets.h"
#include "platform/process.h"
#include "support/output.h"
#include "support/text.h"
#include "support/wipe.h"

namespace envhatch {

namespace {

// The child's copy is its own; ours holds the secrets until it is wiped.
void wipeEntries(std::vector<std::string>& entries) {
  for (std::string& entry : entries) wipe::text(entry);
}

}  // namespace

Result<ChildStatus> childStatusFrom(const platform::Environment& environment) {
  const std::string value = environment.get("ENVHATCH_RUN_STATUS");
  if (value.empty()) return ChildStatus::Report;
  if (value == "child") return ChildStatus::PassOn;
  return fail("unknown ENVHATCH_RUN_STATUS " + text::quote(value) +
              ": use child, or leave it unset");
}

// Follows the shell convention for a child ended by a signal: signal 15 gives 143. Without a
// signal the exit code is used unchanged.
int statusOf(const platform::ExitStatus& status) {
  return status.signal != 0 ? 128 + status.signal : status.code;
}

Result<std::optional<int>> runCommandWithSecrets(const Settings& settings,
                                                 const platform::Environment& environment,
                                                 const std::vector<std::string>& args,
                                                 OnLoadFailure onLoadFailure, Output& err) {
  Result<ChildStatus> childStatus = childStatusFrom(environment);
  if (!childStatus) return std::unexpected(childStatus.error());

  SecretEnv secrets;
  // Set up while `secrets` is still empty, so that the values moved in below are covered on each
  // later return.
  wipe::AtExit<SecretEnv, wipeSecrets> wiped(secrets);
  Result<SecretEnv> loaded = getSecrets(settings, environment, err);
  if (loaded) {
    secrets = std::move(*loaded);
  } else if (onLoadFailure == OnLoadFailure::Stop) {
    return std::unexpected(loaded.error());
  } else {
    // `secrets` stays empty here, so the child gets just the inherited environment.
    err << "skipped secret loading from hc-vault\n";
  }

  // The program is found through our own PATH, before any secret could change it.
  Result<std::string> program =
      platform::findProgram(args.empty() ? std::string() : args.front(), environment);
  if (!program) return std::unexpected(program.error());

  std::vector<std::string> childEnvironment = environment.entries();
  wipe::AtExit<std::vector<std::string>, wipeEntries> entriesWiped(childEnvironment);
  // Makes room before any secret goes in. A vector that grew midway would move its strings to new
  // storage, and short ones, commonly kept inside the string object, could leave bytes in the old
  // block that wipeEntries cannot reach.
  childEnvironment.reserve(childEnvironment.size() + secrets.size());
  for (const auto& [secretName, value] : secrets) {
    childEnvironment.push_back(secretName + "=" + value);
  }
  // Our notes must be out before the child writes to the same streams.
  err.flush();
  Result<platform::ExitStatus> status = platform::runInherited(*program, args, childEnvironment);
  if (!status) return std::unexpected(status.error());
  // With PassOn a child that exits with 3 yields the value 3, not an error. Otherwise an ending
  // that describeExit has words for becomes the error, and nullopt means there is nothing to
  // report.
  if (*childStatus == ChildStatus::PassOn) return statusOf(*status);
  if (std::optional<std::string> failure = platform::describeExit(*status)) return fail(*failure);
  return std::nullopt;
}

}  // namespace envhatch
