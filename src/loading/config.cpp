#include "loading/config.h"

#include "platform/files.h"
#include "support/json.h"
#include "support/text.h"

namespace envhatch {

namespace {

constexpr std::string_view kFileName = ".ovix.json";
// Far more than any project file needs; a bigger one is a mistake or a trap, and reading it
// whole would cost memory in proportion.
constexpr size_t kMaxFileBytes = 1024 * 1024;

using Kind = json::Value::Kind;

// The directory's path text without its last element; the root stays the root.
std::string parentOf(const std::string& directory) { return platform::parentDirectory(directory); }

std::string joinFileName(const std::string& directory) {
  return platform::joinPath(directory, kFileName);
}

Result<> readText(const json::Value& value, std::string_view place, std::string& into) {
  if (value.kind == Kind::Null) return {};
  if (value.kind != Kind::String) return fail(json::wrongKind(value.kind, place, "string"));
  into = value.text;
  return {};
}

Result<> readTextList(const json::Value& value, std::string_view place,
                      std::vector<std::string>& into) {
  if (value.kind == Kind::Null) {
    into.clear();
    return {};
  }
  if (value.kind != Kind::Array) return fail(json::wrongKind(value.kind, place, "array"));
  std::vector<std::string> list;
  for (size_t i = 0; i < value.items.size(); ++i) {
    const json::Value& item = value.items[i];
    std::string entry;
    std::string itemPlace = std::string(place) + "[" + std::to_string(i) + "]";
    // A null element reads as an empty entry, the same as a null text member.
    if (Result<> read = readText(item, itemPlace, entry); !read) return read;
    list.push_back(std::move(entry));
  }
  into = std::move(list);
  return {};
}

Result<> readSecrets(const json::Value& value, Config::SecretsSection& secrets) {
  if (value.kind == Kind::Null) return {};
  if (value.kind != Kind::Object) return fail(json::wrongKind(value.kind, "secrets", "object"));
  for (const json::Member& member : value.members) {
    Result<> read;
    if (text::equalFold(member.name, "paths")) {
      read = readTextList(member.value, "secrets.paths", secrets.Paths);
    } else if (text::equalFold(member.name, "path")) {
      read = readText(member.value, "secrets.path", secrets.Path);
    } else if (text::equalFold(member.name, "role")) {
      read = readText(member.value, "secrets.role", secrets.Role);
    } else if (text::equalFold(member.name, "engine")) {
      read = readText(member.value, "secrets.engine", secrets.Engine);
    }
    if (!read) return read;
  }
  return {};
}

}  // namespace

Result<Config> parseConfig(std::string_view document) {
  // The whole syntax is checked here, before any member is taken.
  Result<json::Value> root = json::parse(document);
  if (!root) return std::unexpected(root.error());
  Config config;
  if (root->kind == Kind::Null) return config;
  if (root->kind != Kind::Object) return fail(json::wrongKind(root->kind, "config", "object"));
  for (const json::Member& member : root->members) {
    if (!text::equalFold(member.name, "secrets")) continue;
    if (Result<> read = readSecrets(member.value, config.Secrets); !read) {
      return std::unexpected(read.error());
    }
  }
  return config;
}

Result<std::optional<Config>> loadConfigFrom(const std::string& directory) {
  std::string current = platform::pathText(platform::pathFromText(directory).lexically_normal());
  while (current.size() > 1 && current.ends_with('/')) current.pop_back();
  for (;;) {
    const std::string file = joinFileName(current);
    Result<std::optional<platform::RegularFile>> found =
        platform::readRegularFile(file, kMaxFileBytes);
    if (!found) return fail("failed to read config file", found.error());
    if (*found) {
      // The file picks which secrets are read and where they go, and the walk reaches shared
      // directories such as /tmp: a file that another user could have written or put there
      // is refused rather than passed over, so that nobody is left wondering which file won.
      if ((*found)->writableByOthers) {
        return fail("failed to read config file: " + file +
                    " is writable by other users; not reading it");
      }
      if (!(*found)->plantedPath.empty()) {
        return fail("failed to read config file: " + (*found)->plantedPath +
                    " belongs to another user and is in a directory that other users can "
                    "write; not reading it");
      }
      Result<Config> config = parseConfig((*found)->content);
      if (!config) return fail("failed to parse config file", config.error());
      return std::optional<Config>(std::move(*config));
    }
    std::string parent = parentOf(current);
    if (parent == current) return std::nullopt;
    current = std::move(parent);
  }
}

Result<std::optional<Config>> loadConfig() {
  Result<std::string> directory = platform::currentDirectory();
  if (!directory) return fail("failed to get current directory", directory.error());
  return loadConfigFrom(*directory);
}

}  // namespace envhatch
