#include "commands/export.h"

#include <ostream>
#include <string>
#include <string_view>

#include "loading/merge.h"
#include "loading/secrets.h"
#include "support/wipe.h"

namespace envhatch {

namespace {

bool isAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool isShellName(std::string_view name) {
  if (name.empty() || !(isAsciiLetter(name[0]) || name[0] == '_')) return false;
  for (char c : name) {
    if (!(isAsciiLetter(c) || isAsciiDigit(c) || c == '_')) return false;
  }
  return true;
}

std::string exportLine(std::string_view name, std::string_view value) {
  std::string line;
  line.reserve(name.size() + value.size() + 11);
  line.append("export ").append(name).append("='");
  // Inside single quotes a POSIX shell takes every byte literally; only the quote itself
  // needs the close-escape-reopen dance.
  for (size_t start = 0;;) {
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

Result<> runExport(const Settings& settings, const platform::Environment& environment,
                   std::ostream& out, std::ostream& err) {
  Result<SecretEnv> secrets = getSecrets(settings, environment, err);
  if (!secrets) return std::unexpected(secrets.error());
  wipe::AtExit<SecretEnv, wipeSecrets> wiped(*secrets);
  for (const auto& [name, value] : *secrets) {
    if (!isShellName(name)) continue;
    std::string line = exportLine(name, value);
    out << line;
    wipe::text(line);
  }
  out.flush();
  return {};
}

}  // namespace envhatch
