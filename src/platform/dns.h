#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/error.h"

namespace envhatch::platform {

// One DNS SRV record (RFC 2782).
struct SrvRecord {
  std::uint16_t priority = 0;
  std::uint16_t weight = 0;
  std::uint16_t port = 0;
  std::string target;  // as the DNS layer writes it: with or without the root's trailing dot
};

// The SRV records of `name` ("_http._tcp.example.com") in the order the resolver gives them,
// through the system's resolver configuration. A name without records gives an empty list;
// any other DNS fault fails with the resolver's reason.
Result<std::vector<SrvRecord>> lookupSrv(const std::string& name);

}  // namespace envhatch::platform
