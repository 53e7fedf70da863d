#include "vault/settings.h"

#include <string_view>
#include <utility>

#include "support/text.h"
#include "vault/parsers.h"

namespace envhatch::vault {

namespace {

// How the error of a malformed value is worded.
enum class Wording {
  ParserText,            // the parser's own text
  CouldNotParse,         // could not parse NAME
  CouldNotParseQuoted,   // could not parse "NAME"
  ProvidedButMalformed,  // NAME was provided but incorrectly formatted
};

std::string errorText(Wording wording, std::string_view name, const Error& cause) {
  switch (wording) {
    case Wording::ParserText: return cause.text;
    case Wording::CouldNotParse: return "could not parse " + std::string(name);
    case Wording::CouldNotParseQuoted: return "could not parse " + text::quote(name);
    case Wording::ProvidedButMalformed:
      return std::string(name) + " was provided but incorrectly formatted";
  }
  return cause.text;
}

Result<std::string> asText(std::string_view value) { return std::string(value); }

// Parses a value that is set and stores it in its field.
using Reader = Result<void> (*)(std::string_view name, std::string_view value,
                                ClientSettings& settings);

template <auto Parse, auto Field, Wording wording = Wording::ParserText>
Result<void> readInto(std::string_view name, std::string_view value, ClientSettings& settings) {
  auto parsed = Parse(value);
  if (!parsed) return fail(errorText(wording, name, parsed.error()));
  settings.*Field = std::move(*parsed);
  return {};
}

struct Variable {
  const char* name;
  Reader read;
};

using S = ClientSettings;

// In reading order, which is the order in which errors are reported. Where two variables fill
// one field, the later one wins when it is set.
constexpr Variable kVariables[] = {
    {"VAULT_ADDR", readInto<asText, &S::address>},
    {"VAULT_AGENT_ADDR", readInto<asText, &S::agentAddress>},
    {"VAULT_MAX_RETRIES", readInto<parseUint32, &S::maxRetries>},
    {"VAULT_CACERT", readInto<asText, &S::caFile>},
    {"VAULT_CACERT_BYTES", readInto<asText, &S::caBytes>},
    {"VAULT_CAPATH", readInto<asText, &S::caPath>},
    {"VAULT_CLIENT_CERT", readInto<asText, &S::clientCert>},
    {"VAULT_CLIENT_KEY", readInto<asText, &S::clientKey>},
    {"VAULT_RATE_LIMIT", readInto<parseRateLimit, &S::rateLimit, Wording::ProvidedButMalformed>},
    {"VAULT_CLIENT_TIMEOUT",
     readInto<parseDurationSecond, &S::timeout, Wording::CouldNotParseQuoted>},
    {"VAULT_SKIP_VERIFY", readInto<parseBool, &S::skipVerify, Wording::CouldNotParse>},
    {"VAULT_SRV_LOOKUP", readInto<parseBool, &S::srvLookup, Wording::CouldNotParse>},
    {"VAULT_TLS_SERVER_NAME", readInto<asText, &S::tlsServerName>},
    {"VAULT_HTTP_PROXY", readInto<asText, &S::proxyAddress>},
    {"VAULT_PROXY_ADDR", readInto<asText, &S::proxyAddress>},
    {"VAULT_DISABLE_REDIRECTS", readInto<parseBool, &S::disableRedirects, Wording::CouldNotParse>},
    {"https_proxy", readInto<asText, &S::httpsProxy>},
    {"HTTPS_PROXY", readInto<asText, &S::httpsProxy>},
    {"http_proxy", readInto<asText, &S::httpProxy>},
    {"HTTP_PROXY", readInto<asText, &S::httpProxy>},
    {"no_proxy", readInto<asText, &S::noProxy>},
    {"NO_PROXY", readInto<asText, &S::noProxy>},
    {"VAULT_TOKEN", readInto<asText, &S::token>},
    {"VAULT_NAMESPACE", readInto<asText, &S::nameSpace>},
    {"VAULT_WRAP_TTL", readInto<asText, &S::wrapTtl>},
};

}  // namespace

Result<ClientSettings> readClientSettings(const platform::Environment& environment) {
  ClientSettings settings;
  for (const Variable& variable : kVariables) {
    std::string value = environment.get(variable.name);
    if (value.empty()) continue;
    Result<void> read = variable.read(variable.name, value, settings);
    if (!read) return std::unexpected(read.error());
  }
  return settings;
}

}  // namespace envhatch::vault
