/*
 * Picks the certificate bundle and directory from fixed paths; systemTrustStore supplies the real
 * file system as the test for existence.
 */
#include <filesystem>
#include <system_error>

#include "platform/trust_store.h"
#include "platform/trust_store_posix.h"

namespace envhatch::platform {

SystemTrustStore findTrustStoreFiles(const std::function<bool(const std::string& path)>& exists) {
  SystemTrustStore store;
  // The order is the priority: the search stops at the first path that exists, and bundle stays
  // absent when none does.
  for (const char* bundle : {
           "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu
           "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL
           "/etc/ssl/ca-bundle.pem",                             // SUSE
           "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // RHEL
       }) {
    if (exists(bundle)) {
      store.bundle = bundle;
      break;
    }
  }
  if (const char* directory = "/etc/ssl/certs"; exists(directory)) store.directory = directory;
  return store;
}

SystemTrustStore systemTrustStore() {
  // With an error_code, exists does not throw on a failed lookup but returns false, so that path
  // is passed over.
  return findTrustStoreFiles([](const std::string& path) {
    std::error_code error;
    return std::filesystem::exists(path, error);
  });
}

}  // namespace envhatch::platform
