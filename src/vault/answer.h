#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"
#include "support/json.h"
#include "net/http.h"
#include "vault/records.h"

namespace envhatch::vault {

// An answer whose status is not a success, as the user reads it.
struct ApiError {
  std::string method;  // "GET", "PUT"
  std::string url;     // as sent, password masked
  int status = 0;
  std::string nameSpace;  // the answer's X-Vault-Namespace header
  std::vector<std::string> errors;
  bool raw = false;  // the body was not Vault's error object; errors holds it whole
};

// How much of a server's error text an error shows.
inline constexpr size_t kShownBodyLimit = 64 * 1024;

// Decodes the error messages from the answer's body.
ApiError makeApiError(std::string method, std::string url, const net::HttpResponse& response);

std::string apiErrorText(const ApiError& error);

// True when the body is not empty but holds JSON white space alone; reading it as an
// answer gives the end-of-input error ("EOF"), which some callers treat as "no answer".
bool isBlank(std::string_view body);

// Reads an answer body into its envelope. nullopt: no answer (an empty body, or a bare
// object whose only member is "errors").
Result<std::optional<VaultAnswer>> readAnswer(std::string_view body);

// Reads as readAnswer does and takes the body: it is wiped as it is read, so that a large
// answer and the values read from it are not held in full at once, and left empty, its
// memory freed.
Result<std::optional<VaultAnswer>> takeAnswer(std::string& body);

// Takes the secret and its version metadata from a KV version 2 answer. Errors are the
// causes that the caller puts after "error parsing secret at <location>: ".
Result<KvSecret> kvSecretFromAnswer(VaultAnswer answer);

// RFC 3339 date and time, with an optional fraction of a second.
bool isRfc3339(std::string_view value);

}  // namespace envhatch::vault
