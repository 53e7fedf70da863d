#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace envhatch::platform {

// An IP address in its 16-byte form; an IPv4 address is IPv4-mapped (::ffff:a.b.c.d).
using IpAddress = std::array<std::uint8_t, 16>;

// The address written as `text` in the system's own notation (dotted decimal IPv4 without
// leading zeros, or IPv6); nullopt for anything else, a host name included.
std::optional<IpAddress> parseIp(std::string_view text);

}  // namespace envhatch::platform
