/*
 * Exercises thumbprint normalization, the acceptance of an enumeration, certificate eligibility
 * and the final choice, using certificates generated at run time instead of a real token. The
 * fixture builds one DER encoding per named certificate before its first test and shares the
 * encodings until the suite ends. Each test then parses fresh certificates from them, because a
 * selection takes ownership of what it is given. Time enters only through the clock passed to each
 * call, and the validity periods are fixed around one constant instant, so results do not depend
 * on the day the tests run.
 */
#include "credential/certificate_selection.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "support/test_pki.hpp"

namespace varlow {
namespace {

using testpki::CertificateSpec;
using testpki::rsaKey;

// normalize only rewrites text and rejects nothing: a malformed thumbprint passes through and
// fails later, when it is compared with a real digest. An input made of separators alone comes out
// empty, which selectCertificate takes as no filter at all.
TEST(Normalize, RemovesSpacesAndColonsAndUpperCasesHexLettersOnly) {
  struct Case {
    std::string_view in, out;
  };
  static constexpr Case kCases[] = {
      {"", ""},
      {"ab:cd:ef", "ABCDEF"},
      {" AB cd ", "ABCD"},
      {"::  ::", ""},
      {"ab-cd", "AB-CD"},            // hyphens stay, so such a thumbprint matches nothing
      {"a\tb", "A\tB"},              // so do tabs and other blanks
      {"ghxyz", "ghxyz"},            // letters beyond f are left alone, in either case
      {"GH\xc3\xa9", "GH\xc3\xa9"},  // and so is anything outside ASCII
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalize(c.in), c.out);
  }
}

X509Ptr someCertificate() {
  return testpki::parse(testpki::makeCertificate({.subject = {{"CN", "Leaf"}}, .key = rsaKey(0)}));
}

// The error decides only when no certificate came back. The refused case checks that the text and
// the `rv` code both arrive unchanged, since the caller reports the enumeration's own error.
TEST(AcceptEnumeration, GoesOnWhenAnyCertificateCameBack) {
  CertificateEnumeration failed{{}, Error{"pkcs11: login: CKR_PIN_INCORRECT", 0xa0}};
  auto refused = acceptEnumeration(std::move(failed));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text, "pkcs11: login: CKR_PIN_INCORRECT");
  EXPECT_EQ(refused.error().rv, 0xa0u);

  // One good certificate beside one recorded problem: the list is not empty, so the error is
  // dropped and the entry comes through with its handle.
  CertificateEnumeration partial;
  partial.certificates.push_back({TokenObject{}, someCertificate()});
  partial.certificates[0].object.handle = 7;
  partial.error = Error{"certificate object 0x8: parse CKA_VALUE: bad encoding", std::nullopt};
  auto accepted = acceptEnumeration(std::move(partial));
  ASSERT_TRUE(accepted.has_value());
  ASSERT_EQ(accepted->size(), 1u);
  EXPECT_EQ((*accepted)[0].object.handle, 7u);

  // Nothing and no complaint is no failure here; the selection then finds nothing.
  auto empty = acceptEnumeration(CertificateEnumeration{});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

// The instant the tests run at; every validity period is placed around it.
constexpr std::time_t kNow = 1'750'000'000;
constexpr std::time_t kDay = 86400;

// Holds the encodings by name, so a test can describe a token as a list of names. The same name
// serves as the key for the DER, the object label and the expected result.
class SelectCertificate : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The baseline is valid for one day on either side of kNow and is no CA, so it is eligible as
    // it stands; each spec below changes only what its case is about. The leaves share a key and
    // an issuer, and the subject alone is enough to give each a different SHA-1.
    auto leaf = [](std::string cn) {
      return CertificateSpec{.subject = {{"CN", cn}},
                             .issuer = testpki::Name{{"CN", "Issuer"}},
                             .key = rsaKey(0),
                             .signingKey = rsaKey(1),
                             .notBefore = kNow - kDay,
                             .notAfter = kNow + kDay,
                             .ca = false};
    };
    std::map<std::string, CertificateSpec> specs;
    specs["leafA"] = leaf("Leaf A");
    specs["leafB"] = leaf("Leaf B");
    specs["leafNoExtensions"] = leaf("Leaf v1");
    // Version 1 has no extensions, so the lookup of basic constraints reports them as absent,
    // which counts as not being a CA.
    specs["leafNoExtensions"].version = 1;
    specs["leafNoExtensions"].issuer.reset();  // self-signed, as old end-entity certificates are
    specs["leafNoExtensions"].signingKey = nullptr;
    specs["expired"] = leaf("Expired");
    specs["expired"].notBefore = kNow - 2 * kDay;
    // One second before the test instant, the nearest expired value; `atNotAfter` ends at kNow
    // itself and is still valid. Together they pin the inclusive bound, as `notYetValid` and
    // `atNotBefore` do at the other end.
    specs["expired"].notAfter = kNow - 1;
    specs["notYetValid"] = leaf("Not yet valid");
    specs["notYetValid"].notBefore = kNow + 1;
    specs["notYetValid"].notAfter = kNow + 2 * kDay;
    specs["atNotAfter"] = leaf("At notAfter");
    specs["atNotAfter"].notAfter = kNow;
    specs["atNotBefore"] = leaf("At notBefore");
    specs["atNotBefore"].notBefore = kNow;
    specs["ca"] = leaf("CA");
    specs["ca"].ca = true;
    specs["caWithoutKeyUsage"] = leaf("CA without key usage");
    specs["caWithoutKeyUsage"].ca = true;
    // The key usage lacks certificate signing, yet cA is true. Eligibility looks at basic
    // constraints alone, so this is still refused as a CA.
    specs["caWithoutKeyUsage"].keyUsage = KU_DIGITAL_SIGNATURE;
    specs["garbledConstraints"] = leaf("Garbled constraints");
    specs["garbledConstraints"].ca.reset();
    // The extension is present but does not decode, so the lookup returns null with a result other
    // than "absent", and the certificate is treated as a CA.
    specs["garbledConstraints"].garbledBasicConstraints = true;
    der_ = new std::map<std::string, std::vector<std::uint8_t>>();
    for (const auto& [name, spec] : specs) (*der_)[name] = testpki::makeCertificate(spec);
  }
  static void TearDownTestSuite() {
    delete der_;
    der_ = nullptr;
  }

  // The reference points into the shared map and holds until TearDownTestSuite. A name without a
  // spec throws from `at` instead of yielding an empty encoding.
  static const std::vector<std::uint8_t>& der(std::string_view name) {
    return der_->at(std::string(name));
  }

  // The token's contents as the enumeration gives them: each object parsed on its own, handles
  // counting from 1 in enumeration order.
  static std::vector<TokenCertificate> token(const std::vector<std::string_view>& names) {
    std::vector<TokenCertificate> entries;
    for (std::string_view name : names) {
      TokenObject object;
      object.handle = entries.size() + 1;
      object.label = name;
      // Parsing on every call gives each entry its own certificate, so a name listed twice yields
      // two separate objects with the same DER, as the duplicate case needs.
      entries.push_back({std::move(object), testpki::parse(der(name))});
    }
    return entries;
  }

  static inline std::map<std::string, std::vector<std::uint8_t>>* der_ = nullptr;
};

enum class Written { kEmpty, kLower, kUpperWithColons, kWithSpaces, kWithHyphens, kShort };

std::string writeThumbprint(const std::string& lower, Written how) {
  std::string out;
  switch (how) {
    case Written::kEmpty: return "";
    case Written::kLower: return lower;
    // Drops the last of the 40 digits of a SHA-1, to show that a prefix is not accepted as a
    // match.
    case Written::kShort: return lower.substr(0, 39);
    case Written::kUpperWithColons:
    case Written::kWithSpaces:
    case Written::kWithHyphens:
      // Takes the digest two digits at a time, with a separator before each pair but the first:
      // "abcdef" becomes "ab:cd:ef", and then "AB:CD:EF" in the colon form.
      for (std::size_t i = 0; i < lower.size(); i += 2) {
        if (i)
          out += how == Written::kUpperWithColons ? ":" : how == Written::kWithSpaces ? " " : "-";
        out += lower.substr(i, 2);
      }
      if (how == Written::kUpperWithColons) {
        // std::toupper is undefined for negative values other than EOF, hence the cast to unsigned
        // char first.
        for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      }
      return out;
  }
  return out;
}

// Runs the path a caller's thumbprint takes: written in some style, normalized, then matched
// against the eligible certificates. Ineligible ones are passed over before their thumbprint is
// looked at, so naming an expired or CA certificate exactly still ends in kNotFound.
TEST_F(SelectCertificate, ChoosesTheOneEligibleMatchOrRefuses) {
  const std::string kAmbiguous(kCertificateAmbiguous);
  const std::string kNotFound(kCertificateNotFound);
  struct Case {
    std::string_view name;
    std::vector<std::string_view> token;
    std::string_view thumbprintOf;  // whose SHA-1 the caller wrote; "" with Written::kEmpty
    Written written;
    std::string expected;  // the chosen entry's name, or the failure text
  };
  const std::vector<Case> cases = {
      {"empty thumbprint, one eligible", {"leafA"}, "", Written::kEmpty, "leafA"},
      {"empty thumbprint, two eligible", {"leafA", "leafB"}, "", Written::kEmpty, kAmbiguous},
      {"empty thumbprint skips CA, expired and not yet valid",
       {"ca", "expired", "leafB", "notYetValid"},
       "",
       Written::kEmpty,
       "leafB"},
      {"lower case", {"leafA", "leafB"}, "leafB", Written::kLower, "leafB"},
      {"upper case with colons", {"leafA", "leafB"}, "leafB", Written::kUpperWithColons, "leafB"},
      {"with spaces", {"leafB", "leafA"}, "leafA", Written::kWithSpaces, "leafA"},
      {"with hyphens", {"leafA"}, "leafA", Written::kWithHyphens, kNotFound},
      {"39 digits", {"leafA"}, "leafA", Written::kShort, kNotFound},
      {"another certificate's thumbprint", {"leafA"}, "leafB", Written::kLower, kNotFound},
      {"expired", {"expired"}, "expired", Written::kLower, kNotFound},
      {"not yet valid", {"notYetValid"}, "notYetValid", Written::kLower, kNotFound},
      {"CA", {"ca"}, "ca", Written::kLower, kNotFound},
      {"CA whatever its key usage",
       {"caWithoutKeyUsage"},
       "caWithoutKeyUsage",
       Written::kLower,
       kNotFound},
      {"basic constraints that cannot be read",
       {"garbledConstraints"},
       "garbledConstraints",
       Written::kLower,
       kNotFound},
      {"exactly at notAfter", {"atNotAfter"}, "atNotAfter", Written::kLower, "atNotAfter"},
      {"exactly at notBefore", {"atNotBefore"}, "atNotBefore", Written::kLower, "atNotBefore"},
      {"version 1 without basic constraints",
       {"leafNoExtensions"},
       "",
       Written::kEmpty,
       "leafNoExtensions"},
      {"same certificate in two objects",
       {"leafA", "leafB", "leafA"},
       "leafA",
       Written::kLower,
       kAmbiguous},
      {"no certificates", {}, "", Written::kEmpty, kNotFound},
  };
  const WallClock clock = [] { return kNow; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string thumbprint =
        c.thumbprintOf.empty() ? ""
                               : writeThumbprint(testpki::sha1Hex(der(c.thumbprintOf)), c.written);
    auto selection = selectCertificate(token(c.token), normalize(thumbprint), clock);
    if (!selection) {
      // `expected` holds either a name or a failure text, so an unwanted refusal fails here too:
      // its text equals no certificate name.
      EXPECT_EQ(selection.error().text, c.expected);
      continue;
    }
    EXPECT_EQ(selection->object.label, c.expected);
    ASSERT_NE(selection->leaf, nullptr);
    EXPECT_EQ(testpki::derOf(selection->leaf), der(c.expected));
  }
}

// The reason a report gives is the test the selection applies: both bounds inclusive, a CA (or
// constraints that do not decode) first.
TEST_F(SelectCertificate, EligibilityGivesTheReason) {
  struct Case {
    std::string_view name;
    Eligibility expected;
  };
  static constexpr Case kCases[] = {
      {"leafA", Eligibility::kEligible},
      {"leafNoExtensions", Eligibility::kEligible},
      {"atNotAfter", Eligibility::kEligible},
      {"atNotBefore", Eligibility::kEligible},
      {"expired", Eligibility::kExpired},
      {"notYetValid", Eligibility::kNotYetValid},
      {"ca", Eligibility::kCertificateAuthority},
      {"garbledConstraints", Eligibility::kCertificateAuthority},
  };
  const WallClock clock = [] { return kNow; };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    X509Ptr certificate = testpki::parse(der(c.name));
    EXPECT_EQ(certificateEligibility(certificate.get(), clock), c.expected);
    // The thumbprint shown is one the selection accepts for exactly this certificate.
    std::string thumbprint = certificateThumbprint(certificate.get());
    EXPECT_EQ(thumbprint, normalize(testpki::sha1Hex(der(c.name))));
    // leafB is eligible but has another thumbprint. When the named certificate is ineligible the
    // result must be a refusal, not a fall back to leafB.
    auto chosen = selectCertificate(token({c.name, "leafB"}), thumbprint, clock);
    EXPECT_EQ(chosen.has_value(), c.expected == Eligibility::kEligible);
  }
}

// Order after the insertion is ca, the empty entry, leafA, expired. The empty one is left out of
// the pool, so leafA moves from index 2 of the entries to index 1 of the pool, while its handle
// stays the 2 that token() gave it.
TEST_F(SelectCertificate, PoolOwnsEveryParsedCertificateInEnumerationOrder) {
  std::vector<TokenCertificate> entries = token({"ca", "leafA", "expired"});
  // An object whose value did not parse carries no certificate; it is passed over.
  entries.insert(entries.begin() + 1, TokenCertificate{TokenObject{}, nullptr});
  entries[1].object.handle = 99;
  entries[2].object.id = {0x01, 0x02};
  // Taken before the entries are moved away; the later comparisons show that ownership changes
  // hands while the certificate stays at the same address.
  X509* chosen = entries[2].certificate.get();

  auto selection = selectCertificate(std::move(entries), "", [] { return kNow; });
  ASSERT_TRUE(selection.has_value()) << selection.error().text;
  EXPECT_EQ(selection->leaf, chosen);
  EXPECT_EQ(selection->object.handle, 2u);
  EXPECT_EQ(selection->object.id, (std::vector<std::uint8_t>{0x01, 0x02}));
  ASSERT_EQ(selection->pool.certificates.size(), 3u);
  EXPECT_EQ(testpki::derOf(selection->pool.certificates[0].get()), der("ca"));
  EXPECT_EQ(selection->pool.certificates[1].get(), chosen);
  EXPECT_EQ(testpki::derOf(selection->pool.certificates[2].get()), der("expired"));

  // The leaf is borrowed from the pool and stays valid wherever the selection is moved.
  Selection moved = std::move(*selection);
  EXPECT_EQ(moved.leaf, moved.pool.certificates[1].get());
  EXPECT_EQ(testpki::derOf(moved.leaf), der("leafA"));
}

TEST_F(SelectCertificate, ReadsTheClockForEachBound) {
  // The run may straddle notAfter between the two reads: the later reading decides.
  std::vector<std::time_t> readings = {kNow, kNow + 2 * kDay};
  std::size_t calls = 0;
  // The index stops at the last reading, so an unexpected third call stays in range and is still
  // counted for the check on `calls`.
  WallClock clock = [&] { return readings[std::min(calls++, readings.size() - 1)]; };
  auto selection = selectCertificate(token({"leafA"}), "", clock);
  ASSERT_FALSE(selection.has_value());
  EXPECT_EQ(selection.error().text, kCertificateNotFound);
  // The first reading, kNow, passes notBefore; the second, two days on, is past a notAfter one day
  // away. The CA check before them reads no clock, so one certificate costs exactly two calls.
  EXPECT_EQ(calls, 2u);
}

}  // namespace
}  // namespace varlow
