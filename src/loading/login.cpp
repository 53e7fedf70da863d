/*
 * Gets the Vault token by one of four ways. obtainToken lets chooseTokenSource pick the way from
 * which credentials are non-empty, then runs the vault program, logs in with an ID token or an
 * AppRole pair, or returns VAULT_TOKEN as it stands. Both logins write through the VaultClient and
 * leave it to tokenOfLogin to take the token out of the answer. The token is handed back and not
 * set on the client, which after a JWT login still holds the ID token.
 */
#include "loading/login.h"

#include <map>
#include <optional>
#include <vector>

#include "platform/process.h"
#include "support/json.h"
#include "support/output.h"
#include "support/text.h"

namespace envhatch {

namespace {

using Kind = json::Value::Kind;

// The vault program has two prefixes, so the text tells a run that failed from output that could
// not be read.
constexpr std::string_view kCliRunPrefix = "failed to get token from vault CLI";
constexpr std::string_view kCliParsePrefix = "failed to parse vault CLI output";
constexpr std::string_view kJwtPrefix = "failed to resolve ID token";
constexpr std::string_view kAppRolePrefix = "failed to authenticate with AppRole";

// The token of a login answer: "client_token" inside "auth". A missing or null member gives
// an empty token; an answer without "auth" cannot stand for a login.
Result<std::string> tokenOfLogin(std::string_view prefix,
                                 const std::optional<vault::VaultAnswer>& answer) {
  // A write can succeed and still carry no answer, so this is tested before answer-> is used.
  if (!answer) return fail(std::string(prefix) + ": the login returned no answer");
  if (!answer->auth) return fail(std::string(prefix) + ": the login answer holds no auth");
  std::string token;
  if (answer->auth->kind != Kind::Object) {
    return fail(std::string(prefix) + ": " + json::wrongKind(answer->auth->kind, "auth", "object"));
  }
  // Runs to the end even after a match: of repeated members the last text wins, and a null leaves
  // the earlier one, so "a" and then null gives "a".
  for (const json::Member& member : answer->auth->members) {
    if (!text::equalFold(member.name, "client_token") || member.value.kind == Kind::Null) {
      continue;
    }
    if (member.value.kind != Kind::String) {
      return fail(std::string(prefix) + ": " +
                  json::wrongKind(member.value.kind, "auth.client_token", "string"));
    }
    token = member.value.text;
  }
  return token;
}

}  // namespace

Result<std::string> parseCliTokenOutput(std::string_view output) {
  Result<json::Value> root = json::parse(output);
  if (!root) return fail(kCliParsePrefix, root.error());
  // A null output names no token, which is an empty result and not an error.
  if (root->kind == Kind::Null) return std::string();
  if (root->kind != Kind::Object) {
    return fail(kCliParsePrefix, Error{json::wrongKind(root->kind, "the output", "object")});
  }
  // Repeated members apply in order: a later "data" object adds to an earlier one.
  std::string token;
  // For example, {"data":{"id":"a"},"data":{}} gives "a", since the second object has no id to
  // replace it.
  for (const json::Member& data : root->members) {
    if (!text::equalFold(data.name, "data") || data.value.kind == Kind::Null) continue;
    if (data.value.kind != Kind::Object) {
      return fail(kCliParsePrefix, Error{json::wrongKind(data.value.kind, "data", "object")});
    }
    for (const json::Member& id : data.value.members) {
      if (!text::equalFold(id.name, "id") || id.value.kind == Kind::Null) continue;
      if (id.value.kind != Kind::String) {
        return fail(kCliParsePrefix, Error{json::wrongKind(id.value.kind, "data.id", "string")});
      }
      token = id.value.text;
    }
  }
  return token;
}

Result<std::string> lookupCliToken(const platform::Environment& environment) {
  Result<std::string> program = platform::findProgram("vault", environment);
  if (!program) return fail(kCliRunPrefix, program.error());
  // The program's own standard error is collected and dropped: only its status is reported.
  Result<platform::CapturedRun> run = platform::runCaptured(
      *program, {"vault", "token", "lookup", "-format=json"}, environment.entries());
  if (!run) return fail(kCliRunPrefix, run.error());
  // A text here means that the run failed. This is tested before the output is parsed, so that
  // whatever a failed run printed is not taken for a token.
  if (std::optional<std::string> ending = platform::describeExit(run->status)) {
    return fail(kCliRunPrefix, Error{*ending});
  }
  return parseCliTokenOutput(run->standardOutput);
}

// "team/app" gives "team_app". Different paths can share a role: "a/b" and "a_b" both give "a_b".
std::string roleFromPath(std::string_view path) { return text::replaceAll(path, "/", "_"); }

Result<std::string> loginJwt(vault::VaultClient& client, const std::string& idToken,
                             const Settings& settings, Output& notes) {
  std::string role = settings.Role;
  if (role.empty()) {
    // Only the first path counts. front() needs a non-empty list; without paths the role goes out
    // empty.
    role = settings.Paths.empty() ? std::string() : roleFromPath(settings.Paths.front());
    notes << "No role specified, using calculated role name: " << role << "\n";
    // Brings the note out before the login is tried, so it precedes any error from it.
    notes.flush();
  }
  // The ID token goes out as the client token too, so the client's token test applies to it.
  client.setToken(idToken);
  Result<std::optional<vault::VaultAnswer>> answer =
      client.apiWrite("auth/jwt/login", {{"role", role}, {"jwt", idToken}});
  if (!answer) return fail(kJwtPrefix, answer.error());
  return tokenOfLogin(kJwtPrefix, *answer);
}

Result<std::string> loginAppRole(vault::VaultClient& client, const Settings& settings) {
  Result<std::optional<vault::VaultAnswer>> answer = client.apiWrite(
      "auth/approle/login", {{"role_id", settings.RoleID}, {"secret_id", settings.SecretID}});
  if (!answer) return fail(kAppRolePrefix, answer.error());
  return tokenOfLogin(kAppRolePrefix, *answer);
}

// The order of the tests decides. VAULT_TOKEN together with RoleID and SecretID picks AppRole, so
// the token variable is not used. RoleID alone picks Environment with an empty token, because one
// half of the pair already rules out the vault program.
TokenSource chooseTokenSource(const Settings& settings, const platform::Environment& environment) {
  const bool hasToken = !environment.get("VAULT_TOKEN").empty();
  const bool hasIdToken = !environment.get("VAULT_ID_TOKEN").empty();
  const bool hasRoleId = !settings.RoleID.empty();
  const bool hasSecretId = !settings.SecretID.empty();
  if (!hasToken && !hasIdToken && !hasRoleId && !hasSecretId) return TokenSource::VaultProgram;
  if (hasIdToken) return TokenSource::Jwt;
  if (hasRoleId && hasSecretId) return TokenSource::AppRole;
  return TokenSource::Environment;
}

Result<std::string> obtainToken(vault::VaultClient& client, const Settings& settings,
                                const platform::Environment& environment, Output& notes) {
  switch (chooseTokenSource(settings, environment)) {
    case TokenSource::VaultProgram: return lookupCliToken(environment);
    case TokenSource::Jwt:
      return loginJwt(client, environment.get("VAULT_ID_TOKEN"), settings, notes);
    case TokenSource::AppRole: return loginAppRole(client, settings);
    case TokenSource::Environment: break;
  }
  return environment.get("VAULT_TOKEN");
}

}  // namespace envhatch
