#pragma once

// The proxy of each request: the proxy settings, the rules that choose among them, and the
// check of a proxy's address before the HTTP layer sees it.

#include <optional>
#include <string>
#include <string_view>

#include "support/error.h"
#include "net/url.h"

namespace envhatch::net {

// Where the proxy of a request comes from.
struct ProxySettings {
  std::string forEveryRequest;  // VAULT_PROXY_ADDR, else VAULT_HTTP_PROXY; empty: none
  std::string httpsProxy;       // HTTPS_PROXY, else https_proxy
  std::string httpProxy;        // HTTP_PROXY, else http_proxy
  std::string noProxy;          // NO_PROXY, else no_proxy
};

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

// A proxy setting's value as checkProxyUrl read it; nullopt when the setting is empty.
using CheckedProxy = std::optional<Result<Url>>;

// The proxy settings with each value read once, when the client is made: a value's error is
// kept, and given to each request that chooses that proxy.
struct Proxies {
  CheckedProxy forEveryRequest;
  CheckedProxy httpsProxy;
  CheckedProxy httpProxy;
  std::string noProxy;
};

// Reads each value of `settings` with checkProxyUrl.
Proxies checkProxies(const ProxySettings& settings);

// The proxy for a request to `target`; nullopt: connect directly. The proxy for every request
// applies to every target; the usual variables never apply to loopback hosts or to hosts
// that NO_PROXY names. Fails with the error of the chosen proxy's value.
Result<std::optional<Url>> proxyFor(const Proxies& proxies, const Url& target);

}  // namespace envhatch::net
