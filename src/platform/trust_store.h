#pragma once

#include <optional>
#include <string>
#include <vector>

namespace envhatch::platform {

// The certificates (DER) of the system's store of trusted roots, where the system keeps them
// in a store of its own that TLS libraries cannot read (Windows' ROOT store); nullopt where
// the HTTP layer finds the system's certificates by itself in files.
std::optional<std::vector<std::string>> systemRootCertificates();

}  // namespace envhatch::platform
