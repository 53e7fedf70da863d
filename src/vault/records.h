#pragma once

// The plain records that the client and the modules it uses pass between them.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "net/srv.h"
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
  net::SrvLookup lookupSrv;  // the SRV records of a name; default: platform::lookupSrv
};

}  // namespace envhatch::vault
