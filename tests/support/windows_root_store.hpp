#pragma once

// Windows only: a certificate in the current user's ROOT store for as long as the object lives,
// put there through CryptoAPI as an administrator's tool would, so that tests reach the bridge's
// trust through the system stores rather than a file. (On a real desktop Windows asks the user
// to confirm a new root; Wine does not.)

#include <windows.h>
#include <wincrypt.h>

#include <openssl/x509.h>
// wincrypt.h names some OpenSSL types as macros of its own; OpenSSL undoes them only when its
// headers come first, so the names are given back here for whatever is included next.
#undef X509_NAME
#undef X509_EXTENSIONS
#undef PKCS7_ISSUER_AND_SERIAL
#undef PKCS7_SIGNER_INFO
#undef OCSP_REQUEST
#undef OCSP_RESPONSE

#include <stdexcept>
#include <string>
#include <vector>

namespace varlow::test {

class RootStoreEntry {
 public:
  explicit RootStoreEntry(X509* certificate) {
    int length = i2d_X509(certificate, nullptr);
    if (length <= 0) throw std::runtime_error("cannot encode the certificate for the ROOT store");
    der_.resize(static_cast<std::size_t>(length));
    unsigned char* out = der_.data();
    i2d_X509(certificate, &out);
    HCERTSTORE store = openUserRoot();
    if (!store) throw std::runtime_error("cannot open the ROOT store: " + error());
    PCCERT_CONTEXT added = nullptr;
    BOOL ok = CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der_.data(),
                                               static_cast<DWORD>(der_.size()),
                                               CERT_STORE_ADD_REPLACE_EXISTING, &added);
    const std::string why = ok ? "" : error();
    if (added) CertFreeCertificateContext(added);
    CertCloseStore(store, 0);
    if (!ok) throw std::runtime_error("cannot add the certificate to the ROOT store: " + why);
  }
  // Leaves the certificate in the store when the object ends.
  void keep() { der_.clear(); }

  ~RootStoreEntry() {
    if (der_.empty()) return;
    HCERTSTORE store = openUserRoot();
    if (!store) return;
    PCCERT_CONTEXT mine = CertCreateCertificateContext(X509_ASN_ENCODING, der_.data(),
                                                       static_cast<DWORD>(der_.size()));
    if (mine) {
      // CertDeleteCertificateFromStore frees the context it is given, found or not.
      if (PCCERT_CONTEXT found = CertFindCertificateInStore(
              store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, mine, nullptr)) {
        CertDeleteCertificateFromStore(found);
      }
      CertFreeCertificateContext(mine);
    }
    CertCloseStore(store, 0);
  }
  RootStoreEntry(const RootStoreEntry&) = delete;
  RootStoreEntry& operator=(const RootStoreEntry&) = delete;

 private:
  // The current user's ROOT certificates as kept in the registry: the part of the system ROOT
  // store a user can change. (Wine's CertOpenSystemStoreW store forgets deletions.)
  static HCERTSTORE openUserRoot() {
    return CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER,
                         L"Root");
  }
  static std::string error() { return "Windows error " + std::to_string(GetLastError()); }
  std::vector<unsigned char> der_;
};

}  // namespace varlow::test
