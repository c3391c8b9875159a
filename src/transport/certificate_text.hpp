#pragma once

#include <openssl/x509.h>

#include <cstdint>
#include <span>
#include <string>

namespace varlow {

// A distinguished name on one line, RFC 2253 order and escapes, non-ASCII as UTF-8
// ("CN=Server,O=Example"); "?" when OpenSSL cannot print it.
std::string nameText(const X509_NAME* name);
// The same for a name in DER form, as a CertificateRequest lists them.
std::string derNameText(std::span<const std::uint8_t> der);
// A certificate time in ISO 8601 UTC ("2026-12-15T08:00:00Z"); "?" when unreadable.
std::string isoTime(const ASN1_TIME* time);
// The serial number in upper-case hexadecimal, as certificate viewers show it.
std::string serialText(const X509* certificate);
// Subject, issuer, serial and validity on one line, for the trace.
std::string certificateSummary(const X509* certificate);

}  // namespace varlow
