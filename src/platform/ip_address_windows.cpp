/*
 * Turns address text into the 16-byte form with the system's parser, trying IPv4 first and IPv6
 * only when that fails.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>
#include <string>

#include "platform/ip_address.h"

namespace envhatch::platform {

std::optional<IpAddress> parseIp(std::string_view text) {
  const std::string terminated(text);
  IpAddress address{};
  in_addr v4{};
  if (::inet_pton(AF_INET, terminated.c_str(), &v4) == 1) {
    address[10] = address[11] = 0xff;
    std::memcpy(address.data() + 12, &v4, 4);
    return address;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, terminated.c_str(), &v6) == 1) {
    std::memcpy(address.data(), &v6, 16);
    return address;
  }
  return std::nullopt;
}

}  // namespace envhatch::platform
