#include "net/tls.h"
#include "net/tls_testing.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <memory>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/files.h"
#include "platform/trust_store.h"

namespace envhatch::net {

namespace {

// OpenSSL reads no configuration file (neither the system's openssl.cnf nor OPENSSL_CONF),
// so none can change its settings or make it load a module. Its first initialisation decides
// that for the whole process, and this one runs before main, before any other OpenSSL call.
[[maybe_unused]] const bool kOpenSslStarted =
    OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) == 1;

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct OpenSslFree {
  void operator()(void* memory) const { OPENSSL_free(memory); }
};
using Bio = std::unique_ptr<BIO, BioFree>;
using Certificate = std::unique_ptr<X509, X509Free>;
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

}  // namespace

class CertificateSet {
 public:
  std::vector<Certificate> certificates;
};

namespace {

// One block of a PEM text: its label ("CERTIFICATE") and its decoded bytes.
struct PemBlock {
  std::string label;
  bool hasHeaders = false;
  std::vector<unsigned char> der;
};

// Every PEM block of `text`, in order; text between blocks is ignored.
std::vector<PemBlock> pemBlocks(std::string_view text) {
  std::vector<PemBlock> blocks;
  if (text.size() > static_cast<size_t>(INT_MAX)) return blocks;
  Bio bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return blocks;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) break;
    std::unique_ptr<char, OpenSslFree> ownName(name), ownHeader(header);
    std::unique_ptr<unsigned char, OpenSslFree> ownData(data);
    PemBlock block;
    block.label = name;
    block.hasHeaders = header != nullptr && header[0] != '\0';
    block.der.assign(data, data + length);
    blocks.push_back(std::move(block));
  }
  // The end of the input leaves an error on OpenSSL's queue; nobody must read it later.
  ERR_clear_error();
  return blocks;
}

Certificate parseCertificate(const PemBlock& block) {
  const unsigned char* cursor = block.der.data();
  Certificate certificate(d2i_X509(nullptr, &cursor, static_cast<long>(block.der.size())));
  ERR_clear_error();
  return certificate;
}

Result<> appendPem(X509* certificate, std::string& out) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), certificate) != 1) {
    ERR_clear_error();
    return fail("cannot encode a certificate");
  }
  char* data = nullptr;
  long length = BIO_get_mem_data(bio.get(), &data);
  out.append(data, static_cast<size_t>(length));
  return {};
}

// Adds every certificate of `text` to `set`; false when there is none. Blocks of other kinds,
// with headers, or that do not parse are passed over.
bool addCertificates(std::string_view text, CertificateSet& set) {
  bool found = false;
  for (const PemBlock& block : pemBlocks(text)) {
    if (block.label != "CERTIFICATE" || block.hasHeaders) continue;
    Certificate certificate = parseCertificate(block);
    if (!certificate) continue;
    set.certificates.push_back(std::move(certificate));
    found = true;
  }
  return found;
}

// A file of certificates or a key is read whole. A system's bundle of trusted roots holds
// about 200 KiB; a file far larger than that is a mistake or a device, and would cost memory
// in proportion.
constexpr size_t kMaxFileBytes = 4 * 1024 * 1024;
// What all the files of a CA directory tree may hold together.
constexpr size_t kMaxTreeBytes = 16 * 1024 * 1024;
constexpr const char* kMaxTreeText = "16 MiB";
// A file may be a pipe, as a shell's process substitution gives; its writer must be done by
// then.
constexpr std::chrono::seconds kPipeWait{10};

// The content of a file; a missing file is an error too.
Result<std::string> readWholeFile(const std::string& path) {
  Result<std::optional<std::string>> content = platform::readFile(path, kMaxFileBytes, kPipeWait);
  if (!content) return std::unexpected(content.error());
  if (!*content) return fail("open " + path + ": " + platform::systemErrorText(ENOENT));
  return std::move(**content);
}

}  // namespace

std::size_t certificateCount(const CertificateSet& set) { return set.certificates.size(); }

Result<Certificates> loadTrustAnchors(const TrustAnchorSources& sources) {
  auto bundle = std::make_shared<CertificateSet>();
  if (!sources.caFile.empty()) {
    Result<std::string> content = readWholeFile(sources.caFile);
    if (!content) return fail("Error loading CA File", content.error());
    if (!addCertificates(*content, *bundle)) {
      return fail("Error loading CA File: Couldn't parse PEM in: " + sources.caFile);
    }
    return bundle;
  }
  if (!sources.caBytes.empty()) {
    if (!addCertificates(sources.caBytes, *bundle)) {
      return fail("Error appending CA: Couldn't parse PEM");
    }
    return bundle;
  }
  if (!sources.caPath.empty()) {
    // FIFOs, devices and sockets in the tree hold no certificates and are passed over.
    Result<std::vector<std::string>> files = platform::listFilesUnder(sources.caPath);
    if (!files) return std::unexpected(files.error());
    size_t treeBytes = 0;
    for (const std::string& file : *files) {
      Result<std::string> content = readWholeFile(file);
      if (!content) return fail("Error loading file from CAPath", content.error());
      treeBytes += content->size();
      if (treeBytes > kMaxTreeBytes) {
        return fail("Error loading CA Path: more than " + std::string(kMaxTreeText) +
                    " of files in: " + sources.caPath);
      }
      if (!addCertificates(*content, *bundle)) {
        return fail("Error loading CA Path: Couldn't parse PEM in: " + file);
      }
    }
    return bundle;
  }
  return nullptr;
}

TrustAnchors chooseTrustAnchors(Certificates given) {
  TrustAnchors anchors;
  if (given) {
    anchors.certificates = std::move(given);
    return anchors;
  }
  platform::SystemTrustStore system = platform::systemTrustStore();
  anchors.bundle = std::move(system.bundle);
  anchors.directory = std::move(system.directory);
  if (system.certificates) {
    auto roots = std::make_shared<CertificateSet>();
    for (const std::string& der : *system.certificates) {
      const unsigned char* cursor = reinterpret_cast<const unsigned char*>(der.data());
      Certificate certificate(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
      ERR_clear_error();
      // A root that OpenSSL cannot read cannot anchor anything either.
      if (certificate) roots->certificates.push_back(std::move(certificate));
    }
    anchors.certificates = std::move(roots);
  }
  return anchors;
}

std::optional<bool> choseHttp2(void* ssl) {
  auto* connection = static_cast<SSL*>(ssl);
  if (connection == nullptr || SSL_is_init_finished(connection) != 1) return std::nullopt;
  const unsigned char* protocol = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(connection, &protocol, &length);
  return std::string_view(reinterpret_cast<const char*>(protocol), length) == "h2";
}

bool trustOnly(void* sslContext, const CertificateSet& set) {
  SSL_CTX* context = static_cast<SSL_CTX*>(sslContext);
  // A new store, so that nothing the TLS library may have put into the context's own (a
  // built-in bundle or directory) is trusted beside these; its verification settings (the
  // partial chains the HTTP layer allows, for one) are carried over.
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return false;
  X509_STORE* old = SSL_CTX_get_cert_store(context);
  bool built = old == nullptr ||
               X509_VERIFY_PARAM_set1(X509_STORE_get0_param(store), X509_STORE_get0_param(old)) == 1;
  for (const auto& certificate : set.certificates) {
    // The store takes its own reference; a certificate given twice is kept once.
    if (!built) break;
    built = X509_STORE_add_cert(store, certificate.get()) == 1;
  }
  if (!built) {
    X509_STORE_free(store);
    ERR_clear_error();
    return false;
  }
  SSL_CTX_set_cert_store(context, store);  // frees the old store
  return true;
}

Result<ClientCertificate> loadClientCertificate(const std::string& certificateFile,
                                                const std::string& keyFile) {
  Result<std::string> certificateText = readWholeFile(certificateFile);
  if (!certificateText) return std::unexpected(certificateText.error());
  Result<std::string> keyText = readWholeFile(keyFile);
  if (!keyText) return std::unexpected(keyText.error());

  ClientCertificate loaded;
  Certificate leaf;
  for (const PemBlock& block : pemBlocks(*certificateText)) {
    if (block.label != "CERTIFICATE") continue;
    Certificate certificate = parseCertificate(block);
    if (!certificate) return fail("tls: failed to parse certificate");
    if (!appendPem(certificate.get(), loaded.chain))
      return fail("tls: failed to parse certificate");
    if (!leaf) leaf = std::move(certificate);
  }
  if (!leaf) return fail("tls: failed to find any PEM data in certificate input");

  const PemBlock* keyBlock = nullptr;
  std::vector<PemBlock> keyBlocks = pemBlocks(*keyText);
  for (const PemBlock& block : keyBlocks) {
    if (block.label == "PRIVATE KEY" || block.label.ends_with(" PRIVATE KEY")) {
      keyBlock = &block;
      break;
    }
  }
  if (keyBlock == nullptr) return fail("tls: failed to find any PEM data in key input");
  // Unencrypted PKCS #8 or the traditional RSA and EC forms; an encrypted key cannot be used
  // without a password prompt, which this program never shows.
  const unsigned char* cursor = keyBlock->der.data();
  Key key(d2i_AutoPrivateKey(nullptr, &cursor, static_cast<long>(keyBlock->der.size())));
  if (!key) {
    ERR_clear_error();
    return fail("tls: failed to parse private key");
  }
  if (X509_check_private_key(leaf.get(), key.get()) != 1) {
    ERR_clear_error();
    return fail("tls: private key does not match public key");
  }
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    ERR_clear_error();
    return fail("tls: failed to parse private key");
  }
  char* data = nullptr;
  long length = BIO_get_mem_data(bio.get(), &data);
  loaded.key.assign(data, static_cast<size_t>(length));
  OPENSSL_cleanse(data, static_cast<size_t>(length));
  return loaded;
}

}  // namespace envhatch::net
