/*
 * Checks how X.509 names are rendered as text and how a client's chain is built from a token's
 * certificates, all made at run time. Suite setup describes each certificate as a spec, signs it
 * once and keeps its DER under a short name. Each row of the chain table lists such names; they
 * are parsed afresh into a pool, and the pointers that come back are mapped to names again and
 * compared with the expected chain. Most intermediates differ from the good one in a single
 * property, so a row's result can be put down to that property.
 */
#include "credential/chain.hpp"

#include <gtest/gtest.h>
#include <openssl/err.h>

#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "support/test_pki.hpp"

namespace varlow {
namespace {

using testpki::Attribute;
using testpki::CertificateSpec;
using testpki::ecKey;
using testpki::Name;
using testpki::rsaKey;

TEST(RenderName, RecognisedAttributesInFixedOrderOthersAsCertificateHasThem) {
  Name name = {
      {"CN", "Fulano, Jr"}, {"emailAddress", "a@b"}, {"OU", "b"}, {"C", "BR"},       {"O", "Org+X"},
      {"OU", "a"},          {"ST", " #SP "},         {"L", "#x"}, {"2.5.4.12", "Dr"}};
  // Escapes depend on position: in " #SP " the first and last space get a backslash but the # does
  // not, since it is not the first character, while "#x" starts with one and does. emailAddress
  // stands second in the input yet comes after CN, under its dotted OID.
  EXPECT_EQ(renderName(testpki::makeName(name).get()),
            "C=BR,ST=\\ #SP\\ ,L=\\#x,O=Org\\+X,OU=b,OU=a,CN=Fulano\\, Jr,"
            "1.2.840.113549.1.9.1=a@b,2.5.4.12=Dr");
  EXPECT_EQ(renderName(testpki::makeName({}).get()), "");
}

TEST(RenderName, EqualExactlyWhenTheDecodedValuesAreEqual) {
  struct Case {
    std::string_view name;
    Name a, b;
    bool equal;
  };
  const std::vector<Case> cases = {
      {"recognised attributes in another order",
       {{"C", "BR"}, {"O", "Org"}, {"CN", "Inter"}},
       {{"CN", "Inter"}, {"C", "BR"}, {"O", "Org"}},
       true},
      {"PrintableString against UTF8String",
       {{"C", "BR", V_ASN1_PRINTABLESTRING}, {"CN", "Inter", V_ASN1_PRINTABLESTRING}},
       {{"C", "BR", V_ASN1_UTF8STRING}, {"CN", "Inter", V_ASN1_UTF8STRING}},
       true},
      {"letter case counts", {{"CN", "Inter"}}, {{"CN", "inter"}}, false},
      {"values of one type keep their order",
       {{"OU", "a"}, {"OU", "b"}},
       {{"OU", "b"}, {"OU", "a"}},
       false},
      {"other attributes keep their order",
       {{"emailAddress", "a@b"}, {"2.5.4.12", "Dr"}},
       {{"2.5.4.12", "Dr"}, {"emailAddress", "a@b"}},
       false},
      {"a separator inside a value is no separator",
       {{"O", "A,OU=B"}},
       {{"O", "A"}, {"OU", "B"}},
       false},
  };
  // In the last row the first name renders as "O=A\,OU=B" and the second as "O=A,OU=B"; without
  // the escape both texts would be the same and two different names would match.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The made name is freed at the end of this statement; the rendered text is a string of its
    // own and stays valid.
    std::string a = renderName(testpki::makeName(c.a).get());
    std::string b = renderName(testpki::makeName(c.b).get());
    EXPECT_EQ(a == b, c.equal) << a << " | " << b;
  }
}

const Name kRoot = {{"C", "BR"}, {"O", "Varlow Test"}, {"CN", "Root"}};
const Name kInter = {{"C", "BR"}, {"O", "Varlow Test"}, {"CN", "Inter"}};

// `signer` is null for the certificates whose subject and issuer are the same name; otherwise it
// must be the key of the CA named as issuer, or the signature will not verify.
CertificateSpec caSpec(Name subject, Name issuer, EVP_PKEY* key, EVP_PKEY* signer, long serial) {
  return {.subject = std::move(subject),
          .issuer = std::move(issuer),
          .key = key,
          .signingKey = signer,
          .ca = true,
          .keyUsage = KU_KEY_CERT_SIGN | KU_CRL_SIGN,
          .serial = serial};
}

// The leaf key is index 0, which no CA uses, so a leaf's signature depends on `signer` alone.
CertificateSpec leafSpec(Name subject, Name issuer, EVP_PKEY* signer) {
  return {.subject = std::move(subject),
          .issuer = std::move(issuer),
          .key = rsaKey(0),
          .signingKey = signer,
          .ca = false,
          .keyUsage = KU_DIGITAL_SIGNATURE,
          .serial = 100};
}

class AssembleChain : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    EVP_PKEY* root_key = rsaKey(1);
    EVP_PKEY* inter_key = rsaKey(2);
    EVP_PKEY* renewed_key = rsaKey(3);
    EVP_PKEY* other_key = rsaKey(4);
    std::map<std::string, CertificateSpec> specs;
    specs["root"] = caSpec(kRoot, kRoot, root_key, nullptr, 1);
    specs["inter"] = caSpec(kInter, kRoot, inter_key, root_key, 2);
    // SHA-1 here is on the intermediate's own signature. That one is checked when its issuer is
    // sought, and the issuer is the root, which is not sent anyway, so the chain stays the same.
    specs["interSha1"] = caSpec(kInter, kRoot, inter_key, root_key, 3);
    specs["interSha1"].digest = "SHA1";
    specs["interExpired"] = caSpec(kInter, kRoot, inter_key, root_key, 4);
    specs["interExpired"].notBefore = std::time(nullptr) - 10 * 86400;
    specs["interExpired"].notAfter = std::time(nullptr) - 86400;
    // Same subject as "inter" but another key: "leafRenewed" matches both by name, and the
    // signature alone tells them apart.
    specs["interRenewed"] = caSpec(kInter, kRoot, renewed_key, root_key, 5);
    specs["interReordered"] =
        caSpec({{"CN", "Inter"}, {"O", "Varlow Test"}, {"C", "BR"}}, kRoot, inter_key, root_key, 6);
    Name printable = kInter;
    for (Attribute& a : printable) a.type = V_ASN1_PRINTABLESTRING;
    specs["interPrintable"] = caSpec(printable, kRoot, inter_key, root_key, 7);
    specs["interOtherCase"] =
        caSpec({{"C", "BR"}, {"O", "Varlow Test"}, {"CN", "inter"}}, kRoot, inter_key, root_key, 8);
    specs["interV3NoConstraints"] = caSpec(kInter, kRoot, inter_key, root_key, 9);
    // Resetting `ca` leaves the basic constraints out, while false, as in "interNotCa", writes
    // them with cA false. Both must be refused.
    specs["interV3NoConstraints"].ca.reset();
    specs["interNotCa"] = caSpec(kInter, kRoot, inter_key, root_key, 10);
    specs["interNotCa"].ca = false;
    specs["interNoCertSign"] = caSpec(kInter, kRoot, inter_key, root_key, 11);
    // Key usage stays present and lacks just keyCertSign; "interNoKeyUsage" has none at all and is
    // accepted.
    specs["interNoCertSign"].keyUsage = KU_DIGITAL_SIGNATURE | KU_CRL_SIGN;
    specs["interV1"] = caSpec(kInter, kRoot, inter_key, root_key, 12);
    // Version 1 has no extensions, so there are no basic constraints to read; the table expects it
    // accepted, unlike the version 3 certificate without them.
    specs["interV1"].version = 1;
    specs["interNoKeyUsage"] = caSpec(kInter, kRoot, inter_key, root_key, 13);
    specs["interNoKeyUsage"].keyUsage.reset();
    specs["interUnknownKey"] = caSpec(kInter, kRoot, inter_key, root_key, 14);
    specs["interUnknownKey"].unknownKeyAlgorithm = true;
    specs["interEc"] = caSpec({{"CN", "Inter EC"}}, kRoot, ecKey(), root_key, 15);
    // A cross-certified pair: X is issued by Y and Y by X.
    specs["x"] = caSpec({{"CN", "X"}}, {{"CN", "Y"}}, inter_key, other_key, 16);
    // Both signatures verify, so from "leafOfX" the walk takes x, then y, and y's issuer is X
    // again. Only the rule that a subject is used once stops it there.
    specs["y"] = caSpec({{"CN", "Y"}}, {{"CN", "X"}}, other_key, inter_key, 17);

    specs["leaf"] = leafSpec({{"CN", "Leaf"}}, kInter, inter_key);
    specs["leafSha1"] = leafSpec({{"CN", "Leaf"}}, kInter, inter_key);
    // Here the weak digest is on the signature the intermediate has to verify, so the intermediate
    // is refused and the leaf goes alone.
    specs["leafSha1"].digest = "SHA1";
    specs["leafMd5"] = leafSpec({{"CN", "Leaf"}}, kInter, inter_key);
    specs["leafMd5"].digest = "MD5";
    specs["leafRenewed"] = leafSpec({{"CN", "Leaf"}}, kInter, renewed_key);
    specs["leafOfRoot"] = leafSpec({{"CN", "Leaf"}}, kRoot, root_key);
    specs["leafEc"] = leafSpec({{"CN", "Leaf"}}, {{"CN", "Inter EC"}}, ecKey());
    specs["leafOfX"] = leafSpec({{"CN", "Leaf"}}, {{"CN", "X"}}, inter_key);
    specs["leafSelfSigned"] = leafSpec({{"CN", "Leaf"}}, {{"CN", "Leaf"}}, nullptr);
    // The map lives on the heap from here to TearDownTestSuite, so the keys sign once for the
    // whole suite.
    der_ = new std::map<std::string, std::vector<std::uint8_t>>();
    for (const auto& [name, spec] : specs) (*der_)[name] = testpki::makeCertificate(spec);
  }
  static void TearDownTestSuite() {
    delete der_;
    der_ = nullptr;
  }

  // The token's certificates, each parsed on its own as the enumeration does.
  static CertificatePool pool(const std::vector<std::string_view>& names) {
    CertificatePool pool;
    for (std::string_view name : names) {
      // Certificates go in by the order of `names`, which makes that the enumeration order. `at`
      // throws on a name the setup did not make, so a typo cannot pass as an empty certificate.
      pool.certificates.push_back(testpki::parse(der_->at(std::string(name))));
    }
    return pool;
  }

  static inline std::map<std::string, std::vector<std::uint8_t>>* der_ = nullptr;
};

TEST_F(AssembleChain, LeafThenIssuersFromTheTokenWithoutTheRoot) {
  struct Case {
    std::string_view name;
    std::vector<std::string_view> token;  // the leaf is the first named here
    std::vector<std::string_view> chain;
    std::vector<std::string_view> order = {};  // enumeration order when not `token`'s
  };
  const std::vector<Case> cases = {
      {"leaf, intermediate, root", {"leaf", "inter", "root"}, {"leaf", "inter"}},
      {"root first", {"leaf", "inter", "root"}, {"leaf", "inter"}, {"root", "inter", "leaf"}},
      {"leaf last", {"leaf", "inter", "root"}, {"leaf", "inter"}, {"inter", "root", "leaf"}},
      {"leaf and root only", {"leaf", "root"}, {"leaf"}},
      {"leaf issued by the root", {"leafOfRoot", "inter", "root"}, {"leafOfRoot"}},
      {"leaf signed with SHA-1", {"leafSha1", "inter", "root"}, {"leafSha1"}},
      {"leaf signed with MD5", {"leafMd5", "inter", "root"}, {"leafMd5"}},
      {"intermediate signed with SHA-1 is still sent",
       {"leaf", "interSha1", "root"},
       {"leaf", "interSha1"}},
      {"expired intermediate is still sent",
       {"leaf", "interExpired", "root"},
       {"leaf", "interExpired"}},
      {"renewed CA key: the one that verifies",
       {"leafRenewed", "inter", "interRenewed", "root"},
       {"leafRenewed", "interRenewed"}},
      {"same subject twice: the first in enumeration order",
       {"leaf", "interSha1", "inter", "root"},
       {"leaf", "interSha1"}},
      {"same subject twice, other order",
       {"leaf", "inter", "interSha1", "root"},
       {"leaf", "inter"}},
      {"a refused candidate does not hide the next",
       {"leaf", "interNotCa", "inter", "root"},
       {"leaf", "inter"}},
      {"a subject joins once: cross-certified pair", {"leafOfX", "x", "y"}, {"leafOfX", "x", "y"}},
      {"attributes in another order",
       {"leaf", "interReordered", "root"},
       {"leaf", "interReordered"}},
      {"PrintableString against UTF8String",
       {"leaf", "interPrintable", "root"},
       {"leaf", "interPrintable"}},
      {"letter case counts", {"leaf", "interOtherCase", "root"}, {"leaf"}},
      {"self-signed leaf", {"leafSelfSigned", "inter", "root"}, {"leafSelfSigned"}},
      {"version 3 without basic constraints", {"leaf", "interV3NoConstraints", "root"}, {"leaf"}},
      {"basic constraints with cA false", {"leaf", "interNotCa", "root"}, {"leaf"}},
      {"key usage without keyCertSign", {"leaf", "interNoCertSign", "root"}, {"leaf"}},
      {"key algorithm nobody knows", {"leaf", "interUnknownKey", "root"}, {"leaf"}},
      {"version 1 intermediate", {"leaf", "interV1", "root"}, {"leaf", "interV1"}},
      {"CA without key usage", {"leaf", "interNoKeyUsage", "root"}, {"leaf", "interNoKeyUsage"}},
      {"EC intermediate", {"leafEc", "interEc", "root"}, {"leafEc", "interEc"}},
  };
  // The fixture really carries a key OpenSSL cannot decode.
  ASSERT_EQ(X509_get0_pubkey(pool({"interUnknownKey"}).certificates[0].get()), nullptr);
  // The failed key decoding above leaves errors in OpenSSL's queue.
  ERR_clear_error();

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string_view>& order = c.order.empty() ? c.token : c.order;
    CertificatePool token = pool(order);
    // Positions in `order` and in the pool are the same. An absent name would give order.size(),
    // past the end, so a row with its own order must list the leaf too.
    auto index_of = [&](std::string_view name) {
      return static_cast<std::size_t>(std::find(order.begin(), order.end(), name) - order.begin());
    };
    // Cleared after parsing, so whatever the check below finds was queued by assembleChain.
    ERR_clear_error();
    CertificateChain chain = assembleChain(token.certificates[index_of(c.token[0])].get(), token);
    // Refused candidates leave nothing behind for the TLS layer to misread.
    EXPECT_EQ(ERR_peek_error(), 0u);

    std::vector<std::string_view> names;
    for (X509* certificate : chain) {
      // Borrowed from the pool, never copies.
      auto it = std::find_if(token.certificates.begin(), token.certificates.end(),
                             [&](const X509Ptr& p) { return p.get() == certificate; });
      // Stops the test before `it` is used as an index: a pointer from outside the pool has no
      // name.
      ASSERT_NE(it, token.certificates.end());
      names.push_back(order[static_cast<std::size_t>(it - token.certificates.begin())]);
    }
    EXPECT_EQ(names, c.chain);
  }
}

}  // namespace
}  // namespace varlow
