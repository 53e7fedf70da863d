// Checks proxy settings as the client does before the HTTP layer sees them. The input is the
// value; with a NUL byte in it, "<before>\0<after>", the value is "<before>:<password>@<after>"
// with a password planted where a person writes one.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "net/proxy.h"
#include "net/url.h"

namespace envhatch::fuzz {
namespace {

constexpr std::string_view kPassword = "pw7Secret";

// A proxy that passed the check is scheme, user information and host alone, and its text
// passes the check again as the same proxy.
void checkAccepted(const net::Url& proxy) {
  check(proxy.opaque.empty() && proxy.path.empty() && proxy.rawQuery.empty(),
        "a checked proxy keeps more than scheme, user information and host");
  check(net::urlTextWithoutUser(proxy).find('@') == std::string::npos,
        "the proxy URL for the HTTP layer holds an \"@\"");
  const std::string text = net::urlText(proxy, net::Password::Shown);
  Result<net::Url> again = net::checkProxyUrl(text);
  check(again.has_value(), "the text of a checked proxy is refused");
  check(net::urlText(*again, net::Password::Shown) == text,
        "the text of a checked proxy reads back as another proxy");
}

// The planted password shows in no error text, and when the proxy passes, it is nowhere but
// in the password, which the HTTP layer gets apart from the URL.
void checkPasswordHidden(std::string_view before, std::string_view after) {
  std::string value = std::string(before) + ":" + std::string(kPassword) + "@";
  value += after;
  if (value.find(kPassword) != value.rfind(kPassword)) return;
  Result<net::Url> proxy = net::checkProxyUrl(value);
  if (!proxy) {
    check(proxy.error().text.find(kPassword) == std::string::npos,
          "an error text shows the password");
    return;
  }
  check(net::urlTextWithoutUser(*proxy).find(kPassword) == std::string::npos,
        "the proxy URL for the HTTP layer holds the password");
  check(proxy->user.find(kPassword) == std::string::npos, "the password went into the user");
  check(net::urlText(*proxy, net::Password::Masked).find(kPassword) == std::string::npos,
        "the masked proxy text shows the password");
}

}  // namespace
}  // namespace envhatch::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace envhatch;
  const std::string_view input = fuzz::asText(data, size);
  const size_t nul = input.find('\0');
  if (nul == std::string_view::npos) {
    net::maskPassword(input);
    Result<net::Url> proxy = net::checkProxyUrl(input);
    if (proxy) fuzz::checkAccepted(*proxy);
    return 0;
  }
  fuzz::checkPasswordHidden(input.substr(0, nul), input.substr(nul + 1));
  return 0;
}
