/*
 * Copies the X.509 certificates of the Windows ROOT store into strings of DER bytes.
 */
#include <windows.h>

#include <wincrypt.h>

#include "platform/trust_store.h"

namespace envhatch::platform {

SystemTrustStore systemTrustStore() {
  SystemTrustStore trusted;
  // Created before the store is opened, so a failure returns an empty list and not an absent one,
  // which would mean a store kept in files.
  std::vector<std::string>& certificates = trusted.certificates.emplace();
  HCERTSTORE store = ::CertOpenSystemStoreW(0, L"ROOT");
  // Without the store nothing is trusted, which fails every verification: the safe way out.
  if (store == nullptr) return trusted;
  // Each call frees the context passed to it, so neither continue nor the end of the loop leaves
  // one to free.
  for (PCCERT_CONTEXT certificate = ::CertEnumCertificatesInStore(store, nullptr);
       certificate != nullptr; certificate = ::CertEnumCertificatesInStore(store, certificate)) {
    if ((certificate->dwCertEncodingType & X509_ASN_ENCODING) == 0) continue;
    certificates.emplace_back(reinterpret_cast<const char*>(certificate->pbCertEncoded),
                              certificate->cbCertEncoded);
  }
  ::CertCloseStore(store, 0);
  return trusted;
}

}  // namespace envhatch::platform
