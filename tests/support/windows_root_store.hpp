#pragma once

// Windows only: a certificate in one of the current user's system stores (ROOT by default, or
// CA) for as long as the object lives, put there through CryptoAPI as an administrator's tool
// would, so that tests reach the bridge's trust through the system stores rather than a file.
// (On a real desktop Windows asks the user to confirm a new root; Wine does not.)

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

class SystemStoreEntry {
 public:
  explicit SystemStoreEntry(X509* certificate, const wchar_t* store_name = L"Root")
      : store_name_(store_name) {
    int length = i2d_X509(certificate, nullptr);
    if (length <= 0) throw std::runtime_error("cannot encode the certificate for the store");
    der_.resize(static_cast<std::size_t>(length));
    unsigned char* out = der_.data();
    i2d_X509(certificate, &out);
    HCERTSTORE store = openUserStore();
    if (!store) throw std::runtime_error("cannot open the system store: " + error());
    PCCERT_CONTEXT added = nullptr;
    BOOL ok = CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der_.data(),
                                               static_cast<DWORD>(der_.size()),
                                               CERT_STORE_ADD_REPLACE_EXISTING, &added);
    const std::string why = ok ? "" : error();
    if (added) CertFreeCertificateContext(added);
    CertCloseStore(store, 0);
    if (!ok) throw std::runtime_error("cannot add the certificate to the system store: " + why);
  }
  // Leaves the certificate in the store when the object ends.
  void keep() { der_.clear(); }

  ~SystemStoreEntry() {
    if (der_.empty()) return;
    HCERTSTORE store = openUserStore();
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
  SystemStoreEntry(const SystemStoreEntry&) = delete;
  SystemStoreEntry& operator=(const SystemStoreEntry&) = delete;

 private:
  // The current user's certificates of the store as kept in the registry: the part of the
  // system store a user can change. (Wine's CertOpenSystemStoreW store forgets deletions.)
  HCERTSTORE openUserStore() const {
    return CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER,
                         store_name_);
  }
  static std::string error() { return "Windows error " + std::to_string(GetLastError()); }
  const wchar_t* store_name_;
  std::vector<unsigned char> der_;
};

}  // namespace varlow::test
