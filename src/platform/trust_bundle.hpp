#pragma once

#include <openssl/types.h>

#include <exception>
#include <string>

#include "base/error.hpp"

namespace varlow::platform {

// Adds to `store` a lookup over the PEM bundle file at `path` (a file of concatenated
// certificates, as the system's default file is) that decodes a certificate only when a chain
// being verified asks for its subject. On the first such request the file is read and its
// certificates indexed by subject name, without decoding any key; each request then decodes
// only the certificates whose subject OpenSSL holds equal to the one asked for, and adds them
// to the store. A missing or unreadable file adds nothing; so does a block that does not parse,
// without costing the others. Fails only when OpenSSL cannot make the lookup: "cannot add the
// certificate bundle lookup: <OpenSSL's reason>".
Result<void> addBundleLookup(X509_STORE* store, const std::string& path);

// What the bundle lookup of `store` threw while a verification asked it (it then found nothing),
// and forgets it; nullptr when nothing was thrown. For the verification, once OpenSSL's own
// verification has returned, to hand to the connection.
std::exception_ptr takeBundleFault(X509_STORE* store);

}  // namespace varlow::platform
