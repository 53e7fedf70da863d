#pragma once

#include <optional>
#include <string>
#include <vector>

namespace envhatch::platform {

// The system's trusted root certificates, where and how the system keeps them.
struct SystemTrustStore {
  // Kept in files (Linux): a PEM file of certificates, and a directory of PEM files named by
  // subject hash; each absent when the system has none.
  std::optional<std::string> bundle;
  std::optional<std::string> directory;
  // Kept in a store of the system's own that TLS libraries cannot read (Windows' ROOT store):
  // its certificates (DER). Absent where the store is kept in files.
  std::optional<std::vector<std::string>> certificates;
};

// The system's store on this machine.
SystemTrustStore systemTrustStore();

}  // namespace envhatch::platform
