#pragma once

// Keys and certificates made in-process for every test binary: nothing secret or expiring is
// kept in the tree. Header-only so that it is compiled into test binaries alone.

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/openssl_ptr.hpp"

namespace varlow::testpki {

[[noreturn]] inline void fixtureFailure(const std::string& what) {
  throw std::runtime_error("test PKI: " + what);
}

// Key generation is the slow part, so each key is made once per process and kept, shared by
// every test, until the process ends. Different indices give different keys. RSA keys are 1024
// bits unless a test needs another size (2048 where the modulus shows, 512 to be refused).
inline EVP_PKEY* rsaKey(std::size_t index, unsigned int bits = 1024) {
  static std::mutex mutex;
  static std::map<std::pair<unsigned int, std::size_t>, EvpPkeyPtr> keys;
  std::lock_guard lock(mutex);
  EvpPkeyPtr& key = keys[{bits, index}];
  if (!key) {
    key.reset(EVP_RSA_gen(bits));
    if (!key) fixtureFailure("RSA-" + std::to_string(bits) + " key generation failed");
  }
  return key.get();
}

// An EC key on P-256, made once per process.
inline EVP_PKEY* ecKey() {
  static const EvpPkeyPtr key = [] {
    EvpPkeyPtr made(EVP_EC_gen("P-256"));
    if (!made) fixtureFailure("EC key generation failed");
    return made;
  }();
  return key.get();
}

// The public half of `key` alone, as a certificate would carry it.
inline EvpPkeyPtr publicHalf(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  int length = i2d_PUBKEY(key, &der);
  const OpenSslBuffer<> owner(der);
  if (length <= 0) fixtureFailure("cannot encode public key");
  const unsigned char* in = der;
  EvpPkeyPtr half(d2i_PUBKEY(nullptr, &in, length));
  if (!half) fixtureFailure("cannot decode public key");
  return half;
}

// One attribute of a name. `type` is the ASN.1 string type written into the certificate.
struct Attribute {
  std::string field;  // "C", "O", "CN", "emailAddress", ...
  std::string value;
  int type = V_ASN1_UTF8STRING;
};
using Name = std::vector<Attribute>;

inline X509NamePtr makeName(const Name& attributes) {
  X509NamePtr name(X509_NAME_new());
  for (const Attribute& a : attributes) {
    if (X509_NAME_add_entry_by_txt(name.get(), a.field.c_str(), a.type,
                                   reinterpret_cast<const unsigned char*>(a.value.data()),
                                   static_cast<int>(a.value.size()), -1, 0) != 1) {
      fixtureFailure("bad name attribute " + a.field);
    }
  }
  return name;
}

struct CertificateSpec {
  Name subject;
  std::optional<Name> issuer{};    // unset: the subject (self-issued)
  EVP_PKEY* key = nullptr;         // the subject's key
  EVP_PKEY* signingKey = nullptr;  // the issuer's key; null: `key` (self-signed)
  std::time_t notBefore = std::time(nullptr) - 86400;
  std::time_t notAfter = std::time(nullptr) + 86400;
  int version = 3;                // 1 or 3; version 1 carries no extensions
  std::optional<bool> ca{};       // basic constraints, absent when unset
  std::optional<int> keyUsage{};  // KU_* bits, absent when unset
  std::string digest = "SHA256";  // "SHA1", "MD5", ...
  long serial = 1;
  bool unknownKeyAlgorithm = false;      // replace the key's algorithm by an OID nobody knows
  bool garbledBasicConstraints = false;  // a basic-constraints extension that does not decode
  // subjectAltName entries, "DNS:server.test" or "IP:127.0.0.2"; none: no extension.
  std::string subjectAltName{};
};

// The DER encoding as a token would hold it.
inline std::vector<std::uint8_t> derOf(const X509* certificate) {
  int length = i2d_X509(certificate, nullptr);
  if (length <= 0) fixtureFailure("cannot encode certificate");
  std::vector<std::uint8_t> der(static_cast<std::size_t>(length));
  unsigned char* out = der.data();
  i2d_X509(certificate, &out);
  return der;
}

// A fresh parse of `der`, as the token client would make it.
inline X509Ptr parse(std::span<const std::uint8_t> der) {
  const unsigned char* in = der.data();
  X509Ptr certificate(d2i_X509(nullptr, &in, static_cast<long>(der.size())));
  if (!certificate) fixtureFailure("cannot parse certificate");
  return certificate;
}

inline void addExtension(X509* certificate, int nid, void* value) {
  if (X509_add1_ext_i2d(certificate, nid, value, /*crit=*/1, X509V3_ADD_DEFAULT) != 1) {
    fixtureFailure("cannot add extension " + std::to_string(nid));
  }
}

// The certificate's DER encoding.
inline std::vector<std::uint8_t> makeCertificate(const CertificateSpec& spec) {
  X509Ptr certificate(X509_new());
  X509* x = certificate.get();
  X509_set_version(x, spec.version == 1 ? X509_VERSION_1 : X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(x), spec.serial);
  X509_set_subject_name(x, makeName(spec.subject).get());
  X509_set_issuer_name(x, makeName(spec.issuer.value_or(spec.subject)).get());
  if (!ASN1_TIME_set(X509_getm_notBefore(x), spec.notBefore) ||
      !ASN1_TIME_set(X509_getm_notAfter(x), spec.notAfter)) {
    fixtureFailure("cannot set validity");
  }
  if (X509_set_pubkey(x, spec.key) != 1) fixtureFailure("cannot set key");
  if (spec.unknownKeyAlgorithm) {
    static const std::uint8_t kBits[] = {0x01, 0x02, 0x03, 0x04};
    auto* bits = static_cast<unsigned char*>(OPENSSL_memdup(kBits, sizeof kBits));
    if (X509_PUBKEY_set0_param(X509_get_X509_PUBKEY(x), OBJ_txt2obj("1.3.6.1.4.1.99999.7", 1),
                               V_ASN1_UNDEF, nullptr, bits, sizeof kBits) != 1) {
      fixtureFailure("cannot replace key algorithm");
    }
  }
  if (spec.version != 1) {
    if (spec.ca) {
      BasicConstraintsPtr constraints(BASIC_CONSTRAINTS_new());
      constraints->ca = *spec.ca ? 0xff : 0;
      addExtension(x, NID_basic_constraints, constraints.get());
    }
    if (spec.garbledBasicConstraints) {
      static const unsigned char kTruncated[] = {0x30, 0x03, 0x01, 0x01};
      Asn1OctetStringPtr value(ASN1_OCTET_STRING_new());
      ASN1_OCTET_STRING_set(value.get(), kTruncated, sizeof kTruncated);
      X509ExtensionPtr extension(
          X509_EXTENSION_create_by_NID(nullptr, NID_basic_constraints, 1, value.get()));
      if (!extension || X509_add_ext(x, extension.get(), -1) != 1) {
        fixtureFailure("cannot add garbled basic constraints");
      }
    }
    if (!spec.subjectAltName.empty()) {
      X509V3_CTX context;
      X509V3_set_ctx_nodb(&context);
      X509V3_set_ctx(&context, nullptr, x, nullptr, nullptr, 0);
      X509ExtensionPtr names(X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name,
                                                 spec.subjectAltName.c_str()));
      if (!names || X509_add_ext(x, names.get(), -1) != 1) {
        fixtureFailure("cannot add subjectAltName " + spec.subjectAltName);
      }
    }
    if (spec.keyUsage) {
      Asn1BitStringPtr usage(ASN1_BIT_STRING_new());
      // KU_* values are the DER bit-string bytes; bit n of the extension is mask 0x80 >> n.
      for (int bit = 0; bit < 9; ++bit) {
        int mask = bit < 8 ? (0x80 >> bit) : KU_DECIPHER_ONLY;
        if (*spec.keyUsage & mask) ASN1_BIT_STRING_set_bit(usage.get(), bit, 1);
      }
      addExtension(x, NID_key_usage, usage.get());
    }
  }
  const EVP_MD* md = EVP_get_digestbyname(spec.digest.c_str());
  if (!md) fixtureFailure("unknown digest " + spec.digest);
  if (X509_sign(x, spec.signingKey ? spec.signingKey : spec.key, md) <= 0) {
    fixtureFailure("cannot sign with " + spec.digest);
  }
  return derOf(x);
}

// Lower-case hexadecimal SHA-1 of the whole DER encoding, as certificate stores show it.
inline std::string sha1Hex(const std::vector<std::uint8_t>& der) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(der.data(), der.size(), digest, &length, EVP_sha1(), nullptr) != 1) {
    fixtureFailure("SHA-1 failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0x0f];
  }
  return hex;
}

// PEM files for servers run as other programs: certificates in the order given (a chain leaf
// first), or an unencrypted private key.
inline void writePem(const std::filesystem::path& path, std::initializer_list<X509*> certificates) {
  FILE* f = std::fopen(path.string().c_str(), "w");
  if (!f) fixtureFailure("cannot write " + path.string());
  for (X509* c : certificates) PEM_write_X509(f, c);
  std::fclose(f);
}

inline void writePem(const std::filesystem::path& path, EVP_PKEY* key) {
  FILE* f = std::fopen(path.string().c_str(), "w");
  if (!f) fixtureFailure("cannot write " + path.string());
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
}

}  // namespace varlow::testpki
