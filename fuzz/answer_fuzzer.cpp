// Decodes arbitrary bytes as the body of a Vault answer: as an envelope, as a KV version 2
// secret, as an API error, and as the outcome of a read or a write. The first byte of the
// input picks the answer's status, the second how the request ended (and, for some, how much
// of the body the X-Vault-Namespace header repeats); the rest is the body. No text made for
// the user may carry a byte that could control a terminal.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <utility>

#include "fuzz_check.h"
#include "vault/answer.h"
#include "vault/client_internal.h"
#include "vault/operation.h"

namespace envhatch::fuzz {
namespace {

constexpr int kStatuses[] = {200, 204, 301, 307, 400, 403, 404, 405, 412, 429, 500, 503};

vault::Outcome makeOutcome(uint8_t statusByte, uint8_t how, std::string body) {
  if (how % 4 == 0) {
    // The request brought no answer at all.
    return std::unexpected(vault::SendFailure{
        Error{"Get \"http://127.0.0.1:8200/v1/secret/data/app\": connection refused"}, {}});
  }
  net::HttpResponse response;
  // Even bytes pick a status Vault sends, odd ones any status from 102 to 610.
  response.status =
      statusByte % 2 == 0 ? kStatuses[statusByte / 2 % std::size(kStatuses)] : 100 + 2 * statusByte;
  if (how % 4 == 2) response.headers.push_back({"X-Vault-Namespace", "team/"});
  if (how % 4 == 3) response.headers.push_back({"X-Vault-Namespace", body.substr(0, how / 4)});
  response.body = std::move(body);
  if (response.status < 200 || response.status > 399) {
    vault::ApiError apiError =
        vault::makeApiError("GET", "http://127.0.0.1:8200/v1/secret/data/app", response);
    return std::unexpected(
        vault::SendFailure{Error{vault::apiErrorText(apiError)}, std::move(response)});
  }
  return response;
}

}  // namespace
}  // namespace envhatch::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace envhatch;
  if (size < 2) return 0;
  const std::string_view body = fuzz::asText(data + 2, size - 2);

  vault::isBlank(body);
  Result<std::optional<vault::VaultAnswer>> answer = vault::readAnswer(body);
  if (!answer) fuzz::check(!fuzz::steersTerminal(answer.error().text), "readAnswer: control");
  if (answer && *answer) {
    Result<vault::KvSecret> secret = vault::kvSecretFromAnswer(**answer);
    if (!secret) {
      fuzz::check(!fuzz::steersTerminal(secret.error().text), "kvSecretFromAnswer: control");
    } else {
      const vault::VersionMetadata& metadata = secret->metadata;
      fuzz::check(metadata.createdTime.empty() || vault::isRfc3339(metadata.createdTime),
                  "created_time is not an RFC 3339 time");
      fuzz::check(metadata.deletionTime.empty() || vault::isRfc3339(metadata.deletionTime),
                  "deletion_time is not an RFC 3339 time");
    }
  }

  const vault::Outcome outcome = fuzz::makeOutcome(data[0], data[1], std::string(body));
  // Reading takes the answer's body; the write below reads the same outcome again.
  vault::Outcome taken = outcome;
  Result<vault::KvSecret> read = vault::finishKvRead("secret/data/app", taken);
  if (!read) {
    fuzz::check(!read.error().text.empty(), "finishKvRead failed without a text");
    fuzz::check(!fuzz::steersTerminal(read.error().text), "finishKvRead: control");
  }
  Result<std::optional<vault::VaultAnswer>> written = vault::finishWrite(outcome);
  if (!written) {
    fuzz::check(!written.error().text.empty(), "finishWrite failed without a text");
    fuzz::check(!fuzz::steersTerminal(written.error().text), "finishWrite: control");
  }
  return 0;
}
