#pragma once

// The settings that shape the client's connections rather than its requests: the rate
// limit, the proxy choice, and the lookup and order of DNS SRV records.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dns.h"
#include "platform/environment.h"
#include "support/error.h"
#include "vault/url.h"

namespace envhatch::vault {

struct RateLimit {
  double rate = 0;      // requests per second
  long long burst = 0;  // requests that may go out at once
};

// "rate" or "rate:burst": a decimal number of requests per second and a decimal integer.
// Without a burst the burst is the rate's whole part. The error text is the caller's.
Result<RateLimit> parseRateLimit(std::string_view value);

// A token bucket that starts full, is refilled at the rate and holds at most the burst.
class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  RateLimiter(RateLimit limit, Clock::time_point start);

  // Takes one request's token and tells how long to wait before sending. nullopt when the
  // wait cannot be granted: a burst below one, a bucket that never refills, or a wait longer
  // than `budget` (the time left, when there is a limit). Then nothing is taken.
  std::optional<std::chrono::nanoseconds> reserve(Clock::time_point now,
                                                  std::optional<std::chrono::nanoseconds> budget);

 private:
  RateLimit limit_;
  double tokens_;
  Clock::time_point last_;
};

// Where the proxy of a request comes from.
struct ProxySettings {
  std::string forEveryRequest;  // VAULT_PROXY_ADDR, else VAULT_HTTP_PROXY; empty: none
  std::string httpsProxy;       // HTTPS_PROXY, else https_proxy
  std::string httpProxy;        // HTTP_PROXY, else http_proxy
  std::string noProxy;          // NO_PROXY, else no_proxy
};

// Reads the usual proxy variables; `forEveryRequest` is left to the caller, which reports
// its parse errors at creation.
ProxySettings usualProxySettings(const platform::Environment& environment);

// A proxy setting's value read as the HTTP layer reads it, and checked so that the HTTP layer
// never meets a proxy that it would refuse in words of its own, which quote the value,
// password and all. A value that does not begin with "scheme:/" is read as "http://" followed
// by the value. The scheme must be http, https, socks, socks4, socks4a, socks5 or socks5h;
// there must be a host, and a port, when given, of at most 65535; the user information must
// decode to text without control characters; and no "@" may follow the host, as it does when
// a password holds a "/", "?" or "#" that is not percent-encoded. The result holds the scheme
// (lower case), the user information and the host with its port: path, query and fragment
// mean nothing to a proxy and are dropped. Every error text shows the value as read, with its
// password masked.
Result<Url> checkProxyUrl(std::string_view value);

// The proxy for a request to `target`; nullopt: connect directly. The proxy for every request
// applies to every target; the usual variables never apply to loopback hosts or to hosts
// that NO_PROXY names. The proxy chosen must pass checkProxyUrl.
Result<std::optional<Url>> proxyFor(const ProxySettings& settings, const Url& target);

// The records in the order a client tries them (RFC 2782): lowest priority value first, and
// within one priority a weighted random order. `random` gives a fraction in [0, 1).
std::vector<platform::SrvRecord> orderSrvRecords(std::vector<platform::SrvRecord> records,
                                                 const std::function<double()>& random);

using SrvLookup = std::function<Result<std::vector<platform::SrvRecord>>(const std::string& name)>;

// The result of `lookup` for `name`, waited for at most `within` (no limit: as long as the
// lookup takes). nullopt when that time runs out first: the lookup then goes on to its end on
// a thread of its own, which owns everything it uses, and its result is dropped.
std::optional<Result<std::vector<platform::SrvRecord>>> lookupSrvWithin(
    const SrvLookup& lookup, std::string name, std::optional<std::chrono::nanoseconds> within);

}  // namespace envhatch::vault
