#include "net/tls.h"
#include "net/tls_testing.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "support/scoped_temp_dir_testing.h"

namespace envhatch::net {
namespace {

// A self-signed test CA with its key, and an unrelated key; made for these tests only.
const char* const kCaPem = R"(-----BEGIN CERTIFICATE-----
MIIBhTCCASugAwIBAgIUFRcrJDgiTlKZipIKpPnWUdwFKKcwCgYIKoZIzj0EAwIw
FzEVMBMGA1UEAwwMdW5pdC10ZXN0LWNhMCAXDTI2MTIxNTA2NTk0M1oYDzIxMjYx
MTIxMDY1OTQzWjAXMRUwEwYDVQQDDAx1bml0LXRlc3QtY2EwWTATBgcqhkjOPQIB
BggqhkjOPQMBBwNCAATjcNTzYIh5W5T4W0uf8Frqfgz4JNTPaKSJQTdz1wv1+NsK
pj8AZEqdMcUL1g7plIV5oYUTht1Vror1VpEciPg4o1MwUTAdBgNVHQ4EFgQUDgqm
hkioqcKbJ+1+H1J9QkTpOogwHwYDVR0jBBgwFoAUDgqmhkioqcKbJ+1+H1J9QkTp
OogwDwYDVR0TAQH/BAUwAwEB/zAKBggqhkjOPQQDAgNIADBFAiEA7u4fhHQgxH+V
7SSdo6HBdP9Dke7CthbQIZhhkYS9i8kCIB/6x3C+Av/tDfQP5WVUKpbVL8HGu76k
i52UzJ53AqpY
-----END CERTIFICATE-----
)";
const char* const kCaKey = R"(-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgzI7yW/iu6u1NZwJU
Ti2ldpqlUUjmdJVO53t9qIiOpwGhRANCAATjcNTzYIh5W5T4W0uf8Frqfgz4JNTP
aKSJQTdz1wv1+NsKpj8AZEqdMcUL1g7plIV5oYUTht1Vror1VpEciPg4
-----END PRIVATE KEY-----
)";
const char* const kOtherKey = R"(-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgT80HSdX4VqYu+F0b
14E7VGIlL6IohOQ6IRln/FpjrBuhRANCAATg8MdRlu4Bi5pNlpxkFmeiyquNlQsw
MxaZOZEtNIeLDmC9eD8czdELl1SjXSmmrWnIHDahZ2X81xOj9Hvm3bBO
-----END PRIVATE KEY-----
)";

class TlsFiles : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& content) {
    return temp_.write(name, content).string();
  }
  std::string path(const std::string& name) const {
    return (root_ / name).make_preferred().string();
  }

  testing::ScopedTempDir temp_;
  std::filesystem::path root_ = temp_.path();
};

TEST_F(TlsFiles, EachTrustAnchorSourceGivesItsCertificates) {
  std::string caFile = write("ca.pem", std::string("comment before\n") + kCaPem + kCaKey);
  write("dir/a/ca.pem", kCaPem);
  write("dir/b.pem", kCaPem);
  struct Case {
    const char* what;
    TrustAnchorSources sources;
    int certificates;
  };
  const Case cases[] = {
      {"file", {caFile, "", ""}, 1},
      {"inline", {"", kCaPem, ""}, 1},
      {"directory tree", {"", "", path("dir")}, 2},
      // Only the first source set counts; the others are not even read.
      {"file wins", {caFile, "garbage", path("missing")}, 1},
      {"inline wins over directory", {"", kCaPem, path("missing")}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<Certificates> anchors = loadTrustAnchors(c.sources);
    ASSERT_TRUE(anchors) << anchors.error().text;
    ASSERT_TRUE(*anchors);
    EXPECT_EQ(certificateCount(**anchors), static_cast<size_t>(c.certificates));
  }
  Result<Certificates> none = loadTrustAnchors({});
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_F(TlsFiles, TrustAnchorErrors) {
  std::string keyOnly = write("key.pem", kCaKey);
  write("bad/ok.pem", kCaPem);
  write("bad/z-notes.txt", "not a certificate");
  // Five files of a certificate and text after it, each just within the limit of one file.
  for (const char* name : {"0.pem", "1.pem", "2.pem", "3.pem", "4.pem"}) {
    write(std::string("many/") + name, kCaPem + std::string(4 * 1024 * 1024 - 2000, '#'));
  }
  std::string large = write("large.pem", kCaPem + std::string(4 * 1024 * 1024, '#'));
  struct Case {
    const char* what;
    TrustAnchorSources sources;
    std::string error;
  };
  const Case cases[] = {
      {"missing file",
       {path("nope.pem"), "", ""},
       "Error loading CA File: open " + path("nope.pem") + ": no such file or directory"},
      {"file without certificate",
       {keyOnly, "", ""},
       "Error loading CA File: Couldn't parse PEM in: " + keyOnly},
      {"inline without certificate",
       {"", "-----BEGIN CERTIFICATE-----\nAAAA\n", ""},
       "Error appending CA: Couldn't parse PEM"},
      {"missing directory",
       {"", "", path("nope")},
       "lstat " + path("nope") + ": no such file or directory"},
      {"file in the tree without certificate",
       {"", "", path("bad")},
       "Error loading CA Path: Couldn't parse PEM in: " + path("bad/z-notes.txt")},
      {"file over the limit",
       {large, "", ""},
       "Error loading CA File: " + large + " is larger than 4 MiB"},
      {"files of the tree over the limit together",
       {"", "", path("many")},
       "Error loading CA Path: more than 16 MiB of files in: " + path("many")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<Certificates> anchors = loadTrustAnchors(c.sources);
    ASSERT_FALSE(anchors);
    EXPECT_EQ(anchors.error().text, c.error);
  }
}

TEST_F(TlsFiles, ClientCertificatePair) {
  std::string certificate = write("cert.pem", kCaPem);
  std::string key = write("key.pem", std::string("-----BEGIN EC PARAMETERS-----\nBggqhkjOPQMBBw==\n"
                                                 "-----END EC PARAMETERS-----\n") +
                                         kCaKey);
  Result<ClientCertificate> pair = loadClientCertificate(certificate, key);
  ASSERT_TRUE(pair) << pair.error().text;
  EXPECT_TRUE(pair->chain.starts_with("-----BEGIN CERTIFICATE-----"));
  EXPECT_TRUE(pair->key.starts_with("-----BEGIN PRIVATE KEY-----"));

  std::string other = write("other.pem", kOtherKey);
  std::string text = write("text.pem", "no PEM here");
  std::string encrypted = write("encrypted.pem",
                                "-----BEGIN ENCRYPTED PRIVATE KEY-----\nAAAA\n"
                                "-----END ENCRYPTED PRIVATE KEY-----\n");
  struct Case {
    const char* what;
    std::string certificate, key, error;
  };
  const Case cases[] = {
      {"missing certificate", path("nope.pem"), key,
       "open " + path("nope.pem") + ": no such file or directory"},
      {"missing key", certificate, path("nope.pem"),
       "open " + path("nope.pem") + ": no such file or directory"},
      {"no certificate", text, key, "tls: failed to find any PEM data in certificate input"},
      {"no key", certificate, text, "tls: failed to find any PEM data in key input"},
      {"unreadable key", certificate, encrypted, "tls: failed to parse private key"},
      {"key of another certificate", certificate, other,
       "tls: private key does not match public key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<ClientCertificate> loaded = loadClientCertificate(c.certificate, c.key);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().text, c.error);
  }
}

}  // namespace
}  // namespace envhatch::net
