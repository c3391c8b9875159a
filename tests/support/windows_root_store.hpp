#pragma once

// Windows only: a certificate in one of the current user's system stores (ROOT by default, or
// CA) for as long as the object lives, put there through CryptoAPI as an administrator's tool
// would, so that tests reach the bridge's trust through the system stores rather than a file.
// (On a real desktop Windows asks the user to confirm a new root; Wine does not.)

// wincrypt.h needs windows.h before it.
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

// One of the current user's system stores, open for as long as the object lives: its
// certificates as kept in the registry, the part of the system store a user can change. (Wine's
// CertOpenSystemStoreW store forgets deletions.)
class UserStore {
 public:
  explicit UserStore(const wchar_t* name)
      : store_(CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0,
                             CERT_SYSTEM_STORE_CURRENT_USER, name)) {
    if (!store_) throw std::runtime_error("cannot open the system store: " + error());
  }
  ~UserStore() { CertCloseStore(store_, 0); }
  UserStore(const UserStore&) = delete;
  UserStore& operator=(const UserStore&) = delete;

  static std::vector<unsigned char> derOf(X509* certificate) {
    int length = i2d_X509(certificate, nullptr);
    if (length <= 0) throw std::runtime_error("cannot encode the certificate for the store");
    std::vector<unsigned char> der(static_cast<std::size_t>(length));
    unsigned char* out = der.data();
    i2d_X509(certificate, &out);
    return der;
  }

  void add(const std::vector<unsigned char>& der) {
    PCCERT_CONTEXT added = nullptr;
    BOOL ok = CertAddEncodedCertificateToStore(store_, X509_ASN_ENCODING, der.data(),
                                               static_cast<DWORD>(der.size()),
                                               CERT_STORE_ADD_REPLACE_EXISTING, &added);
    const std::string why = ok ? "" : error();
    if (added) CertFreeCertificateContext(added);
    if (!ok) throw std::runtime_error("cannot add the certificate to the system store: " + why);
  }

  void remove(const std::vector<unsigned char>& der) {
    PCCERT_CONTEXT mine =
        CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
    if (!mine) return;
    // CertDeleteCertificateFromStore frees the context it is given, found or not.
    if (PCCERT_CONTEXT found = CertFindCertificateInStore(store_, X509_ASN_ENCODING, 0,
                                                          CERT_FIND_EXISTING, mine, nullptr)) {
      CertDeleteCertificateFromStore(found);
    }
    CertFreeCertificateContext(mine);
  }

 private:
  static std::string error() { return "Windows error " + std::to_string(GetLastError()); }
  HCERTSTORE store_;
};

// A certificate in one of the user's system stores (ROOT by default, or CA) for as long as the
// object lives.
class SystemStoreEntry {
 public:
  explicit SystemStoreEntry(X509* certificate, const wchar_t* store_name = L"Root")
      : store_name_(store_name), der_(UserStore::derOf(certificate)) {
    UserStore(store_name_).add(der_);
  }
  // Leaves the certificate in the store when the object ends.
  void keep() { der_.clear(); }

  ~SystemStoreEntry() {
    if (der_.empty()) return;
    try {
      UserStore(store_name_).remove(der_);
    } catch (const std::exception&) {
      // A store that cannot be opened any more keeps the test's certificate; nothing to do.
    }
  }
  SystemStoreEntry(const SystemStoreEntry&) = delete;
  SystemStoreEntry& operator=(const SystemStoreEntry&) = delete;

 private:
  const wchar_t* store_name_;
  std::vector<unsigned char> der_;
};

}  // namespace varlow::test
