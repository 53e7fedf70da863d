#pragma once

// Locating the server through DNS SRV records: the lookup within the time limit, the order in
// which the records are tried, and the target that a connection to the address goes to.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dns.h"
#include "support/error.h"

namespace envhatch::net {

// The records in the order a client tries them (RFC 2782): lowest priority value first, and
// within one priority a weighted random order. `random` gives a fraction in [0, 1).
std::vector<platform::SrvRecord> orderSrvRecords(std::vector<platform::SrvRecord> records,
                                                 const std::function<double()>& random);

using SrvLookup = std::function<Result<std::vector<platform::SrvRecord>>(const std::string& name)>;

// Where the SRV records of an address's host send its connections.
struct SrvTarget {
  bool timedOut = false;              // the lookup outlasted its time; nothing else is known
  std::optional<std::string> target;  // "host:port"; none: connect to the address itself
};

// The target of the first SRV record of `hostname`'s HTTP service ("_http._tcp.<hostname>") in
// the order of orderSrvRecords. A failed lookup, no records, or a first target of "." leave
// the connection to the address. The lookup is waited for at most `within` (none: as long as
// it takes); one cut short goes on to its end on a thread of its own, which owns everything it
// uses, and its result is dropped.
SrvTarget findSrvTarget(const SrvLookup& lookup, const std::function<double()>& random,
                        std::string_view hostname, std::optional<std::chrono::nanoseconds> within);

}  // namespace envhatch::net
