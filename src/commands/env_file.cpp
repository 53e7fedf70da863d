#include "commands/env_file.h"

#include "platform/files.h"
#include "support/text.h"

namespace envhatch {

std::string envFileLine(std::string_view name, std::string_view value, Quoting quoting) {
  if (quoting == Quoting::None) return std::string(name) + "=" + std::string(value) + "\n";
  std::string escaped = text::replaceAll(text::replaceAll(value, "\"", "\\\""), "\n", "\\n");
  return std::string(name) + "=\"" + escaped + "\"\n";
}

Result<> runEnvFile(Settings& settings, const platform::Environment& environment,
                    Quoting quoting, std::ostream& err) {
  Result<SecretEnv> secrets = getSecrets(settings, environment, err);
  if (!secrets) return std::unexpected(secrets.error());

  Result<platform::OutputFile> file = platform::OutputFile::create(".env");
  if (!file) return fail("failed to create .env file", file.error());
  // One write per line, so that a failure leaves whole lines behind it.
  for (const auto& [name, value] : *secrets) {
    Result<> written = file->write(envFileLine(name, value, quoting));
    if (!written) return fail("failed to write .env file", written.error());
  }
  Result<> closed = file->close();
  if (!closed) return fail("failed to write .env file", closed.error());
  return {};
}

}  // namespace envhatch
