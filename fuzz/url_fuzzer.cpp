// Parses arbitrary text as a URL and as a reference resolved against a base URL. The input is
// "<base>\0<reference>"; without a NUL byte it is the URL alone.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "net/url.h"

namespace envhatch::fuzz {
namespace {

// A URL that names a server, as the client sends requests to, must read back from its text as
// the same URL. (Relative URLs are exempt: a path such as "//x" or "a:b" without scheme and
// host is written as it is and then reads as a host or a scheme.)
void checkText(const net::Url& url) {
  const std::string text = net::urlText(url, net::Password::Shown);
  net::urlTextWithoutUser(url);
  net::urlHostname(url);
  net::urlPort(url);
  if (url.scheme.empty() || url.host.empty()) return;
  Result<net::Url> again = net::parseUrl(text);
  check(again.has_value(), "urlText gave text that parseUrl refuses");
  check(net::urlText(*again, net::Password::Shown) == text,
        "urlText of the URL read back differs");
}

// A password written between "//user:" and "@" stays out of every error text and of the
// masked URL text. `prefix` comes before "://" and holds no byte that moves the password.
void checkPasswordHidden(std::string_view prefix, std::string_view rest) {
  constexpr std::string_view kPassword = "pw7Secret";
  if (prefix.find_first_of("/:@?#") != std::string_view::npos) return;
  std::string text = std::string(prefix) + "://user:" + std::string(kPassword) + "@";
  text += rest;
  if (text.find(kPassword) != text.rfind(kPassword)) return;
  Result<net::Url> url = net::parseUrl(text);
  if (!url) {
    check(url.error().text.find(kPassword) == std::string::npos,
          "a parse error shows the password");
    return;
  }
  if (url->password == std::string(kPassword)) {
    check(net::urlText(*url, net::Password::Masked).find(kPassword) == std::string::npos,
          "the masked URL text shows the password");
  }
}

}  // namespace
}  // namespace envhatch::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace envhatch;
  const std::string_view input = fuzz::asText(data, size);
  const size_t nul = input.find('\0');
  const std::string_view baseText = input.substr(0, nul);

  Result<net::Url> base = net::parseUrl(baseText);
  if (base) fuzz::checkText(*base);
  net::cleanPath(baseText);
  net::escapePath(baseText);

  if (nul == std::string_view::npos) return 0;
  const std::string_view reference = input.substr(nul + 1);
  fuzz::checkPasswordHidden(baseText, reference);
  net::joinPath(baseText, reference);
  if (!base) return 0;
  Result<net::Url> resolved = net::resolveReference(*base, reference);
  if (resolved) fuzz::checkText(*resolved);
  return 0;
}
