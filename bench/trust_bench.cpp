// What server trust costs one run, with a trust store shaped like a user's: the system's own
// roots plus the test authority, as a bundle file (SSL_CERT_FILE) and as a hashed directory
// (SSL_CERT_DIR), both set as on Debian. The token key provider is loaded first, as in the
// bridge, unless VARLOW_BENCH_NO_PROVIDER is set. Each iteration makes a new client context and
// gives it the system's trust, OpenSSL's default way or the bridge's; "/1" also verifies one
// server chain against it, which is where the bridge's lookups happen.
//
//   build/trust_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "base/openssl_ptr.hpp"
#include "platform/trust_store.hpp"
#include "support/software_signer.hpp"
#include "support/test_os.hpp"
#include "support/test_pki.hpp"
#include "transport/token_key_provider.hpp"

namespace varlow {
namespace {

using StoreCtxPtr = CPtr<X509_STORE_CTX, X509_STORE_CTX_free>;

struct Fixture {
  std::filesystem::path dir;
  X509Ptr leaf;
  int roots = 0;
};

// The system's bundle and the test authority, written as a bundle and as a hashed directory.
const Fixture& fixture() {
  static const Fixture made = [] {
    Fixture f;
    f.dir = test::makeTempDir("varlow-trust-bench");
    const testpki::Name ca_name = {{"O", "Varlow bench"}, {"CN", "Bench Server CA"}};
    EVP_PKEY* ca_key = testpki::rsaKey(0, 2048);
    X509Ptr ca = testpki::parse(testpki::makeCertificate(
        {.subject = ca_name, .key = ca_key, .ca = true, .keyUsage = KU_KEY_CERT_SIGN}));
    f.leaf = testpki::parse(testpki::makeCertificate({.subject = {{"CN", "server.test"}},
                                                      .issuer = ca_name,
                                                      .key = testpki::rsaKey(1, 2048),
                                                      .signingKey = ca_key,
                                                      .subjectAltName = "DNS:server.test"}));
    const auto bundle = f.dir / "bundle.pem";
    const auto hashed = f.dir / "hashed";
    std::filesystem::create_directories(hashed);
    {
      std::ifstream in(X509_get_default_cert_file(), std::ios::binary);
      std::ofstream out(bundle, std::ios::binary);
      out << std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    testpki::writePem(f.dir / "ca.pem", {ca.get()});
    {
      std::ifstream in(f.dir / "ca.pem", std::ios::binary);
      std::ofstream out(bundle, std::ios::binary | std::ios::app);
      out << in.rdbuf();
    }
    // The hashed directory, as `openssl rehash` makes it.
    FILE* all = std::fopen(bundle.string().c_str(), "r");
    std::map<unsigned long, int> seen;
    while (X509* certificate = PEM_read_X509(all, nullptr, nullptr, nullptr)) {
      const unsigned long hash = X509_subject_name_hash(certificate);
      char name[32];
      std::snprintf(name, sizeof name, "%08lx.%d", hash, seen[hash]++);
      testpki::writePem(hashed / name, {certificate});
      X509_free(certificate);
      ++f.roots;
    }
    std::fclose(all);
    test::setEnv("SSL_CERT_FILE", bundle.string());
    test::setEnv("SSL_CERT_DIR", hashed.string());
    return f;
  }();
  return made;
}

// The token key provider, loaded once as the bridge loads it before its trust store.
void loadProvider() {
  if (std::getenv("VARLOW_BENCH_NO_PROVIDER")) return;
  static testing::SoftwareSigner signer(testpki::rsaKey(2, 2048));
  static const auto key = makeSignerKey(signer);
  if (!key) std::abort();
}

bool verifies(SSL_CTX* ctx, X509* leaf) {
  StoreCtxPtr verify(X509_STORE_CTX_new());
  X509_STORE_CTX_init(verify.get(), SSL_CTX_get_cert_store(ctx), leaf, nullptr);
  return X509_verify_cert(verify.get()) == 1;
}

template <class Load>
void trustRun(benchmark::State& state, Load load) {
  const Fixture& f = fixture();
  loadProvider();
  const bool verify = state.range(0) != 0;
  for (auto _ : state) {
    SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    if (!load(ctx.get())) {
      state.SkipWithError("loading the trust store failed");
      return;
    }
    if (verify && !verifies(ctx.get(), f.leaf.get())) {
      state.SkipWithError("the server chain did not verify");
      return;
    }
  }
  state.counters["roots"] = f.roots;
}

void BM_ContextOnly(benchmark::State& state) {
  trustRun(state, [](SSL_CTX*) { return true; });
}
BENCHMARK(BM_ContextOnly)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_DefaultVerifyPaths(benchmark::State& state) {
  trustRun(state, [](SSL_CTX* ctx) { return SSL_CTX_set_default_verify_paths(ctx) == 1; });
}
BENCHMARK(BM_DefaultVerifyPaths)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_LoadSystemTrust(benchmark::State& state) {
  trustRun(state, [](SSL_CTX* ctx) { return platform::loadSystemTrust(ctx).has_value(); });
}
BENCHMARK(BM_LoadSystemTrust)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace varlow

BENCHMARK_MAIN();
