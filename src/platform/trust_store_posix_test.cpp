/*
 * Checks which bundle and directory are chosen, with a set of paths standing in for the file
 * system so that the result does not depend on the machine.
 */
#include "platform/trust_store_posix.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

namespace envhatch::platform {
namespace {

TEST(TrustStoreFiles, FirstBundleThatExistsAndTheDirectory) {
  struct Case {
    const char* what;
    std::set<std::string> present;
    std::optional<std::string> bundle, directory;
  };
  const std::string debian = "/etc/ssl/certs/ca-certificates.crt";
  const std::string fedora = "/etc/pki/tls/certs/ca-bundle.crt";
  const std::string suse = "/etc/ssl/ca-bundle.pem";
  const std::string rhel = "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem";
  const std::string directory = "/etc/ssl/certs";
  // Where several bundles are present, the winner is not listed first, though the set ignores that
  // order anyway. The bundle and the directory are looked up independently, so either may be
  // absent, and a path outside the known ones, as in the last case, yields neither.
  const Case cases[] = {
      {"Debian", {debian, directory}, debian, directory},
      {"Debian's wins", {rhel, suse, fedora, debian}, debian, std::nullopt},
      {"Fedora", {rhel, fedora}, fedora, std::nullopt},
      {"SUSE", {suse, rhel, directory}, suse, directory},
      {"RHEL's extracted store", {rhel}, rhel, std::nullopt},
      {"directory only", {directory}, std::nullopt, directory},
      {"nothing", {"/etc/ssl/cert.pem"}, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SystemTrustStore store =
        findTrustStoreFiles([&](const std::string& path) { return c.present.contains(path); });
    EXPECT_EQ(store.bundle, c.bundle);
    EXPECT_EQ(store.directory, c.directory);
  }
}

}  // namespace
}  // namespace envhatch::platform
