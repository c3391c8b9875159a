#include "credential/chain.hpp"

#include <openssl/asn1.h>
#include <openssl/crypto.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <array>
#include <cstddef>
#include <set>
#include <string_view>
#include <utility>

#include "base/ascii.hpp"
#include "base/openssl_error.hpp"
#include "base/openssl_ptr.hpp"

namespace varlow {
namespace {

struct RecognisedAttribute {
  int nid;
  std::string_view type;
};
// The attributes every certificate parser knows by name, in the order they are rendered.
constexpr std::array<RecognisedAttribute, 9> kRecognised{{
    {NID_countryName, "C"},
    {NID_stateOrProvinceName, "ST"},
    {NID_localityName, "L"},
    {NID_streetAddress, "street"},
    {NID_postalCode, "postalCode"},
    {NID_organizationName, "O"},
    {NID_organizationalUnitName, "OU"},
    {NID_commonName, "CN"},
    {NID_serialNumber, "serialNumber"},
}};

// RFC 4514 escaping, so that a value can never be mistaken for a separator or another pair.
void appendEscaped(std::string& out, std::string_view value) {
  for (std::size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    switch (c) {
      case ',':
      case '+':
      case '"':
      case '\\':
      case '<':
      case '>':
      case ';':
        out += '\\';
        out += c;
        break;
      case ' ':
        if (i == 0 || i + 1 == value.size()) out += '\\';
        out += c;
        break;
      case '#':
        if (i == 0) out += '\\';
        out += c;
        break;
      case '\0': out += "\\00"; break;
      default: out += c;
    }
  }
}

// The value as UTF-8 whatever string type carries it, so a PrintableString and a UTF8String
// with the same text render alike. A value that is no string (or not a valid one) is shown as
// '#', its tag and its bytes in hex; the leading '#' of a real text is escaped, so they differ.
std::string renderValue(const ASN1_STRING* value) {
  std::string out;
  unsigned char* utf8 = nullptr;
  int length = ASN1_STRING_to_UTF8(&utf8, value);
  const OpenSslBuffer<> owner(utf8);
  if (length >= 0) {
    appendEscaped(out, std::string_view(reinterpret_cast<const char*>(utf8),
                                        static_cast<std::size_t>(length)));
    return out;
  }
  out += '#';
  unsigned char tag = static_cast<unsigned char>(ASN1_STRING_type(value));
  appendHex(out, {&tag, 1});
  appendHex(out,
            {ASN1_STRING_get0_data(value), static_cast<std::size_t>(ASN1_STRING_length(value))});
  return out;
}

std::string dottedOid(const ASN1_OBJECT* object) {
  char buffer[128];
  int length = OBJ_obj2txt(buffer, sizeof buffer, object, /*no_name=*/1);
  if (length < 0) return "?";
  if (static_cast<std::size_t>(length) < sizeof buffer) return std::string(buffer, length);
  std::string text(static_cast<std::size_t>(length) + 1, '\0');
  OBJ_obj2txt(text.data(), length + 1, object, /*no_name=*/1);
  text.resize(static_cast<std::size_t>(length));
  return text;
}

void appendPair(std::string& out, std::string_view type, const std::string& value) {
  if (!out.empty()) out += ',';
  out.append(type).append("=").append(value);
}

bool isCertificateAuthorityIssuer(const X509* candidate) {
  int found = -1;
  BasicConstraintsPtr constraints(static_cast<BASIC_CONSTRAINTS*>(
      X509_get_ext_d2i(candidate, NID_basic_constraints, &found, nullptr)));
  if (constraints) return constraints->ca != 0;
  // Absent constraints are tolerated on version 1 and 2 certificates only, which have no
  // extensions; an undecodable or repeated extension is not trusted.
  return found == -1 && X509_get_version(candidate) != X509_VERSION_3;
}

bool mayIssueCertificates(const X509* candidate) {
  constexpr int kKeyCertSign = 5;
  int found = -1;
  Asn1BitStringPtr usage(
      static_cast<ASN1_BIT_STRING*>(X509_get_ext_d2i(candidate, NID_key_usage, &found, nullptr)));
  if (!usage) return found == -1;
  return ASN1_BIT_STRING_get_bit(usage.get(), kKeyCertSign) == 1;
}

// Whether `candidate` may stand as the issuer of `current` in the chain we send.
bool passesIssuerCheck(const X509* candidate, X509* current) {
  if (!isCertificateAuthorityIssuer(candidate) || !mayIssueCertificates(candidate)) return false;
  // Null when OpenSSL does not know the key's algorithm (or cannot decode the key).
  EVP_PKEY* key = X509_get0_pubkey(candidate);
  if (!key) return false;
  // Collision-prone digests are refused before any verification, whatever the key.
  int digest = NID_undef;
  if (X509_get_signature_info(current, &digest, nullptr, nullptr, nullptr) != 1) return false;
  if (digest == NID_md5 || digest == NID_sha1) return false;
  return X509_verify(current, key) == 1;
}

struct PoolEntry {
  X509* certificate;
  std::string subject;
  std::string issuer;
};

}  // namespace

std::string renderName(const X509_NAME* name) {
  std::array<std::vector<std::string>, kRecognised.size()> recognised;
  std::vector<std::pair<std::string, std::string>> others;
  int count = X509_NAME_entry_count(name);
  for (int i = 0; i < count; ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    const ASN1_OBJECT* object = X509_NAME_ENTRY_get_object(entry);
    std::string value = renderValue(X509_NAME_ENTRY_get_data(entry));
    int nid = OBJ_obj2nid(object);
    bool placed = false;
    for (std::size_t k = 0; k < kRecognised.size() && !placed; ++k) {
      if (kRecognised[k].nid == nid) {
        recognised[k].push_back(std::move(value));
        placed = true;
      }
    }
    if (!placed) others.emplace_back(dottedOid(object), std::move(value));
  }
  std::string out;
  for (std::size_t k = 0; k < kRecognised.size(); ++k) {
    for (const std::string& value : recognised[k]) appendPair(out, kRecognised[k].type, value);
  }
  for (const auto& [type, value] : others) appendPair(out, type, value);
  return out;
}

CertificateChain assembleChain(X509* leaf, const CertificatePool& pool) {
  // Failed verifications leave errors behind; none of them concerns the TLS layer that reads the
  // queue next, so everything raised while the chain is built is dropped again.
  OpenSslErrorMark mark;

  std::vector<PoolEntry> entries;
  entries.reserve(pool.certificates.size());
  for (const X509Ptr& certificate : pool.certificates) {
    if (!certificate) continue;
    entries.push_back({certificate.get(), renderName(X509_get_subject_name(certificate.get())),
                       renderName(X509_get_issuer_name(certificate.get()))});
  }

  CertificateChain chain{leaf};
  X509* current = leaf;
  std::string current_subject = renderName(X509_get_subject_name(leaf));
  std::string current_issuer = renderName(X509_get_issuer_name(leaf));
  // The leaf's subject is seen from the start, so the leaf never stands as its own issuer.
  std::set<std::string> seen{current_subject};

  for (std::size_t step = 0; step < pool.certificates.size(); ++step) {
    if (current_issuer == current_subject) break;
    const PoolEntry* issuer = nullptr;
    for (const PoolEntry& candidate : entries) {
      if (candidate.subject == current_issuer && !seen.contains(candidate.subject) &&
          passesIssuerCheck(candidate.certificate, current)) {
        issuer = &candidate;
        break;
      }
    }
    if (!issuer) break;
    // A self-issued issuer is the root: the server has it or does not trust us anyway.
    if (issuer->subject != issuer->issuer) chain.push_back(issuer->certificate);
    seen.insert(issuer->subject);
    current = issuer->certificate;
    current_subject = issuer->subject;
    current_issuer = issuer->issuer;
  }
  return chain;
}

}  // namespace varlow
