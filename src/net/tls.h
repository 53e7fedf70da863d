#pragma once

// Loading and checking the PEM certificates and keys of the connection settings, when the
// client is created, so that a bad file is reported before any request.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "support/error.h"

namespace envhatch::net {

// Where the trusted certificates come from; only the first one set counts.
struct TrustAnchorSources {
  std::string caFile;   // a PEM file
  std::string caBytes;  // PEM text
  std::string caPath;   // a directory tree of PEM files
};

// Certificates parsed once when the client is created, and handed to every connection as they
// are; OpenSSL's objects stay inside tls.cpp.
class CertificateSet;
using Certificates = std::shared_ptr<const CertificateSet>;

// The certificates to trust instead of the system's; null when no source is set. Files are read as platform::readFile reads them (regular files and pipes, up to a
// size limit each); in a directory tree only regular files count. Fails with "Error loading
// CA File: ...", "Error appending CA: Couldn't parse PEM", "Error loading file from CAPath:
// ...", "Error loading CA Path: Couldn't parse PEM in: ...", "Error loading CA Path: more
// than 16 MiB of files in: ..." or the directory walk's own text.
Result<Certificates> loadTrustAnchors(const TrustAnchorSources& sources);

// The certificates that the connections trust.
struct TrustAnchors {
  Certificates certificates;  // when set, nothing else is trusted
  // Else the system's store in files; a part that is absent is not trusted.
  std::optional<std::string> bundle;     // a PEM file of certificates
  std::optional<std::string> directory;  // a directory of PEM files named by subject hash
};

// The anchors of every connection of a client: `given` (loadTrustAnchors) alone when set,
// else the system's store (platform::systemTrustStore), its certificates parsed where the
// system keeps them apart from any file.
TrustAnchors chooseTrustAnchors(Certificates given);

// Makes the TLS context `sslContext` (an OpenSSL SSL_CTX, as the HTTP layer hands it over)
// trust exactly the certificates of `set`, with the verification settings it already has.
// False when OpenSSL fails.
bool trustOnly(void* sslContext, const CertificateSet& set);

// Whether the TLS connection `ssl` (an OpenSSL SSL, as the HTTP layer hands it over) chose
// HTTP/2 in its handshake; none while the handshake is under way.
std::optional<bool> choseHttp2(void* ssl);

struct ClientCertificate {
  std::string chain;  // PEM certificates, the client's own first
  std::string key;    // PEM private key
};

// Loads the certificate chain and its private key, each read as the CA file is, and checks
// that they belong together.
Result<ClientCertificate> loadClientCertificate(const std::string& certificateFile,
                                                const std::string& keyFile);

}  // namespace envhatch::net
