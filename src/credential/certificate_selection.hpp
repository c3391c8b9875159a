#pragma once

#include <openssl/x509.h>

#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "tokenclient/token_operations.hpp"

namespace varlow {

// The two refusals of selectCertificate, as the run prints them.
inline constexpr std::string_view kCertificateAmbiguous =
    "Mais de um certificado elegivel; selecione o certificado no Varlow";
inline constexpr std::string_view kCertificateNotFound =
    "Certificado vinculado nao localizado no SafeSign";

// Every certificate the token gave that parsed, in enumeration order: eligible or not, matching
// or not, the chosen one included. The pool is the one owner of these certificates; the chosen
// leaf and the chain borrow from it, so it must live until the TLS client is gone. Moving the
// pool keeps borrowed pointers valid (the certificates themselves never move).
struct CertificatePool {
  std::vector<X509Ptr> certificates;
};

// The certificate the bridge presents, with the pool it was chosen from.
struct Selection {
  TokenObject object;    // the chosen object's record; its CKA_ID leads the private-key search
  CertificatePool pool;  // owns every certificate, the leaf included
  X509* leaf = nullptr;  // the chosen certificate, borrowed from `pool`
};

// The wall clock as seconds since the epoch; tests put a fixed instant in its place.
using WallClock = std::function<std::time_t()>;
std::time_t systemTime();

// Why a certificate may or may not be chosen; the first reason that applies, in this order.
enum class Eligibility {
  kEligible,
  kCertificateAuthority,  // basic constraints say cA true, or cannot be read
  kNotYetValid,           // now before notBefore
  kExpired,               // now after notAfter
  kValidityUnreadable,    // a validity bound the clock cannot be compared with
};
// The eligibility test selectCertificate applies, with its reason.
Eligibility certificateEligibility(const X509* certificate, const WallClock& now = systemTime);

// The SHA-1 of the whole DER encoding as 40 upper-case hexadecimal digits: a thumbprint that
// selects exactly this certificate. Empty when OpenSSL cannot encode it.
std::string certificateThumbprint(const X509* certificate);

// The thumbprint as the caller wrote it, made comparable: spaces and colons removed, a-f made
// A-F, every other character kept as it is (so hyphens or tabs make it match nothing).
std::string normalize(std::string_view thumbprint);

// Whether selectCertificate counts `certificate` as a match for `normalizedThumbprint`: eligible
// now, and its thumbprint the one given (any, when the thumbprint is empty).
bool certificateMatches(const X509* certificate, std::string_view normalizedThumbprint,
                        const WallClock& now = systemTime);

// Decides whether an enumeration lets the run go on: it does when there was no error or when at
// least one certificate came back (recorded problems with other objects are then ignored). The
// error is the enumeration's own, uncapped; the run reports it under stage "certificates".
Result<std::vector<TokenCertificate>> acceptEnumeration(CertificateEnumeration enumeration);

// Chooses the one eligible certificate whose SHA-1 thumbprint equals `normalizedThumbprint`
// (compared without regard to letter case; an empty thumbprint matches every eligible
// certificate). Eligible means: not a CA, and `now()` inside notBefore..notAfter, both ends
// included, the clock read afresh for each bound. A second match stops the walk at once with
// kCertificateAmbiguous, also when it is the same certificate twice; no match gives
// kCertificateNotFound. The run reports either under stage "certificate".
Result<Selection> selectCertificate(std::vector<TokenCertificate> certificates,
                                    std::string_view normalizedThumbprint,
                                    const WallClock& now = systemTime);

}  // namespace varlow
