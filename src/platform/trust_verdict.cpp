/*
 * Reduces what the system reported about a server's certificate to one OpenSSL verdict.
 * judgeSystemChain takes that report and the host expectedHost read from the verification
 * parameters, and returns at the first check that refuses; the other functions map error codes,
 * weigh status bits and measure key and signature strength for it. Nothing is kept between calls.
 */
#include "platform/trust_verdict.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>

#include "base/openssl_ptr.hpp"

namespace varlow::platform {

int opensslVerdictFor(std::uint32_t error) {
  switch (error) {
    case system_error::kExpired: return X509_V_ERR_CERT_HAS_EXPIRED;
    case system_error::kNameMismatch: return X509_V_ERR_HOSTNAME_MISMATCH;
    // Either way no trusted issuer was reached, so both share a verdict; the system error returned
    // beside it still tells them apart.
    case system_error::kUntrustedRoot:
    case system_error::kChaining: return X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY;
    case system_error::kWrongUsage: return X509_V_ERR_INVALID_PURPOSE;
    case system_error::kBadSignature: return X509_V_ERR_CERT_SIGNATURE_FAILURE;
    default: return X509_V_ERR_CERT_REJECTED;
  }
}

std::optional<std::uint32_t> chainStatusError(std::uint32_t status) {
  // A policy that lets through a chain ending short of any root (Wine's does) must not make an
  // unknown issuer trusted, so the status is judged on its own.
  constexpr std::uint32_t kNotConsulted = chain_status::kRevocationStatusUnknown |
                                          chain_status::kOfflineRevocation |
                                          chain_status::kNotTimeNested;
  // A bit not named here survives the mask and refuses: 0x100 ends as kChaining, while 0x41
  // (expired, revocation unknown) leaves 0x01 and gives kExpired.
  const std::uint32_t errors = status & ~kNotConsulted;
  if (errors == 0) return std::nullopt;
  if (errors & chain_status::kUntrustedRoot) return system_error::kUntrustedRoot;
  if (errors & chain_status::kNotTimeValid) return system_error::kExpired;
  return system_error::kChaining;
}

int securityLevelVerdict(std::span<const std::span<const std::uint8_t>> chain, int level) {
  static constexpr int kMinimumBits[] = {80, 112, 128, 192, 256};
  if (level <= 0) return X509_V_OK;
  // Level 2 reads 112 bits; level 9 is held to 5 and reads 256.
  const int minimum = kMinimumBits[std::min(level, 5) - 1];
  for (std::size_t i = 0; i < chain.size(); ++i) {
    // d2i_X509 advances the pointer it is given, so it gets a local copy.
    const unsigned char* der = chain[i].data();
    X509Ptr certificate(d2i_X509(nullptr, &der, static_cast<long>(chain[i].size())));
    if (!certificate) return X509_V_ERR_UNSPECIFIED;
    EVP_PKEY* key = X509_get0_pubkey(certificate.get());
    if (!key || EVP_PKEY_get_security_bits(key) < minimum) {
      return i == 0 ? X509_V_ERR_EE_KEY_TOO_SMALL : X509_V_ERR_CA_KEY_TOO_SMALL;
    }
    // A root's signature on itself proves nothing, so its digest does not count.
    const bool root = i + 1 == chain.size() &&
                      X509_check_issued(certificate.get(), certificate.get()) == X509_V_OK;
    int bits = -1;
    if (!root &&
        (X509_get_signature_info(certificate.get(), nullptr, nullptr, &bits, nullptr) != 1 ||
         bits < minimum)) {
      return X509_V_ERR_CA_MD_TOO_WEAK;
    }
  }
  return X509_V_OK;
}

ExpectedHost expectedHost(X509_VERIFY_PARAM* param) {
  ExpectedHost host;
  // A DNS name wins over an address, and of several names the first is read.
  if (const char* name = X509_VERIFY_PARAM_get0_host(param, 0)) {
    host.name = name;
  } else if (const OpenSslBuffer<char> ip(X509_VERIFY_PARAM_get1_ip_asc(param)); ip) {
    host.name = ip.get();
    host.address = true;
  }
  return host;
}

TrustVerdict judgeSystemChain(const SystemChainAnswer& answer, X509* leaf, const ExpectedHost& host,
                              int security_level) {
  if (answer.policyError != 0) {
    return {opensslVerdictFor(answer.policyError), answer.policyError};
  }
  if (const auto error = chainStatusError(answer.chainStatus)) {
    return {opensslVerdictFor(*error), *error};
  }
  // X509_check_ip_asc returns 0 for no match and a negative value for an error; both refuse.
  if (host.address && X509_check_ip_asc(leaf, host.name.c_str(), 0) != 1) {
    return {X509_V_ERR_IP_ADDRESS_MISMATCH, std::nullopt};
  }
  // With no elements securityLevelVerdict would have nothing to fail and return X509_V_OK, so an
  // empty chain is refused first.
  if (answer.chain.empty()) return {X509_V_ERR_UNSPECIFIED, std::nullopt};
  return {securityLevelVerdict(answer.chain, security_level), std::nullopt};
}

}  // namespace varlow::platform
