// Full mutual-TLS handshakes per second against a local server, the client key in software and
// on SoftHSM2 (behind the test module, whose call log gives the token calls per handshake).
// Each iteration is what one request of the bridge costs before HTTP: TCP connect, a full
// TLS 1.2 handshake with the client certificate, one CertificateVerify signature, close.
//
//   build/handshake_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/openssl_ptr.hpp"
#include "credential/pin_vault.hpp"
#include "credential/token_signer.hpp"
#include "pkcs11-shim/softhsm_fixture.hpp"
#include "support/loopback_listener.hpp"
#include "support/software_signer.hpp"
#include "support/test_pki.hpp"
#include "tokenclient/client.hpp"
#include "transport/client_credential.hpp"
#include "transport/tls_config.hpp"
#include "transport/tls_connection.hpp"
#include "transport/token_key_provider.hpp"

namespace varlow {
namespace {

using namespace std::chrono_literals;
// The server certificate's subjectAltName repeats this address, so the two have to change
// together.
constexpr const char* kAddress = "127.0.0.54";

// An OpenSSL server on kAddress:443 that completes one handshake per connection, requiring the
// client certificate, and closes; it runs until the object ends.
class HandshakeServer {
 public:
  HandshakeServer(X509* certificate, EVP_PKEY* key) : context_(SSL_CTX_new(TLS_server_method())) {
    SSL_CTX_use_certificate(context_.get(), certificate);
    SSL_CTX_use_PrivateKey(context_.get(), key);
    // The callback returns 1 whatever the chain check found, so a client certificate passes
    // although no CA is loaded here. A client that sends none still fails the handshake.
    SSL_CTX_set_verify(context_.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                       [](int, X509_STORE_CTX*) { return 1; });
    // A session resumed from the cache would skip the CertificateVerify signature that is being
    // measured.
    SSL_CTX_set_session_cache_mode(context_.get(), SSL_SESS_CACHE_OFF);
    listener_ = test::listenOn(kAddress, 443, 16);
    // The socket already listens when the thread starts, so a client may connect as soon as the
    // constructor returns and wait in the backlog.
    thread_ = std::thread([this] {
      while (!stopping_) {
        const test::TestSocket fd = test::acceptOn(listener_);
        if (fd == test::kNoSocket) break;
        SslPtr ssl(SSL_new(context_.get()));
        // SSL_set_fd leaves the descriptor with the caller, so freeing ssl does not close it and
        // closeSocket below has to.
        SSL_set_fd(ssl.get(), test::sslFd(fd));
        // SSL_shutdown must not follow a failed handshake. One call sends close_notify without
        // waiting for the peer's.
        if (SSL_accept(ssl.get()) == 1) SSL_shutdown(ssl.get());
        test::closeSocket(fd);
      }
    });
  }
  ~HandshakeServer() {
    // The order matters: the flag is set first, shutdown then wakes a blocked accept, and the
    // socket is closed only after the join, so the thread never accepts on a descriptor number
    // that has been reused.
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    test::closeSocket(listener_);
  }

 private:
  SslCtxPtr context_;
  test::TestSocket listener_ = test::kNoSocket;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// The PKI of both ends and the client context, for one client key held by `signer`.
struct Ends {
  X509Ptr serverCa, server, client;
  Ends() {
    const testpki::Name ca_name = {{"CN", "Bench CA"}};
    serverCa = testpki::parse(testpki::makeCertificate(
        {.subject = ca_name, .key = testpki::rsaKey(70, 2048), .ca = true}));
    server = testpki::parse(testpki::makeCertificate({.subject = {{"CN", "server"}},
                                                      .issuer = ca_name,
                                                      .key = testpki::rsaKey(71, 2048),
                                                      .signingKey = testpki::rsaKey(70, 2048),
                                                      .ca = false,
                                                      .subjectAltName = "IP:127.0.0.54"}));
    // Key 72 is also the one both benchmarks put behind their signer. With another key here, the
    // client's signature would not match its certificate.
    client = testpki::parse(testpki::makeCertificate({.subject = {{"CN", "client"}},
                                                      .issuer = ca_name,
                                                      .key = testpki::rsaKey(72, 2048),
                                                      .signingKey = testpki::rsaKey(70, 2048),
                                                      .ca = false,
                                                      .serial = 2}));
  }
};

// Handshakes with the client key behind `signer` until the benchmark has enough.
void handshakes(benchmark::State& state, const Ends& ends, Signer& signer) {
  auto key = makeSignerKey(signer);
  auto context = makeClientContext(true);
  if (!key || !context) {
    state.SkipWithError("cannot make the client key or context");
    return;
  }
  const ClientCredential credential{{ends.client.get()}, key->get()};
  // The store takes its own reference, so ends still owns its certificate.
  X509_STORE_add_cert(SSL_CTX_get_cert_store(context->get()), ends.serverCa.get());
  setClientCredential(context->get(), &credential);
  // Started before the timed loop; on each way out, the early return included, its destructor
  // stops and joins the thread.
  HandshakeServer server(ends.server.get(), testpki::rsaKey(71, 2048));
  for (auto _ : state) {
    // The connection lives for one iteration, so closing it is timed too, and each attempt gets a
    // new ten-second deadline.
    auto connection = TlsConnection::open(context->get(), kAddress, "443", Deadline::after(10s));
    if (!connection) {
      state.SkipWithError(connection.error().text.c_str());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_HandshakeSoftwareKey(benchmark::State& state) {
  const Ends ends;
  testing::SoftwareSigner signer(testpki::rsaKey(72, 2048));
  handshakes(state, ends, signer);
}
// Real time, because the server's half runs on another thread and the CPU time of this one would
// leave it out.
BENCHMARK(BM_HandshakeSoftwareKey)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HandshakeSoftHsm(benchmark::State& state) {
  const Ends ends;
  test::SoftHsmToken token;
  const test::Bytes id = {0x01};
  token.importPrivateKey(testpki::rsaKey(72, 2048), id, "client");
  test::ShimFiles shim = token.writeShimConfig("");
  // The supplier below captures the vault by reference; declared before client, the vault is
  // destroyed after it.
  PinVault vault(SecretBuffer::copyOf(token.pin()));
  OpenSettings settings;
  settings.modulePath = test::shimPath();
  settings.pinSupplier = [&vault](const Deadline&, const PinRequest&) { return vault.supplyPIN(); };
  auto client = TokenClient::open(Deadline::after(30s), settings);
  if (!client) {
    state.SkipWithError(client.error().text.c_str());
    return;
  }
  {
    // The inner block destroys the signer before the client it came from is closed.
    EvpPkeyPtr public_key = testpki::publicHalf(testpki::rsaKey(72, 2048));
    auto signer = findVerifiedSigner(Deadline::after(30s), **client, public_key.get(), id);
    if (!signer) {
      state.SkipWithError(signer.error().text.c_str());
      return;
    }
    // Counted after the signer is found, so opening the token and searching it are left out. With
    // 3 signatures before and 103 after 100 iterations, the counter is (103 - 3) / 100 = 1.
    const std::size_t signs_before = shim.count("C_Sign");
    const std::size_t calls_before = shim.lines().size();
    handshakes(state, ends, *signer);
    // A double keeps fractions: 250 calls in 100 iterations give 2.5, not 2.
    const double n = static_cast<double>(state.iterations());
    state.counters["C_Sign_per_handshake"] =
        static_cast<double>(shim.count("C_Sign") - signs_before) / n;
    state.counters["token_calls_per_handshake"] =
        static_cast<double>(shim.lines().size() - calls_before) / n;
  }
  (void)(*client)->close();
}
BENCHMARK(BM_HandshakeSoftHsm)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace varlow

BENCHMARK_MAIN();
