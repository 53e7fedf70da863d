#pragma once

// The shapes the export subcommand prints the secrets in besides POSIX export lines: pure
// text rules, one per consumer.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "loading/settings.h"
#include "platform/environment.h"
#include "support/error.h"

namespace envhatch {

enum class ExportFormat { Export, Json, Dotenv, PowerShell, Github };

// The format that ENVHATCH_FORMAT names: "export" (also when unset or empty), "json",
// "dotenv", "powershell" or "github". Any other value fails with a text that names the
// variable and the accepted values.
Result<ExportFormat> exportFormatFrom(const platform::Environment& environment);

// One JSON object on one line, followed by a line feed: every shell name (isShellName) with
// its value as a JSON string, in the secrets' order.
std::string jsonExport(const SecretEnv& secrets);

// "$env:NAME = 'value'\n": the value in PowerShell's single quotes, where each quote
// character (', and the typographic U+2018 to U+201B, which PowerShell takes for it too) is
// doubled and everything else, line breaks included, stays as it is.
std::string powerShellLine(std::string_view name, std::string_view value);

// The "::add-mask::" workflow commands that make a GitHub Actions runner hide `value` in its
// logs: one per line of the value that holds more than white space, as the runner masks
// each log line on its own.
std::string githubMasks(std::string_view value);

// A block of the file that GITHUB_ENV names: "NAME<<DELIMITER\n", the value, "\n",
// "DELIMITER\n".
std::string githubEnvBlock(std::string_view name, std::string_view value,
                           std::string_view delimiter);

// A GITHUB_ENV delimiter: "ghadelimiter_" followed by `random32Hex()` (32 hex digits), drawn
// anew while it occurs in a value of `secrets`. nullopt when every draw of a few occurred.
std::optional<std::string> githubDelimiter(const SecretEnv& secrets,
                                           const std::function<std::string()>& random32Hex);

}  // namespace envhatch
