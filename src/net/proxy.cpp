#include "net/proxy.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

#include "platform/ip_address.h"
#include "support/text.h"

namespace envhatch::net {

namespace {

// ---- IP addresses, for the loopback rule and NO_PROXY ----

using platform::IpAddress;
using platform::parseIp;

bool isIpv4(const IpAddress& address) {
  static const IpAddress prefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::equal(prefix.begin(), prefix.begin() + 12, address.begin());
}

bool isLoopback(const IpAddress& address) {
  if (isIpv4(address)) return address[12] == 127;
  static const IpAddress loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return address == loopback;
}

bool inPrefix(const IpAddress& address, const IpAddress& network, int bits) {
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    auto mask = static_cast<std::uint8_t>(bits >= 8 ? 0xff : 0xff << (8 - bits));
    if ((address[i] & mask) != (network[i] & mask)) return false;
  }
  return true;
}

// ---- NO_PROXY ----

// Whether NO_PROXY sends a request to host:port (host lower-case, without brackets) directly.
bool bypassesProxy(std::string_view noProxy, std::string_view host, std::string_view port) {
  std::optional<IpAddress> hostIp = parseIp(host);
  for (std::string_view rest = noProxy; !rest.empty();) {
    size_t comma = rest.find(',');
    std::string entry = text::toLowerAscii(text::trimSpace(rest.substr(0, comma)));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (size_t slash = entry.find('/'); slash != std::string::npos) {
      std::optional<IpAddress> network = parseIp(std::string_view(entry).substr(0, slash));
      std::optional<std::int64_t> bits = text::parseInt64(std::string_view(entry).substr(slash + 1));
      if (!network || !bits) continue;
      std::int64_t width = isIpv4(*network) ? 32 : 128;
      if (*bits < 0 || *bits > width) continue;
      if (hostIp && isIpv4(*hostIp) == isIpv4(*network) &&
          inPrefix(*hostIp, *network, static_cast<int>(*bits + (width == 32 ? 96 : 0)))) {
        return true;
      }
      continue;
    }
    // "host", "host:port", "[v6]:port" or a bare IPv6 address.
    std::string_view entryHost = entry;
    std::string_view entryPort;
    if (entryHost.starts_with('[')) {
      size_t close = entryHost.find(']');
      if (close == std::string_view::npos) continue;
      if (entryHost.substr(close + 1).starts_with(':')) entryPort = entryHost.substr(close + 2);
      entryHost = entryHost.substr(1, close - 1);
    } else if (std::count(entryHost.begin(), entryHost.end(), ':') == 1) {
      size_t colon = entryHost.find(':');
      entryPort = entryHost.substr(colon + 1);
      entryHost = entryHost.substr(0, colon);
    }
    if (entryHost.empty()) continue;
    bool portMatches = entryPort.empty() || entryPort == port;
    if (std::optional<IpAddress> ip = parseIp(entryHost)) {
      if (hostIp && *hostIp == *ip && portMatches) return true;
      continue;
    }
    // "example.com" matches the name and its subdomains; ".example.com" and
    // "*.example.com" only the subdomains.
    if (entryHost.starts_with("*.")) entryHost.remove_prefix(1);
    bool matchesName = !entryHost.starts_with('.');
    std::string suffix = matchesName ? "." + std::string(entryHost) : std::string(entryHost);
    if ((host.ends_with(suffix) || (matchesName && host == entryHost)) && portMatches) {
      return true;
    }
  }
  return false;
}

// ---- Proxy URLs ----

// The value as the HTTP layer reads it, as "scheme://" and the rest: after the scheme's ":" it
// takes one to three "/" alike, and a value that does not begin with "scheme:/" is an http
// URL without its "http://". In this form the user information, and with it the password,
// is where the URL rules and the masking of passwords look for it.
std::string readAsProxy(std::string_view value) {
  size_t colon = 0;
  if (!value.empty() && text::isAsciiLetter(value[0])) {
    for (size_t i = 1; i < value.size(); ++i) {
      char c = value[i];
      if (c == ':') {
        colon = i;
        break;
      }
      if (!text::isAsciiLetter(c) && !text::isAsciiDigit(c) && c != '+' && c != '-' && c != '.') break;
    }
  }
  if (colon == 0 || !value.substr(colon + 1).starts_with('/'))
    return "http://" + std::string(value);
  size_t rest = colon + 1;
  for (int slashes = 0; slashes < 3 && rest < value.size() && value[rest] == '/'; ++slashes) ++rest;
  return std::string(value.substr(0, colon)) + "://" + std::string(value.substr(rest));
}

bool knownProxyScheme(std::string_view scheme) {
  for (std::string_view known :
       {"http", "https", "socks", "socks4", "socks4a", "socks5", "socks5h"})
    if (scheme == known) return true;
  return false;
}

// A host name, an IPv4 address or a bracketed IPv6 address (with a zone after "%").
bool validProxyHost(const Url& url) {
  std::string_view name = urlHostname(url);
  if (name.empty()) return false;
  if (url.host.starts_with('[')) {
    size_t percent = name.find('%');
    for (char c : name.substr(0, percent)) {
      bool hex = text::isAsciiHexDigit(c);
      if (!hex && c != ':' && c != '.') return false;
    }
    if (percent == std::string_view::npos) return true;
    std::string_view zone = name.substr(percent + 1);
    if (zone.empty()) return false;
    for (char c : zone) {
      if (!text::isAsciiLetter(c) && !text::isAsciiDigit(c) && c != '-' && c != '.' && c != '_' && c != '~')
        return false;
    }
    return true;
  }
  for (char c : name) {
    // Bytes beyond ASCII are left to the name lookup, which fails on what it cannot use.
    if (!text::isAsciiLetter(c) && !text::isAsciiDigit(c) && c != '-' && c != '.' && c != '_' &&
        static_cast<unsigned char>(c) < 0x80) {
      return false;
    }
  }
  return true;
}

bool validProxyPort(std::string_view port) {
  unsigned long value = 0;
  for (char c : port) {
    if (!text::isAsciiDigit(c)) return false;
    value = value * 10 + static_cast<unsigned long>(c - '0');
    if (value > 65535) return false;
  }
  return true;
}

bool holdsControlCharacter(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

// Whether an "@" follows the host of `text`, a URL that begins with "scheme://".
bool atAfterHost(std::string_view text) {
  size_t end = text.find_first_of("/?#", text.find("://") + 3);
  return end != std::string_view::npos && text.find('@', end) != std::string_view::npos;
}

}  // namespace

Result<Url> checkProxyUrl(std::string_view value) {
  std::string read = readAsProxy(value);
  // The parser masks the password in its own texts.
  Result<Url> parsed = parseUrl(read);
  if (!parsed) return fail("invalid proxy address", parsed.error());
  std::string shown = maskPassword(read);
  auto invalid = [&](std::string_view why) {
    return fail("invalid proxy address " + text::quote(shown) + ": " + std::string(why));
  };
  if (!knownProxyScheme(parsed->scheme)) {
    return invalid("unsupported proxy scheme " + text::quote(parsed->scheme));
  }
  if (atAfterHost(read)) {
    return invalid(
        "\"@\" after the host; a \"/\", \"?\" or \"#\" in a password must be percent-encoded");
  }
  if (!validProxyHost(*parsed)) return invalid("no valid host");
  if (!validProxyPort(urlPort(*parsed))) return invalid("invalid port");
  if (holdsControlCharacter(parsed->user) || holdsControlCharacter(parsed->password.value_or(""))) {
    return invalid("control character in the user information");
  }
  Url proxy;
  proxy.scheme = std::move(parsed->scheme);
  proxy.hasUser = parsed->hasUser;
  proxy.user = std::move(parsed->user);
  proxy.password = std::move(parsed->password);
  proxy.host = std::move(parsed->host);
  return proxy;
}

Proxies checkProxies(const ProxySettings& settings) {
  auto check = [](const std::string& value) -> CheckedProxy {
    if (value.empty()) return std::nullopt;
    return checkProxyUrl(value);
  };
  return Proxies{check(settings.forEveryRequest), check(settings.httpsProxy),
                 check(settings.httpProxy), settings.noProxy};
}

namespace {

Result<std::optional<Url>> chosen(const Result<Url>& proxy) {
  if (!proxy) return std::unexpected(proxy.error());
  return *proxy;
}

}  // namespace

Result<std::optional<Url>> proxyFor(const Proxies& proxies, const Url& target) {
  if (proxies.forEveryRequest) return chosen(*proxies.forEveryRequest);
  const CheckedProxy* proxy = target.scheme == "https"  ? &proxies.httpsProxy
                              : target.scheme == "http" ? &proxies.httpProxy
                                                        : nullptr;
  if (proxy == nullptr || !*proxy) return std::nullopt;
  std::string host = text::toLowerAscii(urlHostname(target));
  std::string port(urlPort(target));
  if (port.empty()) port = target.scheme == "https" ? "443" : "80";
  if (host == "localhost") return std::nullopt;
  if (std::optional<IpAddress> ip = parseIp(host); ip && isLoopback(*ip)) return std::nullopt;
  if (bypassesProxy(proxies.noProxy, host, port)) return std::nullopt;
  return chosen(**proxy);
}

}  // namespace envhatch::net
