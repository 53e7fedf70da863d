#include "net/url.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "support/text.h"

namespace envhatch::net {

namespace {

// Where a URL text may hold a password: from after the first ":" behind "//" (or the start,
// when no "//" comes before the last "@") up to the last "@". A text that does not parse may
// well hold one, say with a raw "/" or "#" in it, so this errs on the side of covering too
// much.
struct Span {
  size_t begin = 0;
  size_t end = 0;
};

std::optional<Span> passwordSpan(std::string_view text) {
  size_t at = text.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  // "http:/user:password@host//path" has its first "//" behind the password.
  size_t start = text.find("//");
  start = start == std::string_view::npos || start > at ? 0 : start + 2;
  size_t colon = text.find(':', start);
  if (colon == std::string_view::npos || colon > at) return std::nullopt;
  return Span{colon + 1, at};
}

// Quotes pieces of a URL text for error messages: a piece taken from where the text may hold
// a password reads "xxxxx". Pieces are views into `text`; anything else is quoted as it is.
class Masker {
 public:
  Masker() = default;
  explicit Masker(std::string_view text) : text_(text), span_(passwordSpan(text)) {}

  std::string quote(std::string_view piece) const {
    return fromPassword(piece) ? std::string("\"xxxxx\"") : text::quote(piece);
  }

  // The whole text (a prefix of it, `shown`), with the password replaced.
  std::string quoteMasked(std::string_view shown) const {
    return text::quote(masked(shown, span_));
  }

  static std::string masked(std::string_view shown, const std::optional<Span>& span) {
    if (!span) return std::string(shown);
    std::string out(shown.substr(0, std::min(span->begin, shown.size())));
    if (span->begin <= shown.size()) out += "xxxxx";
    if (span->end < shown.size()) out += shown.substr(span->end);
    return out;
  }

 private:
  bool fromPassword(std::string_view piece) const {
    if (!span_ || piece.empty()) return false;
    const char* begin = text_.data();
    if (piece.data() < begin || piece.data() > begin + text_.size()) return false;
    auto offset = static_cast<size_t>(piece.data() - begin);
    return offset < span_->end && offset + piece.size() > span_->begin;
  }

  std::string_view text_;
  std::optional<Span> span_;
};

enum class Encoding { Path, Host, UserPassword, Fragment };

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// RFC 3986's sub-delimiters, which may stand unescaped in the host and the user information.
constexpr std::string_view kSubDelimiters = "!$&'()*+,;=";

bool among(char c, std::string_view set) { return set.find(c) != std::string_view::npos; }

// Whether a byte must be percent-encoded in the given part of a URL (RFC 3986, with the
// same leniency for paths that common HTTP clients apply).
bool shouldEscape(char c, Encoding mode) {
  if (text::isAsciiAlnum(c) || among(c, "-_.~")) return false;
  switch (mode) {
    case Encoding::Host:
      return !among(c, kSubDelimiters) && !among(c, ":[]<>\"");
    case Encoding::Path:
      return c == '?' || !among(c, "$&+,/:;=@");
    case Encoding::UserPassword:
      return among(c, "@/?:") || !among(c, "$&+,;=");
    case Encoding::Fragment:
      return !among(c, "$&+,/:;=?@!()*");
  }
  return true;
}

std::string escape(std::string_view value, Encoding mode) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (shouldEscape(c, mode)) {
      auto byte = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xF]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

Result<std::string> unescape(std::string_view value, Encoding mode,
                             const Masker& masker = Masker()) {
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size();) {
    char c = value[i];
    if (c == '%') {
      if (i + 2 >= value.size() || !text::isAsciiHexDigit(value[i + 1]) || !text::isAsciiHexDigit(value[i + 2])) {
        return fail("invalid URL escape " + masker.quote(value.substr(i, 3)));
      }
      // In a host name, escapes may only stand for bytes outside ASCII (and %25 for "%").
      if (mode == Encoding::Host && hexValue(value[i + 1]) < 8 && value.substr(i, 3) != "%25") {
        return fail("invalid URL escape " + masker.quote(value.substr(i, 3)));
      }
      out.push_back(static_cast<char>(hexValue(value[i + 1]) * 16 + hexValue(value[i + 2])));
      i += 3;
      continue;
    }
    if (mode == Encoding::Host && static_cast<unsigned char>(c) < 0x80 && shouldEscape(c, mode)) {
      return fail("invalid character " + masker.quote(value.substr(i, 1)) + " in host name");
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

bool containsControlByte(std::string_view value) {
  for (char c : value) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return true;
  }
  return false;
}

// ":" followed by digits, or nothing.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool validUserinfo(std::string_view userinfo) {
  return std::ranges::all_of(userinfo, [](char c) {
    return text::isAsciiAlnum(c) || among(c, kSubDelimiters) || among(c, "-._:~%@");
  });
}

Result<std::string> parseHost(std::string_view host, const Masker& masker) {
  if (host.starts_with('[')) {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return fail("missing ']' in host");
    std::string_view colonPort = host.substr(close + 1);
    if (!validOptionalPort(colonPort)) {
      return fail("invalid port " + masker.quote(colonPort) + " after host");
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view colonPort = host.substr(colon);
    if (!validOptionalPort(colonPort)) {
      return fail("invalid port " + masker.quote(colonPort) + " after host");
    }
  }
  return unescape(host, Encoding::Host, masker);
}

Result<void> parseAuthority(std::string_view authority, Url& url, const Masker& masker) {
  size_t at = authority.rfind('@');
  Result<std::string> host =
      parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1), masker);
  if (!host) return std::unexpected(host.error());
  url.host = std::move(*host);
  if (at == std::string_view::npos) return {};
  std::string_view userinfo = authority.substr(0, at);
  if (!validUserinfo(userinfo)) return fail("net/url: invalid userinfo");
  url.hasUser = true;
  size_t colon = userinfo.find(':');
  Result<std::string> user = unescape(userinfo.substr(0, colon), Encoding::UserPassword, masker);
  if (!user) return std::unexpected(user.error());
  url.user = std::move(*user);
  if (colon != std::string_view::npos) {
    Result<std::string> password =
        unescape(userinfo.substr(colon + 1), Encoding::UserPassword, masker);
    if (!password) return std::unexpected(password.error());
    url.password = std::move(*password);
  }
  return {};
}

// Splits off a scheme: letters first, then letters, digits, "+", "-" or "."; anything else
// before the first ":" means there is no scheme.
Result<std::string_view> takeScheme(std::string_view& rest) {
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return std::string_view();
      continue;
    }
    if (c == ':') {
      if (i == 0) return fail("missing protocol scheme");
      std::string_view scheme = rest.substr(0, i);
      rest.remove_prefix(i + 1);
      return scheme;
    }
    return std::string_view();
  }
  return std::string_view();
}

Result<Url> parseWithoutFragment(std::string_view raw, const Masker& masker) {
  if (containsControlByte(raw)) return fail("net/url: invalid control character in URL");
  Url url;
  if (raw == "*") {
    url.path = "*";
    return url;
  }
  std::string_view rest = raw;
  Result<std::string_view> scheme = takeScheme(rest);
  if (!scheme) return std::unexpected(scheme.error());
  url.scheme = text::toLowerAscii(*scheme);

  if (rest.ends_with('?') && rest.find('?') == rest.size() - 1) {
    rest.remove_suffix(1);
  } else if (size_t question = rest.find('?'); question != std::string_view::npos) {
    url.rawQuery = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }

  if (!rest.starts_with('/')) {
    if (!url.scheme.empty()) {
      url.opaque = std::string(rest);
      return url;
    }
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return fail("first path segment in URL cannot contain colon");
    }
  }

  if ((!url.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (Result<void> parsed = parseAuthority(authority, url, masker); !parsed) {
      return std::unexpected(parsed.error());
    }
  }
  Result<std::string> path = unescape(rest, Encoding::Path, masker);
  if (!path) return std::unexpected(path.error());
  url.path = std::move(*path);
  return url;
}

// Merges a reference path into a base path and removes "." and ".." segments; both paths
// are in their escaped form.
std::string resolvePath(std::string_view base, std::string_view reference) {
  std::string full;
  if (reference.empty()) {
    full = base;
  } else if (reference[0] != '/') {
    size_t slash = base.rfind('/');
    full = std::string(base.substr(0, slash == std::string_view::npos ? 0 : slash + 1));
    full += reference;
  } else {
    full = reference;
  }
  if (full.empty()) return "";

  std::vector<std::string> segments;
  std::vector<std::string> pieces = text::split(full, '/');
  for (size_t i = 0; i < pieces.size(); ++i) {
    const std::string& piece = pieces[i];
    if (i == 0 && piece.empty()) continue;  // the leading "/"
    if (piece == ".") continue;
    if (piece == "..") {
      if (!segments.empty()) segments.pop_back();
      continue;
    }
    segments.push_back(piece);
  }
  std::string out = "/" + text::join(segments, "/");
  const std::string& last = pieces.back();
  if ((last == "." || last == "..") && !out.ends_with('/')) out += '/';
  return out;
}

}  // namespace

Result<Url> parseUrl(std::string_view text) {
  size_t hash = text.find('#');
  std::string_view withoutFragment = text.substr(0, hash);
  // Every message is made with the password already masked: the text may hold one even
  // where it does not parse, say with a raw "/" or "#" in it.
  const Masker masker(text);
  Result<Url> url = parseWithoutFragment(withoutFragment, masker);
  if (!url) return fail("parse " + masker.quoteMasked(withoutFragment), url.error());
  if (hash != std::string_view::npos) {
    if (Result<std::string> fragment = unescape(text.substr(hash + 1), Encoding::Fragment, masker);
        !fragment) {
      return fail("parse " + masker.quoteMasked(text), fragment.error());
    }
  }
  return url;
}

Result<Url> resolveReference(const Url& base, std::string_view reference) {
  Result<Url> parsed = parseUrl(reference);
  if (!parsed) return parsed;
  Url url = std::move(*parsed);
  bool absolute = !url.scheme.empty() || !url.host.empty() || url.hasUser;
  if (url.scheme.empty()) url.scheme = base.scheme;
  Result<std::string> path;
  if (absolute) {
    path = unescape(resolvePath(escapePath(url.path), ""), Encoding::Path);
  } else if (!url.opaque.empty()) {
    url.hasUser = false;
    url.user.clear();
    url.password.reset();
    url.host.clear();
    url.path.clear();
    return url;
  } else {
    if (url.path.empty() && url.rawQuery.empty()) url.rawQuery = base.rawQuery;
    url.host = base.host;
    url.hasUser = base.hasUser;
    url.user = base.user;
    url.password = base.password;
    path = unescape(resolvePath(escapePath(base.path), escapePath(url.path)), Encoding::Path);
  }
  if (!path) return std::unexpected(path.error());
  url.path = std::move(*path);
  return url;
}

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> segments;
  size_t dotdotFloor = 0;  // for relative paths: leading ".." segments that must stay
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(start, end - start);
    start = end + 1;
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      if (segments.size() > dotdotFloor) {
        segments.pop_back();
      } else if (!rooted) {
        segments.push_back(segment);
        dotdotFloor = segments.size();
      }
      continue;
    }
    segments.push_back(segment);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) out += '/';
    out += segments[i];
  }
  if (out.empty()) return ".";
  return out;
}

std::string joinPath(std::string_view first, std::string_view second) {
  if (first.empty() && second.empty()) return "";
  if (first.empty()) return cleanPath(second);
  if (second.empty()) return cleanPath(first);
  return cleanPath(std::string(first) + "/" + std::string(second));
}

std::string escapePath(std::string_view path) {
  if (path == "*") return "*";
  return escape(path, Encoding::Path);
}

std::string urlText(const Url& url, Password password) {
  std::string out;
  if (!url.scheme.empty()) out += url.scheme + ":";
  if (!url.opaque.empty()) {
    out += url.opaque;
  } else {
    if (!url.scheme.empty() || !url.host.empty() || url.hasUser) {
      if (!url.host.empty() || !url.path.empty() || url.hasUser) out += "//";
      if (url.hasUser) {
        out += escape(url.user, Encoding::UserPassword);
        if (url.password) {
          out += ':';
          out += password == Password::Masked ? std::string("xxxxx")
                                              : escape(*url.password, Encoding::UserPassword);
        }
        out += '@';
      }
      // The host is held decoded; written out it is encoded again, so that "%" reads back.
      out += escape(url.host, Encoding::Host);
    }
    std::string path = escapePath(url.path);
    if (!path.empty() && path[0] != '/' && !url.host.empty()) out += '/';
    out += path;
  }
  if (!url.rawQuery.empty()) out += "?" + url.rawQuery;
  return out;
}

std::string maskPassword(std::string_view text) { return Masker::masked(text, passwordSpan(text)); }

std::string urlTextWithoutUser(const Url& url) {
  Url withoutUser = url;
  withoutUser.hasUser = false;
  withoutUser.user.clear();
  withoutUser.password.reset();
  return urlText(withoutUser, Password::Shown);
}

namespace {

// Splits "host:port", "[v6]:port", "host" or "[v6]" into host (without brackets) and port.
std::pair<std::string_view, std::string_view> splitHost(std::string_view host) {
  if (host.starts_with('[')) {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return {host.substr(1), {}};
    std::string_view rest = host.substr(close + 1);
    return {host.substr(1, close - 1), rest.starts_with(':') ? rest.substr(1) : std::string_view()};
  }
  size_t colon = host.rfind(':');
  if (colon == std::string_view::npos) return {host, {}};
  return {host.substr(0, colon), host.substr(colon + 1)};
}

}  // namespace

std::optional<LookalikePassword> findLookalikePassword(std::string_view text, const Url& parsed) {
  if (parsed.hasUser || parsed.scheme.empty()) return std::nullopt;
  std::string_view sent = text.substr(0, text.find_first_of("?#"));
  std::optional<Span> span = passwordSpan(sent);
  if (!span) return std::nullopt;
  Url address = parsed;
  address.rawQuery.clear();
  LookalikePassword lookalike;
  lookalike.shown = urlText(address, Password::Masked);
  lookalike.masked =
      std::string(sent.substr(0, span->begin)) + "xxxxx" + std::string(sent.substr(span->end));
  std::string_view password = sent.substr(span->begin, span->end - span->begin);
  lookalike.pieces.emplace_back(password);
  for (std::string_view rest = password; !rest.empty();) {
    size_t cut = rest.find_first_of("/@:");
    if (cut != 0) lookalike.pieces.emplace_back(rest.substr(0, cut));
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
  }
  return lookalike;
}

std::string hideLookalikePassword(std::string_view text, const LookalikePassword& lookalike) {
  // Longest pieces first, so that a piece inside another does not leave the rest of it.
  std::vector<std::string> pieces = lookalike.pieces;
  std::sort(pieces.begin(), pieces.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  auto hidePieces = [&pieces](std::string_view part) {
    std::string hidden(part);
    for (const std::string& piece : pieces) {
      if (!piece.empty()) hidden = text::replaceAll(hidden, piece, "xxxxx");
    }
    return hidden;
  };
  // The address itself becomes its masked form; elsewhere the pieces of the password go.
  std::string out;
  size_t from = 0;
  for (size_t at; (at = text.find(lookalike.shown, from)) != std::string_view::npos;) {
    out += hidePieces(text.substr(from, at - from)) + lookalike.masked;
    from = at + lookalike.shown.size();
  }
  return out + hidePieces(text.substr(from));
}

std::string_view urlHostname(const Url& url) { return splitHost(url.host).first; }

std::string_view urlPort(const Url& url) { return splitHost(url.host).second; }

std::string joinHostPort(std::string_view host, std::string_view port) {
  std::string joined =
      host.find(':') != std::string_view::npos ? "[" + std::string(host) + "]" : std::string(host);
  return joined + ":" + std::string(port);
}

}  // namespace envhatch::net
