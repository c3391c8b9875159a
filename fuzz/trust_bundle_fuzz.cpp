// Reads arbitrary bytes as the system's certificate bundle, through the same lookup a
// verification uses: the walk over the PEM blocks, the walk over each certificate's DER to its
// subject, and the subject's index key, then a look-up by every subject that OpenSSL itself reads
// from the same bytes and by one name that no block has. What the lookup hands back must be a
// certificate of exactly the name asked for.

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/openssl_ptr.hpp"
#include "platform/trust_bundle.hpp"

namespace {

void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "trust_bundle_fuzz: %s\n", what);
    std::abort();
  }
}

// One scratch file for the whole run: the lookup reads a path.
const std::string& scratchPath() {
  static const std::string path = [] {
    char name[] = "/tmp/varlow-trust-bundle-fuzz-XXXXXX";
    const int fd = ::mkstemp(name);
    check(fd >= 0, "cannot make the scratch file");
    ::close(fd);
    return std::string(name);
  }();
  return path;
}

// Asks the store for `name` the way the verifier does; checks what comes back.
void lookUp(X509_STORE* store, const X509_NAME* name) {
  varlow::CPtr<X509_STORE_CTX, X509_STORE_CTX_free> ctx(X509_STORE_CTX_new());
  check(ctx && X509_STORE_CTX_init(ctx.get(), store, nullptr, nullptr) == 1, "no store context");
  varlow::CPtr<X509_OBJECT, X509_OBJECT_free> found(X509_OBJECT_new());
  check(static_cast<bool>(found), "no object");
  if (X509_STORE_CTX_get_by_subject(ctx.get(), X509_LU_X509, name, found.get()) == 1) {
    const X509* certificate = X509_OBJECT_get0_X509(found.get());
    check(certificate != nullptr, "a look-up found something that is not a certificate");
    check(X509_NAME_cmp(X509_get_subject_name(certificate), name) == 0,
          "a look-up found a certificate of another name");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& path = scratchPath();
  std::FILE* file = std::fopen(path.c_str(), "wb");
  check(file != nullptr, "cannot write the scratch file");
  check(std::fwrite(data, 1, size, file) == size, "cannot write the scratch file");
  std::fclose(file);

  varlow::CPtr<X509_STORE, X509_STORE_free> store(X509_STORE_new());
  check(static_cast<bool>(store), "no store");
  check(varlow::platform::addBundleLookup(store.get(), path).has_value(), "no lookup");

  // The subjects OpenSSL reads from the same bytes, each asked for.
  varlow::CPtr<BIO, BIO_free> in(BIO_new_mem_buf(data, static_cast<int>(size)));
  check(static_cast<bool>(in), "no BIO");
  for (int i = 0; i < 16; ++i) {
    varlow::X509Ptr certificate(PEM_read_bio_X509_AUX(in.get(), nullptr, nullptr, nullptr));
    if (!certificate) break;
    lookUp(store.get(), X509_get_subject_name(certificate.get()));
  }
  varlow::CPtr<X509_NAME, X509_NAME_free> absent(X509_NAME_new());
  check(absent && X509_NAME_add_entry_by_txt(absent.get(), "CN", MBSTRING_ASC,
                                             reinterpret_cast<const unsigned char*>("absent"), -1,
                                             -1, 0) == 1,
        "no name");
  lookUp(store.get(), absent.get());
  check(!varlow::platform::takeBundleFault(store.get()), "the lookup threw");
  ERR_clear_error();
  return 0;
}
