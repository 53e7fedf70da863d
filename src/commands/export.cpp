/*
 * Loads the secrets once and hands them on in one of five shapes, chosen from the environment
 * before loading starts. Four shapes go to `out` as text; the github one prints only mask commands
 * there and appends the values to a file. Names that do not suit the chosen shape are skipped
 * without an error. The loaded secrets are wiped on each return after loading.
 */
#include "commands/export.h"

#include <optional>
#include <string>
#include <string_view>

#include "commands/env_file.h"
#include "commands/export_formats.h"
#include "loading/merge.h"
#include "loading/secrets.h"
#include "platform/files.h"
#include "support/output.h"
#include "support/text.h"
#include "support/wipe.h"

namespace envhatch {

// exportLine writes the name unquoted and does not check it, so callers ask here first. Emptiness
// is tested before name[0] is read. DB_1 passes, 1DB fails on its first character and DB-1 fails
// in the loop.
bool isShellName(std::string_view name) {
  if (name.empty() || !(text::isAsciiLetter(name[0]) || name[0] == '_')) return false;
  for (char c : name) {
    if (!(text::isAsciiLetter(c) || text::isAsciiDigit(c) || c == '_')) return false;
  }
  return true;
}

std::string exportLine(std::string_view name, std::string_view value) {
  std::string line;
  // 11 is the fixed text: 7 for "export ", 2 for the equals sign and opening quote, 2 for the
  // closing quote and line feed. Each quote inside the value needs 3 bytes more than this.
  line.reserve(name.size() + value.size() + 11);
  line.append("export ").append(name).append("='");
  // Inside single quotes a POSIX shell takes every byte literally; only the quote itself
  // needs the close-escape-reopen dance.
  for (size_t start = 0;;) {
    // For it's, the first round copies "it" and writes '\'' in place of the quote; the second
    // finds no quote, copies "s" and leaves the loop.
    const size_t quote = value.find('\'', start);
    if (quote == std::string_view::npos) {
      line.append(value.substr(start));
      break;
    }
    line.append(value.substr(start, quote - start)).append("'\\''");
    start = quote + 1;
  }
  line.append("'\n");
  return line;
}

namespace {

// Prints the masks of every value, then adds one block per shell name to the file that
// GITHUB_ENV names, which is opened first: a file that cannot be written stops the export
// before anything is printed.
Result<> appendGithubEnv(const SecretEnv& secrets, const std::string& path, Output& out) {
  // The callback can return only a string, so a failed draw is noted here. Its empty string still
  // makes a delimiter, which is why drawFailure is looked at before the delimiter.
  std::optional<Error> drawFailure;
  std::optional<std::string> delimiter = githubDelimiter(secrets, [&] {
    Result<std::string> digits = platform::randomHex(16);
    if (!digits) drawFailure = digits.error();
    return digits ? *digits : std::string();
  });
  if (drawFailure) return fail("failed to make a GITHUB_ENV delimiter", *drawFailure);
  if (!delimiter) return fail("failed to make a GITHUB_ENV delimiter that no value holds");

  Result<platform::AppendingFile> file = platform::AppendingFile::open(path);
  if (!file) return fail("failed to open the GITHUB_ENV file", file.error());
  // Both texts are built in the same loop under the same name check, so each value that goes into
  // the file has had its masks made.
  std::string masks, blocks;
  for (const auto& [name, value] : secrets) {
    if (!isShellName(name)) continue;
    masks += githubMasks(value);
    blocks += githubEnvBlock(name, value, *delimiter);
  }
  // The runner must know the masks before a later step can print a value.
  out << masks;
  out.flush();
  if (Result<> appended = file->append(blocks); !appended) {
    return fail("failed to write the GITHUB_ENV file", appended.error());
  }
  // Closing has a result of its own, so success is reported only after both the append and the
  // close went through.
  if (Result<> closed = file->close(); !closed) {
    return fail("failed to write the GITHUB_ENV file", closed.error());
  }
  return {};
}

}  // namespace

Result<> runExport(const Settings& settings, const platform::Environment& environment,
                   Output& out, Output& err) {
  Result<ExportFormat> format = exportFormatFrom(environment);
  if (!format) return std::unexpected(format.error());
  const std::string githubEnv = environment.get("GITHUB_ENV");
  // Tested ahead of getSecrets, so a missing GITHUB_ENV ends the command before any secret is
  // loaded.
  if (*format == ExportFormat::Github && githubEnv.empty()) {
    return fail(
        "GITHUB_ENV is not set: ENVHATCH_FORMAT=github adds the secrets to the file it "
        "names");
  }

  Result<SecretEnv> secrets = getSecrets(settings, environment, err);
  if (!secrets) return std::unexpected(secrets.error());
  wipe::AtExit<SecretEnv, wipeSecrets> wiped(*secrets);
  switch (*format) {
    case ExportFormat::Export:
      for (const auto& [name, value] : *secrets) {
        if (!isShellName(name)) continue;
        std::string line = exportLine(name, value);
        out << line;
        // The line is another copy of the value, which `wiped` does not reach, so it is wiped once
        // `out` has taken it.
        wipe::text(line);
      }
      break;
    case ExportFormat::Json: out << jsonExport(*secrets); break;
    case ExportFormat::Dotenv: out << envFileContent(*secrets, Quoting::Double); break;
    case ExportFormat::PowerShell:
      for (const auto& [name, value] : *secrets) {
        if (isShellName(name)) out << powerShellLine(name, value);
      }
      break;
    // Returns directly because appendGithubEnv flushes `out` itself, between printing the masks
    // and writing the file.
    case ExportFormat::Github: return appendGithubEnv(*secrets, githubEnv, out);
  }
  out.flush();
  return {};
}

}  // namespace envhatch
