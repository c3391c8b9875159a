#include "credential/certificate_selection.hpp"

#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include <utility>

#include "base/ascii.hpp"
#include "base/openssl_ptr.hpp"

namespace varlow {
namespace {

// A certificate authority is one whose basic constraints say cA true. An extension that cannot
// be decoded (or appears twice) leaves the question open; such a certificate is not offered,
// since the bridge never guesses which certificate the user meant.
bool isCertificateAuthority(const X509* certificate) {
  int found = -1;
  BasicConstraintsPtr constraints(static_cast<BASIC_CONSTRAINTS*>(
      X509_get_ext_d2i(certificate, NID_basic_constraints, &found, nullptr)));
  if (!constraints) return found != -1;
  return constraints->ca != 0;
}

bool eligible(const X509* certificate, const WallClock& now) {
  return certificateEligibility(certificate, now) == Eligibility::kEligible;
}

// The SHA-1 of the whole DER encoding, against the caller's thumbprint, letter case aside. A
// certificate whose digest cannot be made matches no thumbprint.
bool thumbprintMatches(const X509* certificate, std::string_view normalizedThumbprint) {
  if (normalizedThumbprint.empty()) return true;
  return equalsIgnoringCase(normalizedThumbprint, certificateThumbprint(certificate));
}

}  // namespace

std::time_t systemTime() { return std::time(nullptr); }

// Both bounds are inclusive: a certificate is still valid at the very second of its notAfter.
// The clock is read for each bound, so a run that straddles the limit sees the later time.
Eligibility certificateEligibility(const X509* certificate, const WallClock& now) {
  if (isCertificateAuthority(certificate)) return Eligibility::kCertificateAuthority;
  int not_before = ASN1_TIME_cmp_time_t(X509_get0_notBefore(certificate), now());
  if (not_before == -2) return Eligibility::kValidityUnreadable;
  if (not_before > 0) return Eligibility::kNotYetValid;
  int not_after = ASN1_TIME_cmp_time_t(X509_get0_notAfter(certificate), now());
  if (not_after == -2) return Eligibility::kValidityUnreadable;
  if (not_after < 0) return Eligibility::kExpired;
  return Eligibility::kEligible;
}

std::string certificateThumbprint(const X509* certificate) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (X509_digest(certificate, EVP_sha1(), digest, &length) != 1) return {};
  return hexBytes({digest, length}, HexCase::kUpper);
}

std::string normalize(std::string_view thumbprint) {
  std::string normalized;
  normalized.reserve(thumbprint.size());
  for (char c : thumbprint) {
    if (c == ' ' || c == ':') continue;
    normalized += isHexDigit(c) ? asciiUpper(c) : c;
  }
  return normalized;
}

Result<std::vector<TokenCertificate>> acceptEnumeration(CertificateEnumeration enumeration) {
  if (enumeration.error && enumeration.certificates.empty()) return fail(*enumeration.error);
  return std::move(enumeration.certificates);
}

bool certificateMatches(const X509* certificate, std::string_view normalizedThumbprint,
                        const WallClock& now) {
  return eligible(certificate, now) && thumbprintMatches(certificate, normalizedThumbprint);
}

Result<Selection> selectCertificate(std::vector<TokenCertificate> certificates,
                                    std::string_view normalizedThumbprint, const WallClock& now) {
  Selection selection;
  selection.pool.certificates.reserve(certificates.size());
  for (TokenCertificate& entry : certificates) {
    if (!entry.certificate) continue;
    X509* certificate = entry.certificate.get();
    selection.pool.certificates.push_back(std::move(entry.certificate));
    if (!certificateMatches(certificate, normalizedThumbprint, now)) continue;
    if (selection.leaf) return fail(std::string(kCertificateAmbiguous));
    selection.leaf = certificate;
    selection.object = std::move(entry.object);
  }
  if (!selection.leaf) return fail(std::string(kCertificateNotFound));
  return selection;
}

}  // namespace varlow
