#include "transport/client_auth.hpp"

#include <algorithm>
#include <array>

namespace varlow {
namespace {

using S = SignatureScheme;

constexpr std::array<SignatureScheme, 10> kServerSchemes = {
    S::kRsaPssRsaeSha256,     S::kEcdsaSecp256r1Sha256, S::kEd25519,        S::kRsaPssRsaeSha384,
    S::kRsaPssRsaeSha512,     S::kRsaPkcs1Sha256,       S::kRsaPkcs1Sha384, S::kRsaPkcs1Sha512,
    S::kEcdsaSecp384r1Sha384, S::kEcdsaSecp521r1Sha512,
};

// signature_algorithms_cert adds the SHA-1 schemes, so that older intermediate certificates on
// the server's side still verify; the client never signs with them.
constexpr std::array<SignatureScheme, 12> kServerCertificateSchemes = {
    S::kRsaPssRsaeSha256,     S::kEcdsaSecp256r1Sha256, S::kEd25519,        S::kRsaPssRsaeSha384,
    S::kRsaPssRsaeSha512,     S::kRsaPkcs1Sha256,       S::kRsaPkcs1Sha384, S::kRsaPkcs1Sha512,
    S::kEcdsaSecp384r1Sha384, S::kEcdsaSecp521r1Sha512, S::kRsaPkcs1Sha1,   S::kEcdsaSha1,
};

// The schemes an RSA client key may sign with, and what each needs of the modulus: PSS room for
// the digest, the salt (as long as the digest) and two more bytes; PKCS#1 v1.5 room for the
// digest and 30 bytes of DigestInfo and padding.
struct Candidate {
  SignatureScheme scheme;
  std::size_t digestBytes;
  bool pss;
};
constexpr Candidate kCandidates[] = {
    {S::kRsaPssRsaeSha256, 32, true}, {S::kRsaPssRsaeSha384, 48, true},
    {S::kRsaPssRsaeSha512, 64, true}, {S::kRsaPkcs1Sha256, 32, false},
    {S::kRsaPkcs1Sha384, 48, false},  {S::kRsaPkcs1Sha512, 64, false},
};

// A key that cannot sign PSS has the PKCS#1 v1.5 schemes only: a server that lists PSS first
// but also accepts PKCS#1 v1.5 then gets the latter instead of a failed signature.
bool isCandidate(std::uint16_t wire, const ClientCredentialView& credential) {
  return std::any_of(std::begin(kCandidates), std::end(kCandidates), [&](const Candidate& c) {
    const std::size_t needed = c.pss ? 2 * c.digestBytes + 2 : c.digestBytes + 30;
    return static_cast<std::uint16_t>(c.scheme) == wire && credential.modulusBytes >= needed &&
           (!c.pss || credential.pss);
  });
}

}  // namespace

std::span<const SignatureScheme> serverSignatureSchemes() { return kServerSchemes; }
std::span<const SignatureScheme> serverCertificateSignatureSchemes() {
  return kServerCertificateSchemes;
}

std::string_view schemeName(SignatureScheme scheme) {
  switch (scheme) {
    case S::kRsaPkcs1Sha1: return "rsa_pkcs1_sha1";
    case S::kEcdsaSha1: return "ecdsa_sha1";
    case S::kRsaPkcs1Sha256: return "rsa_pkcs1_sha256";
    case S::kEcdsaSecp256r1Sha256: return "ecdsa_secp256r1_sha256";
    case S::kRsaPkcs1Sha384: return "rsa_pkcs1_sha384";
    case S::kEcdsaSecp384r1Sha384: return "ecdsa_secp384r1_sha384";
    case S::kRsaPkcs1Sha512: return "rsa_pkcs1_sha512";
    case S::kEcdsaSecp521r1Sha512: return "ecdsa_secp521r1_sha512";
    case S::kRsaPssRsaeSha256: return "rsa_pss_rsae_sha256";
    case S::kRsaPssRsaeSha384: return "rsa_pss_rsae_sha384";
    case S::kRsaPssRsaeSha512: return "rsa_pss_rsae_sha512";
    case S::kEd25519: return "ed25519";
  }
  return {};
}

namespace {

// The three conditions of chooseClientScheme, in the order it tests them. Every candidate is an
// RSA scheme, and they count only for a server that takes RSA signing certificates.
bool acceptsRsaSigning(const CertificateRequestView& request) {
  return std::ranges::find(request.certificateTypes, kCertificateTypeRsaSign) !=
         request.certificateTypes.end();
}

bool namesOurIssuer(const CertificateRequestView& request, const ClientCredentialView& credential) {
  if (request.authorities.empty()) return true;
  return std::ranges::any_of(credential.issuers, [&](const auto& issuer) {
    return std::ranges::find(request.authorities, issuer) != request.authorities.end();
  });
}

std::optional<SignatureScheme> firstCandidate(const CertificateRequestView& request,
                                              const ClientCredentialView& credential) {
  for (std::uint16_t wire : request.signatureSchemes) {
    if (isCandidate(wire, credential)) return static_cast<SignatureScheme>(wire);
  }
  return std::nullopt;
}

}  // namespace

std::optional<SignatureScheme> chooseClientScheme(const CertificateRequestView& request,
                                                  const ClientCredentialView& credential) {
  if (!acceptsRsaSigning(request) || !namesOurIssuer(request, credential)) return std::nullopt;
  return firstCandidate(request, credential);
}

std::optional<Unfit> whyUnfit(const CertificateRequestView& request,
                              const ClientCredentialView& credential) {
  if (!acceptsRsaSigning(request)) return Unfit::kNoRsaSigning;
  if (!namesOurIssuer(request, credential)) return Unfit::kIssuerNotNamed;
  if (!firstCandidate(request, credential)) return Unfit::kNoScheme;
  return std::nullopt;
}

}  // namespace varlow
