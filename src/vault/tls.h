#pragma once

// Loading and checking the PEM certificates and keys of the connection settings, when the
// client is created, so that a bad file is reported before any request.

#include <optional>
#include <string>

#include "support/error.h"

namespace envhatch::vault {

// Where the trusted certificates come from; only the first one set counts.
struct TrustAnchorSources {
  std::string caFile;   // a PEM file
  std::string caBytes;  // PEM text
  std::string caPath;   // a directory tree of PEM files
};

// The certificates to trust instead of the system's, as PEM text; nullopt when no source is
// set. Fails with "Error loading CA File: ...", "Error appending CA: Couldn't parse PEM",
// "Error loading file from CAPath: ...", "Error loading CA Path: Couldn't parse PEM in: ..."
// or the directory walk's own text.
Result<std::optional<std::string>> loadTrustAnchors(const TrustAnchorSources& sources);

struct ClientCertificate {
  std::string chain;  // PEM certificates, the client's own first
  std::string key;    // PEM private key
};

// Loads the certificate chain and its private key and checks that they belong together.
Result<ClientCertificate> loadClientCertificate(const std::string& certificateFile,
                                                const std::string& keyFile);

}  // namespace envhatch::vault
