/*
 * Turns what OpenSSL's callbacks and a finished or failed handshake report into readable trace
 * events. The trace functions test trace::enabled() before building any text, so an untraced
 * connection pays only for that check. Small helpers turn wire numbers into names and fall back to
 * the number itself, so an unfamiliar value still shows up in the trace. whyWithheld stands apart:
 * it makes no such check and returns its text, which traceCertificateRequest uses when no
 * certificate goes out. Nothing here keeps state between calls.
 */
#include "transport/tls_trace.hpp"

#include <cstdint>
#include <cstdio>
#include <string>

#include "base/trace.hpp"
#include "transport/certificate_text.hpp"

namespace varlow {
namespace {

// An empty result means the type is not in the table; traceHandshakeMessage then prints the number
// instead.
std::string_view messageName(unsigned type) {
  switch (type) {
    case 0: return "HelloRequest";
    case 1: return "ClientHello";
    case 2: return "ServerHello";
    case 4: return "NewSessionTicket";
    case 11: return "Certificate";
    case 12: return "ServerKeyExchange";
    case 13: return "CertificateRequest";
    case 14: return "ServerHelloDone";
    case 15: return "CertificateVerify";
    case 16: return "ClientKeyExchange";
    case 20: return "Finished";
    case 22: return "CertificateStatus";
    default: return {};
  }
}

// An empty name from both schemeName and the switch leaves the code in hex, padded to four digits,
// so 0x0a0b gives "0x0a0b".
std::string schemeText(std::uint16_t wire) {
  std::string_view name = schemeName(static_cast<SignatureScheme>(wire));
  // Schemes a server may list that the client never offers or signs with.
  switch (wire) {
    case 0x0202: name = "dsa_sha1"; break;
    case 0x0301: name = "rsa_sha224"; break;
    case 0x0302: name = "dsa_sha224"; break;
    case 0x0303: name = "ecdsa_sha224"; break;
    case 0x0402: name = "dsa_sha256"; break;
    case 0x0502: name = "dsa_sha384"; break;
    case 0x0602: name = "dsa_sha512"; break;
    case 0x0808: name = "ed448"; break;
    case 0x0809: name = "rsa_pss_pss_sha256"; break;
    case 0x080a: name = "rsa_pss_pss_sha384"; break;
    case 0x080b: name = "rsa_pss_pss_sha512"; break;
    default: break;
  }
  if (!name.empty()) return std::string(name);
  // "0x", four digits and the terminator take 7 bytes, and a 16-bit value never needs more digits.
  char text[8];
  std::snprintf(text, sizeof text, "0x%04x", wire);
  return text;
}

std::string certificateTypeText(std::uint8_t type) {
  switch (type) {
    case 1: return "rsa_sign";
    case 2: return "dss_sign";
    case 64: return "ecdsa_sign";
    default: return std::to_string(type);
  }
}

}  // namespace

void traceHandshakeMessage(int write, int, int content_type, const void* data, std::size_t length) {
  // The length test must come before the read below, which takes the message type from the first
  // byte.
  if (!trace::enabled() || content_type != SSL3_RT_HANDSHAKE || length == 0) return;
  const unsigned type = *static_cast<const unsigned char*>(data);
  const std::string_view name = messageName(type);
  // A type without a name still gets an event: first byte 24 with length 5 reads "message 24 (5
  // bytes)".
  trace::event(trace::name::kHandshake, write ? trace::Outcome::kSent : trace::Outcome::kReceived,
               (name.empty() ? "message " + std::to_string(type) : std::string(name)) + " (" +
                   std::to_string(length) + " bytes)");
}

namespace {

std::string issuerList(const ClientCredentialView& credential) {
  std::string issuers;
  for (const auto& issuer : credential.issuers) {
    issuers += (issuers.empty() ? "\"" : ", \"") + derNameText(issuer) + "\"";
  }
  return issuers;
}

}  // namespace

std::string whyWithheld(const CertificateRequestView& request,
                        const ClientCredentialView& credential) {
  // If whyUnfit finds no reason, the answer falls back to the scheme text, so the caller gets a
  // sentence in any case.
  switch (whyUnfit(request, credential).value_or(Unfit::kNoScheme)) {
    case Unfit::kNoRsaSigning:
      return "the server accepts no RSA signing certificate (rsa_sign is not among its types)";
    case Unfit::kIssuerNotNamed:
      return "the server's CA names include no issuer of our chain (" + issuerList(credential) +
             ")";
    case Unfit::kNoScheme: break;
  }
  // The key size is rebuilt from whole bytes: modulusBytes of 256 prints as "2048-bit".
  return std::string("none of the server's signature schemes is one our key can sign (an RSA ") +
         (credential.pss ? "PKCS#1 v1.5 or PSS" : "PKCS#1 v1.5 (the token has no PSS)") +
         " scheme with SHA-256, SHA-384 or SHA-512 for a " +
         std::to_string(credential.modulusBytes * 8) + "-bit key)";
}

void traceAlert(int where, int alert) {
  // The info callback also reports state changes, and `where` is a bit mask, so the alert bit is
  // tested rather than compared.
  if (!trace::enabled() || !(where & SSL_CB_ALERT)) return;
  trace::event(
      trace::name::kAlert,
      (where & SSL_CB_READ) ? trace::Outcome::kReceived : trace::Outcome::kSent,
      std::string(SSL_alert_type_string_long(alert)) + " " + SSL_alert_desc_string_long(alert));
}

void traceServerChain(const SSL* ssl, const std::string& refusal) {
  if (!trace::enabled()) return;
  // The chain is borrowed from the SSL object and must not be freed here. It is null when the
  // server sent no certificate; the verdict is then still written, after no certificate events.
  const STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl);
  const int count = chain ? sk_X509_num(chain) : 0;
  for (int i = 0; i < count; ++i) {
    trace::event(trace::name::kServerCertificate,
                 std::to_string(i) + " " + certificateSummary(sk_X509_value(chain, i)));
  }
  trace::event(trace::name::kVerify,
               refusal.empty() ? trace::Outcome::kOk : trace::Outcome::kFailed, refusal);
}

void traceCertificateRequest(const CertificateRequestView& request,
                             const ClientCredentialView& credential, std::size_t chain_length,
                             std::optional<SignatureScheme> scheme) {
  if (!trace::enabled()) return;
  std::string types;
  for (std::uint8_t type : request.certificateTypes) {
    types += (types.empty() ? "" : ",") + certificateTypeText(type);
  }
  std::string schemes;
  for (std::uint16_t wire : request.signatureSchemes) {
    schemes += (schemes.empty() ? "" : ",") + schemeText(wire);
  }
  std::string names;
  for (const auto& der : request.authorities) {
    names += (names.empty() ? "\"" : ", \"") + derNameText(der) + "\"";
  }
  trace::event(trace::name::kCertificateRequest,
               "types " + (types.empty() ? "none" : types) + "; schemes " +
                   (schemes.empty() ? "none" : schemes) + "; CA names " +
                   (names.empty() ? "none (any issuer)" : names));
  // The scheme alone decides between sent and withheld; chain_length matters only when there is
  // one. Pass the same request and credential the decision was made from, since whyWithheld works
  // the reason out again from them.
  if (scheme) {
    trace::event(trace::name::kClientCertificate, trace::Outcome::kSent,
                 std::to_string(chain_length) + " certificate(s), CertificateVerify with " +
                     std::string(schemeName(*scheme)));
  } else {
    trace::event(trace::name::kClientCertificate, trace::Outcome::kWithheld,
                 whyWithheld(request, credential));
  }
}

void traceNegotiated(const SSL* ssl) {
  if (!trace::enabled()) return;
  trace::event(trace::name::kTls, std::string(SSL_get_version(ssl)) + " " +
                                      SSL_CIPHER_get_name(SSL_get_current_cipher(ssl)));
}

}  // namespace varlow
