/*
 * Checks the verdict functions one by one and then judgeSystemChain as a whole, without asking the
 * system anything: the status bits and error codes are plain numbers, and the certificates come
 * from testpki. Each test walks a table of cases and names the current row with SCOPED_TRACE, so a
 * failure shows which row broke. hierarchy makes the chains as DER, and spans presents them in the
 * form the functions take.
 */
#include "platform/trust_verdict.hpp"

#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/openssl_ptr.hpp"
#include "support/test_pki.hpp"

namespace varlow::platform {
namespace {

using Der = std::vector<std::uint8_t>;

// The text takes ten characters and a terminator, so it fits the buffer with room to spare.
std::string hex(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(value));
  return text;
}

// A verdict as a reader of a failing case wants it: OpenSSL's text, and the system error.
std::string shown(const TrustVerdict& verdict) {
  if (verdict.code == X509_V_OK) return "accepted";
  std::string text = X509_verify_cert_error_string(verdict.code);
  // The suffix appears only when a system error is set, so a refusal expected without it also
  // checks that none was returned.
  if (verdict.systemError) text += " / system " + hex(*verdict.systemError);
  return text;
}

// A small hierarchy: a root, an intermediate under it and a server certificate under that; each
// key's size and each signature's digest as a case asks.
struct Keys {
  // RSA keys of 2048 bits count as 112 security bits and those of 1024 as 80. The defaults
  // therefore pass level 2 (112) but not level 3 (128), and a 1024-bit key passes level 1 (80) but
  // not level 2.
  unsigned int root = 2048, intermediate = 2048, leaf = 2048;
  const char* rootDigest = "SHA256";
  const char* intermediateDigest = "SHA256";
  const char* leafDigest = "SHA256";
};
// Returns the leaf first and the root last, the order securityLevelVerdict relies on to tell the
// leaf's key from an authority's and to recognise the root. The leaf carries both a DNS name and
// an IP entry, so the same chain serves the cases for either kind of host.
std::vector<Der> hierarchy(const Keys& keys) {
  const testpki::Name root{{"CN", "Verdict Test Root"}};
  const testpki::Name intermediate{{"CN", "Verdict Test Intermediate"}};
  EVP_PKEY* root_key = testpki::rsaKey(0, keys.root);
  EVP_PKEY* intermediate_key = testpki::rsaKey(1, keys.intermediate);
  return {testpki::makeCertificate({.subject = {{"CN", "server.test"}},
                                    .issuer = intermediate,
                                    .key = testpki::rsaKey(2, keys.leaf),
                                    .signingKey = intermediate_key,
                                    .digest = keys.leafDigest,
                                    .subjectAltName = "DNS:server.test,IP:127.0.0.2"}),
          testpki::makeCertificate({.subject = intermediate,
                                    .issuer = root,
                                    .key = intermediate_key,
                                    .signingKey = root_key,
                                    .ca = true,
                                    .digest = keys.intermediateDigest}),
          testpki::makeCertificate(
              {.subject = root, .key = root_key, .ca = true, .digest = keys.rootDigest})};
}

// The spans point into the vectors of `chain`, so the chain must outlive the result; callers keep
// it in a named variable while the spans are in use.
std::vector<std::span<const std::uint8_t>> spans(const std::vector<Der>& chain) {
  return {chain.begin(), chain.end()};
}

TEST(TrustVerdict, SystemErrorsAsOpenSslVerdicts) {
  struct Case {
    std::uint32_t error;
    int verdict;
  };
  // The last two rows are codes with no constant in system_error, so they reach the default
  // branch.
  static constexpr Case kCases[] = {
      {system_error::kExpired, X509_V_ERR_CERT_HAS_EXPIRED},
      {system_error::kNameMismatch, X509_V_ERR_HOSTNAME_MISMATCH},
      {system_error::kUntrustedRoot, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
      {system_error::kChaining, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
      {system_error::kWrongUsage, X509_V_ERR_INVALID_PURPOSE},
      {system_error::kBadSignature, X509_V_ERR_CERT_SIGNATURE_FAILURE},
      {0x800B010C, X509_V_ERR_CERT_REJECTED},  // revoked: no closer verdict is needed
      {0x80092012, X509_V_ERR_CERT_REJECTED},  // the revocation server was offline
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(hex(c.error));
    EXPECT_EQ(opensslVerdictFor(c.error), c.verdict);
  }
}

// Which bits of the chain's own status refuse it, whatever the policy said.
TEST(TrustVerdict, ChainStatusBits) {
  using namespace chain_status;
  struct Case {
    const char* name;
    std::uint32_t status;
    std::optional<std::uint32_t> error;
  };
  // The second row sets all three ignored bits at once and must leave nothing. Setting
  // kUntrustedRoot and kNotTimeValid together pins which is tested first, since either alone would
  // give its own error. The rows from kPartialChain down have no branch of their own and share the
  // final fallback.
  const Case kCases[] = {
      {"clean", 0, std::nullopt},
      {"revocation not consulted", kRevocationStatusUnknown | kOfflineRevocation | kNotTimeNested,
       std::nullopt},
      {"untrusted root", kUntrustedRoot, system_error::kUntrustedRoot},
      {"untrusted root named before expiry", kUntrustedRoot | kNotTimeValid,
       system_error::kUntrustedRoot},
      {"expired, revocation unknown", kNotTimeValid | kRevocationStatusUnknown,
       system_error::kExpired},
      {"a chain that ends short of any root", kPartialChain, system_error::kChaining},
      {"a broken signature", kNotSignatureValid, system_error::kChaining},
      {"not for server authentication", kNotValidForUsage, system_error::kChaining},
      {"explicitly distrusted", kExplicitDistrust, system_error::kChaining},
      {"revoked", kRevoked, system_error::kChaining},
      {"a bit this program does not know", 0x00000100, system_error::kChaining},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Turning both sides into hex text makes a mismatch print as 0x800B0109 rather than a decimal
    // number. An empty optional stays empty, so it still equals only another empty one.
    EXPECT_EQ(chainStatusError(c.status).transform(hex), c.error.transform(hex));
  }
}

TEST(TrustVerdict, SecurityLevelOverTheBuiltChain) {
  struct Case {
    const char* name;
    Keys keys;
    int level;
    int verdict;
  };
  // A 1024-bit key has exactly the 80 bits level 1 asks for and passes, because only fewer bits
  // refuse. The SHA-1 rows stay at level 1, where the keys are strong enough, so the digest alone
  // decides. At level 9 the minimum is 256 bits, and the leaf fails before the authorities are
  // looked at.
  const Case kCases[] = {
      {"strong enough", {}, 2, X509_V_OK},
      {"a 1024-bit authority at level 1", {.intermediate = 1024}, 1, X509_V_OK},
      {"a 1024-bit leaf at level 2", {.leaf = 1024}, 2, X509_V_ERR_EE_KEY_TOO_SMALL},
      {"a 1024-bit intermediate at level 2",
       {.intermediate = 1024},
       2,
       X509_V_ERR_CA_KEY_TOO_SMALL},
      {"a 1024-bit root at level 2", {.root = 1024}, 2, X509_V_ERR_CA_KEY_TOO_SMALL},
      {"a leaf signed with SHA-1", {.leafDigest = "SHA1"}, 1, X509_V_ERR_CA_MD_TOO_WEAK},
      {"an intermediate signed with SHA-1",
       {.intermediateDigest = "SHA1"},
       1,
       X509_V_ERR_CA_MD_TOO_WEAK},
      {"a root signed with SHA-1 by itself", {.rootDigest = "SHA1"}, 1, X509_V_OK},
      {"level 0 takes anything", {.leaf = 1024, .leafDigest = "SHA1"}, 0, X509_V_OK},
      {"above the highest level counts as the highest", {}, 9, X509_V_ERR_EE_KEY_TOO_SMALL},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::vector<Der> chain = hierarchy(c.keys);
    EXPECT_EQ(securityLevelVerdict(spans(chain), c.level), c.verdict);
  }

  // A self-signed certificate in the middle is no root: its SHA-1 signature counts.
  const std::vector<Der> weak_root = hierarchy({.rootDigest = "SHA1"});
  // The root now stands at index 0 of two, so it is not the last element and loses the exemption
  // although it issued itself. The loop returns there, before it reaches the leaf.
  const std::vector<Der> root_first = {weak_root[2], weak_root[0]};
  EXPECT_EQ(securityLevelVerdict(spans(root_first), 1), X509_V_ERR_CA_MD_TOO_WEAK);

  const Der garbled = {0x30, 0x03, 0x02, 0x01, 0x01};
  // The first certificate is readable and passes level 1, so the loop has to reach the second for
  // the parse failure to decide.
  const std::vector<Der> unreadable = {hierarchy({})[0], garbled};
  EXPECT_EQ(securityLevelVerdict(spans(unreadable), 1), X509_V_ERR_UNSPECIFIED);
}

TEST(TrustVerdict, ExpectedHost) {
  struct Case {
    const char* name;
    const char* host;
    const char* ip;
    std::string expected;
    bool address;
  };
  // A null field is left unset on the parameters. In the last row neither is set, and the result
  // must be an empty name that is not marked as an address.
  const Case kCases[] = {
      {"a DNS name", "server.test", nullptr, "server.test", false},
      {"an address literal", nullptr, "127.0.0.2", "127.0.0.2", true},
      {"neither", nullptr, nullptr, "", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Fresh parameters for each row keep one row's host from showing up in the next; the owner
    // frees them even when an ASSERT leaves the test early.
    const CPtr<X509_VERIFY_PARAM, X509_VERIFY_PARAM_free> param(X509_VERIFY_PARAM_new());
    ASSERT_TRUE(param);
    if (c.host) {
      // A length of 0 makes OpenSSL measure the name up to its terminator.
      ASSERT_EQ(X509_VERIFY_PARAM_set1_host(param.get(), c.host, 0), 1);
    }
    if (c.ip) {
      ASSERT_EQ(X509_VERIFY_PARAM_set1_ip_asc(param.get(), c.ip), 1);
    }
    const ExpectedHost host = expectedHost(param.get());
    EXPECT_EQ(host.name, c.expected);
    EXPECT_EQ(host.address, c.address);
  }
}

// The decisions in their order: the first refusal decides, so each row also shows what a later
// check would have said.
TEST(TrustVerdict, JudgesTheSystemsAnswer) {
  using namespace chain_status;
  const std::vector<Der> strong = hierarchy({});
  const std::vector<Der> small_leaf = hierarchy({.leaf = 1024});
  const ExpectedHost name{"server.test", false};
  const ExpectedHost right_address{"127.0.0.2", true};
  const ExpectedHost wrong_address{"127.0.0.3", true};
  struct Case {
    const char* name;
    std::uint32_t policyError, chainStatus;
    const std::vector<Der>* chain;  // null: the system built none
    ExpectedHost host;
    std::string verdict;
  };
  // The policy row would also fail on status, address and key size, yet reports only the name
  // mismatch. In the status row kPartialChain becomes kChaining, hence 0x800B010A. The refusals
  // from the address, the missing chain and the security level carry no system error, so their
  // text has no suffix.
  const Case kCases[] = {
      {"trusted", 0, 0, &strong, name, "accepted"},
      {"trusted, revocation unknown", 0, kRevocationStatusUnknown | kOfflineRevocation, &strong,
       name, "accepted"},
      {"trusted by address", 0, 0, &strong, right_address, "accepted"},
      {"the policy's error first", system_error::kNameMismatch, kUntrustedRoot, &small_leaf,
       wrong_address, "hostname mismatch / system 0x800B010F"},
      {"an error the policy passed on", 0x800B010C, 0, &strong, name,
       "certificate rejected / system 0x800B010C"},
      {"the chain's status before the address", 0, kPartialChain, &strong, wrong_address,
       "unable to get local issuer certificate / system 0x800B010A"},
      {"the address before the chain", 0, 0, nullptr, wrong_address, "IP address mismatch"},
      {"no chain built", 0, 0, nullptr, name, "unspecified certificate verification error"},
      {"the security level last", 0, 0, &small_leaf, name, "EE certificate key too weak"},
  };
  // One leaf serves the rows with small_leaf too: judgeSystemChain reads it only for the address
  // check, and both hierarchies give the leaf the same IP entry. Key sizes are measured on the
  // chain's own bytes.
  X509Ptr leaf = testpki::parse(strong[0]);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A null chain becomes an empty list of spans, which is how an answer says that the system
    // built none.
    const SystemChainAnswer answer{.policyError = c.policyError,
                                   .chainStatus = c.chainStatus,
                                   .chain = c.chain ? spans(*c.chain) : spans({})};
    // Level 2 separates the two hierarchies: the 2048-bit leaf meets its 112 bits, the 1024-bit
    // one has 80.
    EXPECT_EQ(shown(judgeSystemChain(answer, leaf.get(), c.host, /*security_level=*/2)), c.verdict);
  }
}

}  // namespace
}  // namespace varlow::platform
