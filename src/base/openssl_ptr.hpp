#pragma once

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/c_ptr.hpp"

namespace varlow {

// The owning pointers over OpenSSL's types, declared once (the libssl ones too: a header alias
// costs nothing to a layer that never calls them). Wrap what you own (new, get1, d2i);
// never a get0 pointer; release() after handing one to a set0/add0 call.
using X509Ptr = CPtr<X509, X509_free>;
using X509NamePtr = CPtr<X509_NAME, X509_NAME_free>;
using X509ExtensionPtr = CPtr<X509_EXTENSION, X509_EXTENSION_free>;
using X509SigPtr = CPtr<X509_SIG, X509_SIG_free>;
using EvpPkeyPtr = CPtr<EVP_PKEY, EVP_PKEY_free>;
using EvpPkeyCtxPtr = CPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using EvpMdPtr = CPtr<EVP_MD, EVP_MD_free>;
using BasicConstraintsPtr = CPtr<BASIC_CONSTRAINTS, BASIC_CONSTRAINTS_free>;
using Asn1BitStringPtr = CPtr<ASN1_BIT_STRING, ASN1_BIT_STRING_free>;
using Asn1OctetStringPtr = CPtr<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>;
using SslCtxPtr = CPtr<SSL_CTX, SSL_CTX_free>;
using SslPtr = CPtr<SSL, SSL_free>;
using BignumPtr = CPtr<BIGNUM, BN_free>;

// OPENSSL_free is a macro; this is the function an owner can name.
inline void freeOpenSslBuffer(void* buffer) { OPENSSL_free(buffer); }

// A buffer OpenSSL allocated for the caller: the DER of i2d_*, the text of BN_bn2hex or
// ASN1_STRING_to_UTF8.
template <class T = unsigned char>
using OpenSslBuffer = CPtr<T, freeOpenSslBuffer>;

// A second owner of an object OpenSSL counts references to; empty for nullptr.
inline X509Ptr upRef(X509* certificate) {
  if (certificate) X509_up_ref(certificate);
  return X509Ptr(certificate);
}
inline EvpPkeyPtr upRef(EVP_PKEY* key) {
  if (key) EVP_PKEY_up_ref(key);
  return EvpPkeyPtr(key);
}

}  // namespace varlow
