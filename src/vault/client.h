#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dns.h"
#include "platform/environment.h"
#include "support/error.h"
#include "support/json.h"

namespace envhatch::vault {

// The decoded envelope of a Vault answer. Member names match without regard to case.
struct VaultAnswer {
  std::optional<json::Value> data;  // an object; absent when missing or null
  std::vector<std::string> warnings;
  std::optional<json::Value> auth;  // an object; absent when missing or null
  std::optional<json::Value> wrapInfo;
};

struct VersionMetadata {
  long long version = 0;
  std::string createdTime;   // RFC 3339, empty when none
  std::string deletionTime;  // RFC 3339, empty when none
  bool destroyed = false;
};

// The result of a KV version 2 read.
struct KvSecret {
  // The inner "data" object's members in answer order (duplicates kept); absent when that
  // member is null or the answer has no "data" map.
  std::optional<std::vector<json::Member>> data;
  VersionMetadata metadata;
  VaultAnswer answer;  // the envelope, but the pairs moved into `data`
};

// What a client needs from the outside world besides the network; tests replace these so
// that retry waits and time limits are checked without sleeping.
struct ClientHooks {
  std::function<std::chrono::steady_clock::time_point()> now;  // default: steady_clock::now
  std::function<void(std::chrono::nanoseconds)> sleep;         // default: this_thread::sleep_for
  std::function<double()> random;                              // a fraction in [0, 1)
  // The SRV records of a name; default: platform::lookupSrv.
  std::function<Result<std::vector<platform::SrvRecord>>(const std::string&)> lookupSrv;
};

class VaultClient {
 public:
  struct Impl;
  explicit VaultClient(std::unique_ptr<Impl> impl);
  ~VaultClient();
  VaultClient(const VaultClient&) = delete;
  VaultClient& operator=(const VaultClient&) = delete;

  // Replaces the token; empty means none.
  void setToken(std::string token);

  // PUTs `body` as a compact JSON object to the API path ("auth/approle/login").
  // nullopt: the server answered without an answer (empty success body, or a 404 whose
  // body is white space).
  Result<std::optional<VaultAnswer>> apiWrite(std::string_view path,
                                              const std::map<std::string, std::string>& body);

  // Reads "<mount>/data/<path>" from a KV version 2 engine.
  Result<KvSecret> readKvSecret(std::string_view mount, std::string_view path);

  // Reads the secrets at `paths` as readKvSecret would one after another, and hands each
  // result to `use` in path order until `use` returns false. Once the first read shows an
  // HTTP/2 connection, the remaining reads go out together on it (their retries and
  // redirects one at a time, in path order); over HTTP/1.1, or with a rate limit, every read
  // waits for the one before.
  void readKvSecrets(std::string_view mount, const std::vector<std::string>& paths,
                     const std::function<bool(Result<KvSecret> secret)>& use);

 private:
  std::unique_ptr<Impl> impl_;
};

// Creates the client from the environment alone; nothing is sent.
Result<std::unique_ptr<VaultClient>> newVaultClient(const platform::Environment& environment,
                                                    ClientHooks hooks = {});

}  // namespace envhatch::vault
