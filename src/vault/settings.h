#pragma once

// The client's settings as the environment gives them, read by one table in a fixed order.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/environment.h"
#include "support/error.h"
#include "net/rate_limit.h"

namespace envhatch::vault {

// Each field as its variable gave it; a variable that is not set (or empty) leaves the field
// as it is here.
struct ClientSettings {
  std::string address;                              // VAULT_ADDR
  std::string agentAddress;                         // VAULT_AGENT_ADDR
  std::optional<std::uint32_t> maxRetries;          // VAULT_MAX_RETRIES
  std::string caFile;                               // VAULT_CACERT
  std::string caBytes;                              // VAULT_CACERT_BYTES
  std::string caPath;                               // VAULT_CAPATH
  std::string clientCert;                           // VAULT_CLIENT_CERT
  std::string clientKey;                            // VAULT_CLIENT_KEY
  std::optional<net::RateLimit> rateLimit;          // VAULT_RATE_LIMIT
  std::optional<std::chrono::nanoseconds> timeout;  // VAULT_CLIENT_TIMEOUT
  bool skipVerify = false;                          // VAULT_SKIP_VERIFY
  bool srvLookup = false;                           // VAULT_SRV_LOOKUP
  std::string tlsServerName;                        // VAULT_TLS_SERVER_NAME
  std::string proxyAddress;                         // VAULT_PROXY_ADDR, else VAULT_HTTP_PROXY
  bool disableRedirects = false;                    // VAULT_DISABLE_REDIRECTS
  std::string httpsProxy;                           // HTTPS_PROXY, else https_proxy
  std::string httpProxy;                            // HTTP_PROXY, else http_proxy
  std::string noProxy;                              // NO_PROXY, else no_proxy
  std::string token;                                // VAULT_TOKEN
  std::string nameSpace;                            // VAULT_NAMESPACE
  std::string wrapTtl;                              // VAULT_WRAP_TTL, sent as it is
};

// Reads the variables in the order of the fields above; the first malformed one ends the
// reading. The error texts name the variable ("could not parse VAULT_SKIP_VERIFY") or are the
// number parser's ("strconv.ParseUint: ..."), without the client's prefix. Nothing is checked
// beyond the form of each value: files, URLs and addresses are the caller's.
Result<ClientSettings> readClientSettings(const platform::Environment& environment);

}  // namespace envhatch::vault
