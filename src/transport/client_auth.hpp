#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace varlow {

// A TLS 1.2 SignatureScheme as it travels on the wire (RFC 8446 section 4.2.3 numbering, which
// TLS 1.2 shares for these values).
enum class SignatureScheme : std::uint16_t {
  kRsaPkcs1Sha1 = 0x0201,
  kEcdsaSha1 = 0x0203,
  kRsaPkcs1Sha256 = 0x0401,
  kEcdsaSecp256r1Sha256 = 0x0403,
  kRsaPkcs1Sha384 = 0x0501,
  kEcdsaSecp384r1Sha384 = 0x0503,
  kRsaPkcs1Sha512 = 0x0601,
  kEcdsaSecp521r1Sha512 = 0x0603,
  kRsaPssRsaeSha256 = 0x0804,
  kRsaPssRsaeSha384 = 0x0805,
  kRsaPssRsaeSha512 = 0x0806,
  kEd25519 = 0x0807,
};

// The schemes the client accepts in the server's signatures, in the order the ClientHello's
// signature_algorithms lists them, and the longer list of signature_algorithms_cert.
std::span<const SignatureScheme> serverSignatureSchemes();
std::span<const SignatureScheme> serverCertificateSignatureSchemes();

// The scheme's name as OpenSSL's sigalgs lists spell it ("rsa_pss_rsae_sha256").
std::string_view schemeName(SignatureScheme scheme);

// The ClientCertificateType value of an RSA signing certificate (RFC 5246 section 7.4.4).
inline constexpr std::uint8_t kCertificateTypeRsaSign = 1;

// What the server's CertificateRequest asks for, as the TLS library reports it.
struct CertificateRequestView {
  std::vector<std::uint16_t> signatureSchemes;  // in the server's order
  std::vector<std::uint8_t> certificateTypes;
  std::vector<std::vector<std::uint8_t>> authorities;  // DER names; empty: any
};

// What the client has to offer: the RSA modulus size, the DER issuer name of each certificate of
// the chain it would send, leaf first, and whether the key can sign RSA-PSS.
struct ClientCredentialView {
  std::size_t modulusBytes = 0;
  std::vector<std::vector<std::uint8_t>> issuers;
  bool pss = true;
};

// Whether the credential fits the request, and the scheme of the CertificateVerify when it does.
// It fits when (a) one of the RSA candidate schemes the key is long enough for is in the
// server's list and the server accepts RSA signing certificates, and (b) the server names no
// authorities or names the issuer of some certificate of the chain, compared as DER bytes. The
// PSS schemes are candidates only when the key can sign PSS. The scheme is the first of the
// server's list that is a candidate: the server's order decides. None means: answer with an
// empty certificate list, so nothing is signed.
std::optional<SignatureScheme> chooseClientScheme(const CertificateRequestView& request,
                                                  const ClientCredentialView& credential);

// Which condition of chooseClientScheme the credential fails first, or none when it fits.
enum class Unfit {
  kNoRsaSigning,    // the certificate types leave out rsa_sign
  kIssuerNotNamed,  // authorities are named, and no issuer of the chain is among them
  kNoScheme,        // no scheme of the server's list is a candidate for the key
};
std::optional<Unfit> whyUnfit(const CertificateRequestView& request,
                              const ClientCredentialView& credential);

}  // namespace varlow
