// varlow-test-trust-root: puts the certificates of a PEM file into the current user's ROOT store,
// or takes them out again, through CryptoAPI, as an administrator's tool would. For the Windows
// benchmarks and for trying the Windows program under Wine (which has no certutil); never
// shipped.
//
//   varlow-test-trust-root add CERTIFICATES.pem
//   varlow-test-trust-root remove CERTIFICATES.pem

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <memory>
#include <string>

#include "base/openssl_ptr.hpp"
#include "support/windows_root_store.hpp"

int main(int argc, char** argv) {
  const std::string action = argc == 3 ? argv[1] : "";
  if (action != "add" && action != "remove") {
    std::fprintf(stderr, "usage: varlow-test-trust-root add|remove CERTIFICATES.pem\n");
    return 2;
  }
  std::FILE* in = std::fopen(argv[2], "rb");
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", argv[2]);
    return 1;
  }
  int count = 0;
  try {
    // One open store for all of them: the registry store is read whole on every opening.
    varlow::test::UserStore store(L"Root");
    while (X509* read = PEM_read_X509(in, nullptr, nullptr, nullptr)) {
      const varlow::X509Ptr certificate(read);
      const auto der = varlow::test::UserStore::derOf(certificate.get());
      if (action == "add") {
        store.add(der);
      } else {
        store.remove(der);
      }
      ++count;
    }
  } catch (const std::exception& e) {
    std::fclose(in);
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  std::fclose(in);
  if (count == 0) {
    std::fprintf(stderr, "%s holds no PEM certificate\n", argv[2]);
    return 1;
  }
  return 0;
}
