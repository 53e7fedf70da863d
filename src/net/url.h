#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace envhatch::net {

// A URL as the Vault client reads addresses and Location headers. Parsing and resolving
// follow the generic URL rules (RFC 3986) with the error texts users of Vault tools know,
// such as: parse "127.0.0.1:8200": first path segment in URL cannot contain colon.
struct Url {
  std::string scheme;  // lower case; empty for a relative reference
  std::string opaque;  // the rest of "scheme:rest" when rest does not begin with "/"
  bool hasUser = false;
  std::string user;                     // decoded
  std::optional<std::string> password;  // decoded; absent when the user info has no ":"
  std::string host;                     // host with ":port" when given
  std::string path;                     // decoded
  std::string rawQuery;
};

// Parses an absolute URL or a relative reference. A "#fragment" is dropped.
Result<Url> parseUrl(std::string_view text);

// Parses `reference` and resolves it against `base`, as a browser follows a link.
Result<Url> resolveReference(const Url& base, std::string_view reference);

// The path with runs of "/" made one, "." segments dropped, ".." segments removing the
// segment before them and a trailing "/" dropped; "" becomes ".".
std::string cleanPath(std::string_view path);

// The non-empty pieces joined by "/" and cleaned; "" when both are empty.
std::string joinPath(std::string_view first, std::string_view second);

// The path percent-encoded for the request line: every byte but letters, digits and
// -._~$&+,/:;=@ as %XX (a space becomes %20).
std::string escapePath(std::string_view path);

enum class Password { Masked, Shown };

// The URL as text: scheme://user:password@host/path?query. A masked password reads "xxxxx".
std::string urlText(const Url& url, Password password);

// A URL text as written, which need not parse, with the part that may hold a password (from
// the first ":" behind "//", or behind the start, to the last "@") as "xxxxx".
std::string maskPassword(std::string_view text);

// The URL without user information, for the HTTP layer.
std::string urlTextWithoutUser(const Url& url);

// An address text whose user information the URL rules did not see as such
// ("http://user:pa/ss@host" has the host "user", port "pa" and the path "/ss@host"), yet a
// person wrote a password into it. `shown` is the parsed address as urlText shows it,
// `masked` the same with the would-be password as "xxxxx", and `pieces` the parts of that
// password that other texts must not repeat.
struct LookalikePassword {
  std::string shown;
  std::string masked;
  std::vector<std::string> pieces;
};

// nullopt when `text` holds no such password (or a real one, which urlText masks itself).
std::optional<LookalikePassword> findLookalikePassword(std::string_view text, const Url& parsed);

// `text` with the password of `lookalike` masked wherever it shows.
std::string hideLookalikePassword(std::string_view text, const LookalikePassword& lookalike);

// The host of `url` without port and without the brackets of an IPv6 address.
std::string_view urlHostname(const Url& url);

// The port of `url` as written ("8200"); empty when the host carries none.
std::string_view urlPort(const Url& url);

// "host:port", with an IPv6 address in brackets.
std::string joinHostPort(std::string_view host, std::string_view port);

}  // namespace envhatch::net
