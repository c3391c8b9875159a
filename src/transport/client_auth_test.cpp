/*
 * Checks the choice of a client signature scheme without any TLS connection, on plain structs
 * filled in by hand. Two tests run tables of requests through chooseClientScheme, where nullopt
 * means that no certificate is to be sent. The third pins the order and the spelling of the two
 * scheme lists the client announces.
 */
#include "transport/client_auth.hpp"

#include <gtest/gtest.h>

#include <string>

namespace varlow {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Requests carry raw 16-bit values because a server may list numbers the enum does not have, such
// as 0xfefe below.
constexpr std::uint16_t wire(SignatureScheme s) { return static_cast<std::uint16_t>(s); }

TEST(ChooseClientScheme, ServerOrderModulusTypesAndAuthorities) {
  using S = SignatureScheme;
  // Names are compared as whole byte strings and are not parsed, so three short values that differ
  // in their last byte are enough.
  const Bytes issuing_ca = {0x30, 0x01, 0xaa};
  const Bytes root = {0x30, 0x01, 0xbb};
  const Bytes other = {0x30, 0x01, 0xcc};
  // Holds the issuer of each certificate, leaf first: issuing_ca issued the leaf and root issued
  // the intermediate. The root matches although its own certificate is not part of what is sent.
  const std::vector<Bytes> chain_issuers = {issuing_ca, root};
  const std::vector<std::uint8_t> rsa_sign = {kCertificateTypeRsaSign};
  const std::vector<std::uint8_t> ecdsa_sign_only = {64};

  struct Case {
    const char* name;
    std::vector<std::uint16_t> schemes;
    std::vector<std::uint8_t> types;
    std::vector<Bytes> authorities;
    std::size_t modulusBytes;
    std::optional<SignatureScheme> chosen;  // nullopt = empty certificate list
  };
  // The sizes near the limits follow from what each scheme needs. PSS with SHA-512 takes 2 * 64 +
  // 2 = 130 bytes, so a key of 128 passes over it and goes on to PKCS#1 v1.5, which takes 64 + 30
  // = 94; a key of 93 has neither.
  const Case cases[] = {
      {"pss first",
       {wire(S::kRsaPssRsaeSha256), wire(S::kRsaPkcs1Sha256)},
       rsa_sign,
       {},
       256,
       S::kRsaPssRsaeSha256},
      {"pkcs1 first: the server's order decides",
       {wire(S::kRsaPkcs1Sha256), wire(S::kRsaPssRsaeSha256)},
       rsa_sign,
       {},
       256,
       S::kRsaPkcs1Sha256},
      {"non-RSA and SHA-1 schemes skipped",
       {wire(S::kEcdsaSecp256r1Sha256), wire(S::kRsaPkcs1Sha1), wire(S::kRsaPkcs1Sha384)},
       rsa_sign,
       {},
       256,
       S::kRsaPkcs1Sha384},
      {"only SHA-1", {wire(S::kRsaPkcs1Sha1)}, rsa_sign, {}, 256, std::nullopt},
      {"no schemes listed", {}, rsa_sign, {}, 256, std::nullopt},
      {"unknown values skipped",
       {0x0808, 0xfefe, wire(S::kRsaPssRsaeSha512)},
       rsa_sign,
       {},
       256,
       S::kRsaPssRsaeSha512},
      {"RSA signing not among the types",
       {wire(S::kRsaPssRsaeSha256)},
       ecdsa_sign_only,
       {},
       256,
       std::nullopt},
      {"no types at all", {wire(S::kRsaPssRsaeSha256)}, {}, {}, 256, std::nullopt},
      // A 1024-bit key (128 bytes) holds PSS with SHA-512 only from 130 bytes on.
      {"PSS SHA-512 needs 130 bytes",
       {wire(S::kRsaPssRsaeSha512), wire(S::kRsaPkcs1Sha512)},
       rsa_sign,
       {},
       128,
       S::kRsaPkcs1Sha512},
      {"PSS SHA-512 at exactly 130 bytes",
       {wire(S::kRsaPssRsaeSha512)},
       rsa_sign,
       {},
       130,
       S::kRsaPssRsaeSha512},
      {"PKCS#1 SHA-512 needs 94 bytes", {wire(S::kRsaPkcs1Sha512)}, rsa_sign, {}, 93, std::nullopt},
      {"the leaf's issuer named",
       {wire(S::kRsaPssRsaeSha256)},
       rsa_sign,
       {other, issuing_ca},
       256,
       S::kRsaPssRsaeSha256},
      {"the root named through the last issuer",
       {wire(S::kRsaPssRsaeSha256)},
       rsa_sign,
       {root},
       256,
       S::kRsaPssRsaeSha256},
      {"no issuer of the chain named",
       {wire(S::kRsaPssRsaeSha256)},
       rsa_sign,
       {other},
       256,
       std::nullopt},
      {"a name that is a prefix is no match",
       {wire(S::kRsaPssRsaeSha256)},
       rsa_sign,
       {Bytes{0x30, 0x01}},
       256,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CertificateRequestView request{c.schemes, c.types, c.authorities};
    // The pss member keeps its default of true, so in this table the modulus alone limits which
    // RSA schemes are candidates.
    ClientCredentialView credential{c.modulusBytes, chain_issuers};
    EXPECT_EQ(chooseClientScheme(request, credential), c.chosen);
  }
}

// A key whose token cannot sign PSS (many cards list CKM_RSA_PKCS only) has the PKCS#1 v1.5
// schemes alone; the server's order still decides among them.
TEST(ChooseClientScheme, AKeyWithoutPssOffersPkcs1Only) {
  using S = SignatureScheme;
  struct Case {
    const char* name;
    std::vector<std::uint16_t> schemes;
    std::optional<SignatureScheme> chosen;  // nullopt = empty certificate list
  };
  // Each list starts with a PSS scheme, so the same row tests both kinds of key. In the second row
  // the answer is SHA-512, though the client's candidate table has PKCS#1 SHA-256 earlier:
  // position in the server's list is what counts.
  const Case cases[] = {
      {"an OpenSSL server's order: PSS first",
       {wire(S::kRsaPssRsaeSha256), wire(S::kRsaPssRsaeSha384), wire(S::kRsaPssRsaeSha512),
        wire(S::kRsaPkcs1Sha256), wire(S::kRsaPkcs1Sha384), wire(S::kRsaPkcs1Sha512)},
       S::kRsaPkcs1Sha256},
      {"the first PKCS#1 of the server's list",
       {wire(S::kRsaPssRsaeSha512), wire(S::kRsaPkcs1Sha512), wire(S::kRsaPkcs1Sha256)},
       S::kRsaPkcs1Sha512},
      {"PSS only",
       {wire(S::kRsaPssRsaeSha256), wire(S::kRsaPssRsaeSha384), wire(S::kRsaPssRsaeSha512)},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CertificateRequestView request{c.schemes, {kCertificateTypeRsaSign}, {}};
    // The request names no authorities, so the issuers are not looked at and may stay empty.
    EXPECT_EQ(chooseClientScheme(request, {.modulusBytes = 256, .issuers = {}, .pss = false}),
              c.chosen);
    // The same request for a key that can sign PSS takes the server's first scheme.
    EXPECT_EQ(chooseClientScheme(request, {.modulusBytes = 256, .issuers = {}, .pss = true}),
              static_cast<SignatureScheme>(c.schemes.front()));
  }
}

// Joining the names into one string makes a changed order fail as well as a missing entry. A
// scheme that schemeName does not know would show up as a bare colon.
TEST(SignatureSchemes, ClientHelloListsAndNames) {
  std::string listed;
  for (SignatureScheme s : serverSignatureSchemes()) listed += std::string(schemeName(s)) + ":";
  EXPECT_EQ(listed,
            "rsa_pss_rsae_sha256:ecdsa_secp256r1_sha256:ed25519:rsa_pss_rsae_sha384:"
            "rsa_pss_rsae_sha512:rsa_pkcs1_sha256:rsa_pkcs1_sha384:rsa_pkcs1_sha512:"
            "ecdsa_secp384r1_sha384:ecdsa_secp521r1_sha512:");
  std::string cert_listed;
  for (SignatureScheme s : serverCertificateSignatureSchemes()) {
    cert_listed += std::string(schemeName(s)) + ":";
  }
  // The certificate list has to be the signature list with the two SHA-1 schemes at its end, so a
  // scheme added to one array belongs in the other at the same place.
  EXPECT_EQ(cert_listed, listed + "rsa_pkcs1_sha1:ecdsa_sha1:");
}

}  // namespace
}  // namespace varlow
