#include "commands/export_formats.h"

#include <array>
#include <utility>
#include <vector>

#include "commands/export.h"
#include "support/json.h"
#include "support/text.h"

namespace envhatch {

namespace {

constexpr std::array<std::pair<std::string_view, ExportFormat>, 5> kFormats = {{
    {"export", ExportFormat::Export},
    {"json", ExportFormat::Json},
    {"dotenv", ExportFormat::Dotenv},
    {"powershell", ExportFormat::PowerShell},
    {"github", ExportFormat::Github},
}};

// Draws of a delimiter before giving up: a clash needs a value that holds 128 random bits.
constexpr int kDelimiterDraws = 8;

// The byte length of the quote character that starts `rest`, or 0: ' or U+2018 to U+201B
// (E2 80 98 to E2 80 9B in UTF-8).
size_t powerShellQuoteAt(std::string_view rest) {
  if (rest.front() == '\'') return 1;
  if (rest.size() >= 3 && rest[0] == '\xE2' && rest[1] == '\x80' &&
      static_cast<unsigned char>(rest[2]) >= 0x98 && static_cast<unsigned char>(rest[2]) <= 0x9B) {
    return 3;
  }
  return 0;
}

}  // namespace

Result<ExportFormat> exportFormatFrom(const platform::Environment& environment) {
  const std::string name = environment.get("ENVHATCH_FORMAT");
  if (name.empty()) return ExportFormat::Export;
  for (const auto& [known, format] : kFormats) {
    if (name == known) return format;
  }
  return fail("unknown ENVHATCH_FORMAT " + text::quote(name) +
              ": use export, json, dotenv, powershell or github");
}

std::string jsonExport(const SecretEnv& secrets) {
  std::vector<json::Member> members;
  for (const auto& [name, value] : secrets) {
    if (isShellName(name)) members.push_back(json::Member{name, json::makeString(value)});
  }
  return json::write(json::makeObject(std::move(members))) + "\n";
}

std::string powerShellLine(std::string_view name, std::string_view value) {
  std::string line = "$env:" + std::string(name) + " = '";
  while (!value.empty()) {
    if (size_t quote = powerShellQuoteAt(value); quote != 0) {
      line.append(value.substr(0, quote)).append(value.substr(0, quote));
      value.remove_prefix(quote);
    } else {
      line.push_back(value.front());
      value.remove_prefix(1);
    }
  }
  line.append("'\n");
  return line;
}

std::string githubMasks(std::string_view value) {
  std::string masks;
  // The runner reads its commands line by line, where a line ends at \n, \r or \r\n, and
  // decodes %25, %0D and %0A in a command's data: a "%" is written as %25 so that the mask
  // holds the text itself.
  while (!value.empty()) {
    const size_t end = value.find_first_of("\r\n");
    const std::string_view line = value.substr(0, end);
    if (!text::trimSpace(line).empty()) {
      masks.append("::add-mask::").append(text::replaceAll(line, "%", "%25")).append("\n");
    }
    if (end == std::string_view::npos) break;
    value.remove_prefix(end + (value.substr(end, 2) == "\r\n" ? 2 : 1));
  }
  return masks;
}

std::string githubEnvBlock(std::string_view name, std::string_view value,
                           std::string_view delimiter) {
  std::string block;
  block.append(name).append("<<").append(delimiter).append("\n");
  block.append(value).append("\n");
  block.append(delimiter).append("\n");
  return block;
}

std::optional<std::string> githubDelimiter(const SecretEnv& secrets,
                                           const std::function<std::string()>& random32Hex) {
  for (int draw = 0; draw < kDelimiterDraws; ++draw) {
    std::string delimiter = "ghadelimiter_" + random32Hex();
    bool clashes = false;
    for (const auto& entry : secrets) clashes = clashes || text::contains(entry.second, delimiter);
    if (!clashes) return delimiter;
  }
  return std::nullopt;
}

}  // namespace envhatch
