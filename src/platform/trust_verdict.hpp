#pragma once

#include <openssl/types.h>
#include <openssl/x509_vfy.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace varlow::platform {

// The decisions the Windows trust store makes from what the system says about a server: which
// chain status bits refuse, which OpenSSL verdict stands for a system error, and the security
// level over the chain the system built. Plain functions of the system's answers, so they run
// and are tested on every platform; trust_store_win32.cpp only asks the system.

// Bits of a chain's trust error status (CERT_TRUST_STATUS.dwErrorStatus) as CryptoAPI defines
// them; the Windows build checks each against the system's own header.
namespace chain_status {
inline constexpr std::uint32_t kNotTimeValid = 0x00000001;
inline constexpr std::uint32_t kNotTimeNested = 0x00000002;
inline constexpr std::uint32_t kRevoked = 0x00000004;
inline constexpr std::uint32_t kNotSignatureValid = 0x00000008;
inline constexpr std::uint32_t kNotValidForUsage = 0x00000010;
inline constexpr std::uint32_t kUntrustedRoot = 0x00000020;
inline constexpr std::uint32_t kRevocationStatusUnknown = 0x00000040;
inline constexpr std::uint32_t kPartialChain = 0x00010000;
inline constexpr std::uint32_t kOfflineRevocation = 0x01000000;
inline constexpr std::uint32_t kExplicitDistrust = 0x04000000;
}  // namespace chain_status

// The system's certificate errors (HRESULT values) that the verdict tells apart.
namespace system_error {
inline constexpr std::uint32_t kExpired = 0x800B0101;        // CERT_E_EXPIRED
inline constexpr std::uint32_t kUntrustedRoot = 0x800B0109;  // CERT_E_UNTRUSTEDROOT
inline constexpr std::uint32_t kChaining = 0x800B010A;       // CERT_E_CHAINING
inline constexpr std::uint32_t kNameMismatch = 0x800B010F;   // CERT_E_CN_NO_MATCH
inline constexpr std::uint32_t kWrongUsage = 0x800B0110;     // CERT_E_WRONG_USAGE
inline constexpr std::uint32_t kBadSignature = 0x80096004;   // TRUST_E_CERT_SIGNATURE
}  // namespace system_error

// The OpenSSL verdict closest to the system's `error`, which chooses the alert the server gets;
// X509_V_ERR_CERT_REJECTED for an error without a closer one.
[[nodiscard]] int opensslVerdictFor(std::uint32_t error);

// The system error that says why a chain with trust error status `status` is refused, or nothing
// when no bit refuses. Revocation is not consulted, so its bits (status unknown, offline) count
// for nothing, nor does the obsolete time-nesting bit. An untrusted root is named before an
// expired certificate; every other refusing bit is a broken chain.
[[nodiscard]] std::optional<std::uint32_t> chainStatusError(std::uint32_t status);

// OpenSSL's security level `level` over a chain the system built, leaf first, as DER: every key
// strong enough (X509_V_ERR_EE_KEY_TOO_SMALL for the leaf's, X509_V_ERR_CA_KEY_TOO_SMALL for an
// authority's), every signature strong enough but a self-signed root's own
// (X509_V_ERR_CA_MD_TOO_WEAK: SHA-1 fails from level 1). X509_V_OK when it passes or the level
// is 0 or below; X509_V_ERR_UNSPECIFIED for a certificate OpenSSL cannot read.
[[nodiscard]] int securityLevelVerdict(std::span<const std::span<const std::uint8_t>> chain,
                                       int level);

// The host a connection was opened for, as its verifier was told: a DNS name, or an IP address
// literal (then `address` is true). Empty when the verifier was told neither.
struct ExpectedHost {
  std::string name;
  bool address = false;
};
[[nodiscard]] ExpectedHost expectedHost(X509_VERIFY_PARAM* param);

// What the system answered about a server's certificate.
struct SystemChainAnswer {
  std::uint32_t policyError = 0;  // the SSL policy's error; 0 when it passed
  std::uint32_t chainStatus = 0;  // the built chain's trust error status
  // The first simple chain the system built, leaf first; empty when it built none.
  std::vector<std::span<const std::uint8_t>> chain;
};

// The verdict on the server: accepted (code X509_V_OK), or refused with OpenSSL's verdict and,
// when a system error explains it, that error (whose system message is the reason shown);
// otherwise the reason is OpenSSL's text for the code.
struct TrustVerdict {
  int code = X509_V_OK;
  std::optional<std::uint32_t> systemError;
  bool operator==(const TrustVerdict&) const = default;
};

// The decisions in order, the first refusal deciding: the policy's error, the chain's status,
// an address literal matched against the leaf's IP entries (the system's policy matches names
// only), a chain the system did not build, then the security level.
[[nodiscard]] TrustVerdict judgeSystemChain(const SystemChainAnswer& answer, X509* leaf,
                                            const ExpectedHost& host, int security_level);

}  // namespace varlow::platform
