#include "commands/env_file.h"

#include "loading/merge.h"
#include "loading/secrets.h"
#include "platform/files.h"
#include "support/output.h"
#include "support/text.h"
#include "support/wipe.h"

namespace envhatch {

std::string envFileLine(std::string_view name, std::string_view value, Quoting quoting) {
  if (quoting == Quoting::None) return std::string(name) + "=" + std::string(value) + "\n";
  std::string escaped = text::replaceAll(text::replaceAll(value, "\"", "\\\""), "\n", "\\n");
  return std::string(name) + "=\"" + escaped + "\"\n";
}

bool isEnvFileName(std::string_view name) {
  // A line break would end the line early and let the rest of the name write lines of its
  // own; "=" would move where the value starts; a leading "#" turns the line into a comment;
  // NUL ends the name early for readers written in C.
  constexpr std::string_view kBreaking("\n\r=\0", 4);
  return !name.empty() && name.front() != '#' && name.find_first_of(kBreaking) == name.npos;
}

std::string envFileContent(const SecretEnv& secrets, Quoting quoting) {
  // Room for the longest content escaping can make, so that growing leaves no copy behind.
  size_t longest = 0;
  for (const auto& [name, value] : secrets) longest += name.size() + 2 * value.size() + 4;
  std::string content;
  content.reserve(longest);
  for (const auto& [name, value] : secrets) {
    if (!isEnvFileName(name)) continue;
    std::string line = envFileLine(name, value, quoting);
    content += line;
    wipe::text(line);
  }
  return content;
}

Result<> runEnvFile(const Settings& settings, const platform::Environment& environment,
                    Quoting quoting, Output& err) {
  Result<SecretEnv> secrets = getSecrets(settings, environment, err);
  if (!secrets) return std::unexpected(secrets.error());
  wipe::AtExit<SecretEnv, wipeSecrets> wiped(*secrets);

  std::string content = envFileContent(*secrets, quoting);
  wipe::TextAtExit contentWiped(content);
  // The old file stays whole until the new one is complete on the disk, and is never
  // written through a link.
  Result<platform::FileReplacement> file = platform::FileReplacement::begin(".env");
  if (!file) return fail("failed to create .env file", file.error());
  if (Result<> written = file->write(content); !written) {
    return fail("failed to write .env file", written.error());
  }
  if (Result<> committed = file->commit(); !committed) {
    return fail("failed to write .env file", committed.error());
  }
  return {};
}

}  // namespace envhatch
