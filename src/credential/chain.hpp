#pragma once

#include <openssl/x509.h>

#include <string>
#include <vector>

#include "credential/certificate_selection.hpp"

namespace varlow {

// The certificates the TLS client presents: the leaf first, then the issuers found on the token
// towards the root, the root itself left out; never empty. The pointers are borrowed from the
// certificate pool (the leaf from wherever the caller holds it, normally the same pool), so the
// pool must outlive the chain. They go straight to OpenSSL: SSL_use_certificate for the first,
// SSL_add1_chain_cert for the rest, both of which take their own reference.
using CertificateChain = std::vector<X509*>;

// A name as an RFC 4514-style text built from the decoded values: C, ST, L, street, postalCode,
// O, OU, CN and serialNumber first, in that order with each type's values together, then every
// other attribute in certificate order under its dotted OID. Names that differ only in the order
// of those attributes or in the string type of a value render the same; letter case counts.
std::string renderName(const X509_NAME* name);

// Walks from `leaf` to the issuers in `pool`: at each step the first certificate, in pool order,
// whose subject is the current certificate's issuer, whose subject has not been used yet, and
// that passes the issuer check (a CA by its basic constraints, keyCertSign when it has a key
// usage, a key OpenSSL knows, and a signature on the current certificate that verifies, MD5 and
// SHA-1 refused). A self-issued issuer ends the walk and is not sent. Never fails: without an
// issuer the chain is the leaf alone. `leaf` must not be null.
CertificateChain assembleChain(X509* leaf, const CertificatePool& pool);

}  // namespace varlow
