#pragma once

// The sender's rules that tests check on their own: how near a server is, how long a retry
// waits, and what is retried.

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "net/http.h"

namespace envhatch::vault {

// Reads sent together to a server that is on the same host or next to it go kNearbyWindow at
// a time: enough to keep the server busy while the client reads the answers before, where
// more at once cost the client more work than they save (the README's Performance section
// has the measurements). Other servers get up to net::kConcurrentTransfers at once.
//
// A server is taken to be near when the first connection's TLS handshake, one round trip and
// the work of both ends, took less than kNearbyHandshake: on loopback it takes a few
// milliseconds, through a network with a round trip of 20 ms or more, longer. A nearer server
// whose first answer then began kNearbyWait or more after its request is further away after
// all, and the window opens wide. Without a handshake to go by, the first answer decides.
inline constexpr std::chrono::microseconds kNearbyHandshake{15000};
inline constexpr std::chrono::microseconds kNearbyWait{1000};
inline constexpr std::size_t kNearbyWindow = 4;

// The wait before retry `attempt` + 1: (attempt + 1) × (min + random × (max − min)).
std::chrono::nanoseconds retryWait(std::uint32_t attempt, std::chrono::nanoseconds minWait,
                                   std::chrono::nanoseconds maxWait, double random);

bool retriesStatus(int status);
bool retriesFailure(const net::TransportFailure& failure);

}  // namespace envhatch::vault
