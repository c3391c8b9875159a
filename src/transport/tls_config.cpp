#include "transport/tls_config.hpp"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <string>
#include <vector>

#include "base/c_callback.hpp"
#include "base/openssl_error.hpp"
#include "base/openssl_ptr.hpp"
#include "platform/idna.hpp"
#include "transport/client_auth.hpp"

namespace varlow {
namespace {

constexpr std::string_view kAesFirst =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA:ECDHE-"
    "RSA-AES256-SHA";
constexpr std::string_view kChachaFirst =
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA:ECDHE-"
    "RSA-AES256-SHA";

constexpr const char* kGroups = "X25519:P-256:P-384:P-521";

// signature_algorithms_cert (RFC 8446 section 4.2.3), which OpenSSL 3.0 leaves
// out of a TLS 1.2 ClientHello.
constexpr unsigned int kSignatureAlgorithmsCert = 50;

// Security level 1: a client key of 1024 bits is what the key proof accepts,
// and level 2 (Debian's default) would refuse to present it; everything else is
// decided by the lists above and by the verification of the server's chain.
constexpr int kSecurityLevel = 1;

std::unexpected<Error> tlsFailure(std::string_view what) {
  return fail("tls: " + openSslFailure(what));
}

std::string schemeList(std::span<const SignatureScheme> schemes) {
  std::string list;
  for (SignatureScheme s : schemes) {
    if (!list.empty()) list += ':';
    list += schemeName(s);
  }
  return list;
}

// The extension's body, written once: a two-byte length, then each scheme in
// two bytes.
const std::vector<unsigned char>& certificateSchemesBody() {
  static const std::vector<unsigned char> body = [] {
    std::vector<unsigned char> out;
    const auto schemes = serverCertificateSignatureSchemes();
    const std::size_t length = 2 * schemes.size();
    out.push_back(static_cast<unsigned char>(length >> 8));
    out.push_back(static_cast<unsigned char>(length & 0xff));
    for (SignatureScheme s : schemes) {
      const auto value = static_cast<std::uint16_t>(s);
      out.push_back(static_cast<unsigned char>(value >> 8));
      out.push_back(static_cast<unsigned char>(value & 0xff));
    }
    return out;
  }();
  return body;
}

// -1, OpenSSL's failure for an extension, when the body cannot be made.
int addCertificateSchemes(SSL* ssl, unsigned int, const unsigned char** out, size_t* outlen, int*,
                          void*) noexcept {
  return callbackBarrier(callbackSlotOf(ssl), -1, [&] {
    const auto& body = certificateSchemesBody();
    *out = body.data();
    *outlen = body.size();
    return 1;
  });
}

// A server has no business answering this extension; what it sends back is
// ignored.
int ignoreCertificateSchemesReply(SSL*, unsigned int, const unsigned char*, size_t, int*,
                                  void*) noexcept {
  return 1;
}

// The cipher suites the client offers, as OpenSSL names them, in order.
std::string_view cipherSuites(bool aes_in_hardware) {
  return aes_in_hardware ? kAesFirst : kChachaFirst;
}

}  // namespace

Result<SslCtxPtr> makeClientContext(bool aes_in_hardware) {
  ERR_clear_error();
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return tlsFailure("make the client context");
  SSL_CTX* c = ctx.get();
  SSL_CTX_set_security_level(c, kSecurityLevel);
  if (SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(c, TLS1_2_VERSION) != 1) {
    return tlsFailure("limit the protocol to TLS 1.2");
  }
  const std::string suites(cipherSuites(aes_in_hardware));
  if (SSL_CTX_set_cipher_list(c, suites.c_str()) != 1) return tlsFailure("set the cipher suites");
  if (SSL_CTX_set1_groups_list(c, kGroups) != 1) return tlsFailure("set the groups");
  const std::string schemes = schemeList(serverSignatureSchemes());
  if (SSL_CTX_set1_sigalgs_list(c, schemes.c_str()) != 1) {
    return tlsFailure("set the signature algorithms");
  }
  if (SSL_CTX_add_client_custom_ext(c, kSignatureAlgorithmsCert, addCertificateSchemes, nullptr,
                                    nullptr, ignoreCertificateSchemesReply, nullptr) != 1) {
    return tlsFailure("add signature_algorithms_cert");
  }
  // Every connection makes a full handshake: nothing is kept to resume.
  SSL_CTX_set_options(c, SSL_OP_NO_TICKET | SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
  // The chain goes out exactly as assembled from the token, never completed
  // from the trust store.
  SSL_CTX_set_mode(c, SSL_MODE_NO_AUTO_CHAIN);
  SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
  return ctx;
}

Result<SslPtr> newConnection(SSL_CTX* context, std::string_view host) {
  ERR_clear_error();
  SslPtr ssl(SSL_new(context));
  if (!ssl) return tlsFailure("make the connection");
  std::string name(host);
  if (name.ends_with('.')) name.pop_back();
  // An address is checked against the certificate's IP entries and is never a
  // server name.
  const Asn1OctetStringPtr address(a2i_IPADDRESS(name.c_str()));
  ERR_clear_error();
  if (!address) {
    auto ascii = platform::hostToAscii(name);
    if (!ascii) return fail(wrap("tls: server name", std::move(ascii.error())));
    name = std::move(*ascii);
    if (name.ends_with('.')) name.pop_back();
    if (SSL_set_tlsext_host_name(ssl.get(), name.c_str()) != 1) {
      return tlsFailure("set the server name");
    }
  }
  if (SSL_set1_host(ssl.get(), name.c_str()) != 1) return tlsFailure("set the host to verify");
  return ssl;
}

}  // namespace varlow
