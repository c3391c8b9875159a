// The real token report program against a SoftHSM2 token behind the test module: each row holds the
// token's contents, the module's scripted answers, the command line and the PIN on standard
// input; it expects the exit status, the stage the bridge would stop at with its text, and how
// often the token was asked to log in and to sign.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge_process.hpp"
#include "build_version.hpp"
#include "pkcs11-shim/softhsm_fixture.hpp"
#include "support/test_pki.hpp"

namespace varlow::testing {
namespace {

namespace fs = std::filesystem;
using test::ShimFiles;
using test::SoftHsmToken;
using ::testing::HasSubstr;
using ::testing::Not;
using Bytes = std::vector<std::uint8_t>;

// A PIN that no report may ever show.
constexpr std::string_view kPin = "s3cret-PIN-77";
// CKA_ID given both to the leaf certificate and to its key; this shared value is what pairs the
// two on the token. The terminal report prints it as 4c01.
const Bytes kLeafId = {0x4c, 0x01};

// Expected alike for an empty token, for ineligible certificates and for a thumbprint in a form
// that matches nothing; the rows tell these cases apart through selection.reason.
constexpr std::string_view kNotFound = "Certificado vinculado nao localizado no SafeSign";
// The text quotes the key's label, so a row that expects it has to import its key as "leaf key".
const std::string kPinPerSignature =
    "assinatura local da chave candidata falhou: pkcs11: key \"leaf key\" has "
    "CKA_ALWAYS_AUTHENTICATE set: the token wants the PIN again before every signature with it, "
    "and the PIN is presented once per run; the bridge does not sign with this key";
constexpr std::string_view kAmbiguous =
    "Mais de um certificado elegivel; selecione o certificado no Varlow";

// DER bytes of the test certificates. All but other_leaf carry the public half of rsaKey(0);
// other_leaf carries that of rsaKey(3), so a key on the token can be made to fit the leaf or not.
struct Pki {
  Bytes leaf, other_leaf, expired, future, ca;
};

// Builds the certificates on the first call and returns the same bytes afterwards. The tests take
// the expected thumbprints from these bytes and load the same bytes on the token, so a second
// build with other dates would break the comparison.
const Pki& pki() {
  static const Pki kPki = [] {
    using testpki::CertificateSpec;
    const std::time_t now = std::time(nullptr);
    Pki p;
    p.leaf = testpki::makeCertificate(
        {.subject = {{"CN", "Empresa Teste"}}, .key = testpki::rsaKey(0), .serial = 10});
    p.other_leaf = testpki::makeCertificate(
        {.subject = {{"CN", "Outra Empresa"}}, .key = testpki::rsaKey(3), .serial = 11});
    // Valid from three days ago until one day ago. The full day of margin keeps a small clock
    // difference from making it valid again.
    p.expired = testpki::makeCertificate({.subject = {{"CN", "Empresa Vencida"}},
                                          .key = testpki::rsaKey(0),
                                          .notBefore = now - 3 * 86400,
                                          .notAfter = now - 86400,
                                          .serial = 12});
    // The mirror case: validity starts a day from now, so it is still in the future when the last
    // row runs.
    p.future = testpki::makeCertificate({.subject = {{"CN", "Empresa Futura"}},
                                         .key = testpki::rsaKey(0),
                                         .notBefore = now + 86400,
                                         .notAfter = now + 3 * 86400,
                                         .serial = 13});
    // No dates are set here: the CA property has to rule this certificate out, and one row expects
    // exactly "CA certificate" as the reason.
    p.ca = testpki::makeCertificate({.subject = {{"CN", "Empresa CA"}},
                                     .key = testpki::rsaKey(0),
                                     .ca = true,
                                     .keyUsage = KU_KEY_CERT_SIGN,
                                     .serial = 14});
    return p;
  }();
  return kPki;
}

// The span only views `id`. A braced literal such as {1} at the call lives until the end of that
// statement, which is long enough for the import.
void putCertificate(SoftHsmToken& token, const Bytes& der, const Bytes& id,
                    std::string_view label) {
  token.importCertificate(der, std::span<const std::uint8_t>(id), label);
}

// The leaf and its key under the same CKA_ID.
void leafWithKey(SoftHsmToken& token) {
  putCertificate(token, pki().leaf, kLeafId, "leaf");
  token.importPrivateKey(testpki::rsaKey(0), kLeafId, "leaf key");
}

// Writes a hex thumbprint the way certificate viewers often show it: "4c01" becomes "4C:01". The
// input needs an even number of digits for the last pair to be complete.
std::string upperWithColons(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    if (i) out += ':';
    for (char c : hex.substr(i, 2)) out += static_cast<char>(std::toupper(c));
  }
  return out;
}

// Puts a hyphen between byte pairs: "4c01" becomes "4c-01". The 40 digits of a SHA-1 thumbprint
// gain 19 hyphens and become 59 characters, the count one row expects in the report's text.
std::string withHyphens(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) out += (i ? "-" : "") + hex.substr(i, 2);
  return out;
}

// What one finished run leaves: the process result and the test module's files, from which the
// calls are counted. The process has ended by the time this is returned, so the call log no longer
// grows.
struct ReportRun {
  BridgeRunResult process;
  ShimFiles shim;
  std::size_t calls(std::string_view function) const { return shim.count(function); }
};

// Runs the program against `token` through the test module (with `directives`), or, with
// `missing_module`, against a module path that does not exist.
ReportRun report(SoftHsmToken& token, std::vector<std::string> args, std::string input = "",
                 std::string_view directives = "", bool missing_module = false) {
  // The configuration has to be written before the process starts, because the process gets only
  // its path, through the environment.
  ShimFiles shim = token.writeShimConfig(directives);
  BridgeRunOptions options{.input = std::move(input)};
  options.program = VARLOW_REPORT_BINARY;
  options.args = std::move(args);
  options.env["VARLOW_SHIM_CONFIG"] = shim.config.string();
  options.env["SOFTHSM2_CONF"] = token.softhsmConfig().string();
  options.env["VARLOW_A3_PKCS11_LIB"] =
      missing_module ? (token.directory() / "missing.so").string() : test::shimPath();
  return ReportRun{runBridgeProcess(options), shim};
}

// The right PIN as one line of standard input. Rows about wrong PINs or other line endings spell
// out their own input.
const std::string kPinLine = std::string(kPin) + "\n";

// Rows are filled by position, so the order of the fields matters. The last three have defaults; a
// row that expects signatures but has no check of its own writes nullptr for `check` to reach
// `signs`.
struct Case {
  const char* name;
  // Puts objects on a token that is already initialised; it runs before the module's configuration
  // is written.
  std::function<void(SoftHsmToken&)> load;
  // Without "--json", which every row adds; "{leaf}", "{expired}" stand for thumbprints.
  std::vector<std::string> args;
  std::string input;
  std::string directives;
  // 0 or 1 in this table; usage errors with status 2 have their own test. The report's "ok" is
  // expected to be true exactly when this is 0.
  int exit;
  std::string stage;  // "" when nothing would stop the bridge (or only this program stopped)
  std::string error;  // the first stage's text
  // C_Login calls that reach the module, refused ones included: a wrong PIN counts 1, a PIN turned
  // down for its length counts 0.
  std::size_t logins;
  // Row-specific checks of the parsed report, run after the checks that apply to every row.
  std::function<void(const nlohmann::json&)> check = nullptr;
  std::size_t signs = 0;
  // Also lowers the expected number of C_Initialize and C_Finalize calls from one to zero.
  bool missing_module = false;
};

// Leaves the token without objects. It is still an initialised token, so choosing the token
// succeeds and the certificate stage is the one that fails.
void nothing(SoftHsmToken&) {}

// The report's number of the certificate labelled `label` (SoftHSM2 chooses the order).
int numberOf(const nlohmann::json& report, std::string_view label) {
  const auto& items = report["certificates"]["items"];
  for (std::size_t i = 0; i < items.size(); ++i) {
    // Report numbers start at 1: the item at index 0 is certificate #1.
    if (items[i]["label"] == label) return static_cast<int>(i + 1);
  }
  // No certificate has the number 0, so a label that is not listed makes the caller's comparison
  // fail instead of pointing at the first item.
  return 0;
}

TEST(TokenReport, ReportsWhatWouldStopTheBridge) {
  const std::string leaf = testpki::sha1Hex(pki().leaf);
  const std::string other = testpki::sha1Hex(pki().other_leaf);
  const std::string expired = testpki::sha1Hex(pki().expired);
  // Imports after addToken go to the new token. Both pairs use the same CKA_ID on purpose: it
  // cannot tell the tokens apart, so the thumbprint has to.
  auto two_tokens = [](SoftHsmToken& token) {
    leafWithKey(token);
    token.addToken("second");
    putCertificate(token, pki().other_leaf, kLeafId, "other");
    token.importPrivateKey(testpki::rsaKey(3), kLeafId, "other key");
  };
  // The second certificate has a CKA_ID of its own and no key. That is enough, since the rows
  // using it never log in and stop at the choice of certificate.
  auto two_leaves = [](SoftHsmToken& token) {
    leafWithKey(token);
    putCertificate(token, pki().other_leaf, {0x4c, 0x02}, "other");
  };
  // A table of rows reads better unwrapped.
  // clang-format off
  const Case kCases[] = {
      {"no module", nothing, {}, "", "", 1, "module", "Biblioteca PKCS11 SafeSign ausente", 0,
       [](const nlohmann::json& j) {
         // With no module file the token check is reported as not run ("checked" false), which is
         // different from a check that ran and failed.
         EXPECT_EQ(j["module"]["exists"], false);
         EXPECT_EQ(j["one_token"]["checked"], false);
       },
       0, /*missing_module=*/true},
      {"two tokens", leafWithKey, {}, "", "duplicate_token_slot", 1, "open_module",
       "pkcs11: selector matches 2 tokens; add slot ID or serial number", 0,
       [](const nlohmann::json& j) {
         // The token, the second slot the directive adds for it, and the uninitialised one make
         // three; the error text speaks of 2 because the uninitialised one does not count as a
         // match.
         EXPECT_EQ(j["slots"].size(), 3u);  // SoftHSM2's uninitialised one among them
         EXPECT_EQ(j["one_token"]["ok"], false);
         EXPECT_EQ(j["module"]["manufacturer"], "SoftHSM");
         // Without a single chosen token there is nothing to list from, so the list is marked as
         // not read rather than shown as empty.
         EXPECT_EQ(j["certificates"]["listed"], false);
       }},
      // The bridge's pick among several tokens: the thumbprint's certificate, read without
      // login, names the token; one login then, on that token only.
      {"two tokens, the second one's certificate by thumbprint", two_tokens,
       {"--pin-stdin", "--prove", "--thumbprint", other}, kPinLine, "", 0, "", "", 1,
       [](const nlohmann::json& j) {
         EXPECT_EQ(j["one_token"]["ok"], true);
         EXPECT_EQ(j["one_token"]["picked_by_certificate"], true);
         // Slot numbers are not known in advance, so the expected one is looked up by the token's
         // label.
         unsigned long second = 0;
         for (const auto& slot : j["slots"]) {
           if (slot["label"] == "second") second = slot["slot_id"];
         }
         EXPECT_EQ(j["one_token"]["chosen_slot"], second);
         // Each token holds one certificate; a single item shows that only the chosen token's
         // certificates are listed.
         EXPECT_EQ(j["certificates"]["items"].size(), 1u);
         EXPECT_EQ(j["proof"]["state"], "proven");
       },
       1},
      {"two tokens, a thumbprint on neither", two_tokens, {"--thumbprint", expired}, "", "", 1,
       "open_module", "pkcs11: selector matches 2 tokens; add slot ID or serial number", 0,
       [](const nlohmann::json& j) {
         EXPECT_EQ(j["one_token"]["ok"], false);
         // The slot is null, not 0, because 0 could be a real slot number.
         EXPECT_EQ(j["one_token"]["chosen_slot"], nullptr);
       }},
      {"empty token", nothing, {}, "", "", 1, "certificate", std::string(kNotFound), 0,
       [](const nlohmann::json& j) {
         // The choice of token passes here, which separates an empty token from a missing one.
         EXPECT_EQ(j["one_token"]["ok"], true);
         EXPECT_EQ(j["certificates"]["items"].size(), 0u);
         EXPECT_EQ(j["selection"]["reason"], "no eligible certificate on the token");
       }},
      {"expired, not yet valid and CA certificates",
       [](SoftHsmToken& token) {
         // None of the three gets a key: eligibility is judged from the certificate alone, without
         // a login.
         putCertificate(token, pki().expired, {1}, "expired");
         putCertificate(token, pki().future, {2}, "future");
         putCertificate(token, pki().ca, {3}, "ca");
       },
       {}, "", "", 1, "certificate", std::string(kNotFound), 0,
       [](const nlohmann::json& j) {
         std::vector<std::string> reasons;
         for (const auto& c : j["certificates"]["items"]) {
           EXPECT_EQ(c["eligible"], false);
           reasons.push_back(c["ineligible_reason"]);
         }
         // SoftHSM2 lists objects in an order of its own.
         std::sort(reasons.begin(), reasons.end());
         // Written in sorted order by character code, where the capital C comes before the small
         // letters. A new reason has to be inserted at its sorted place.
         const std::vector<std::string> expected = {"CA certificate", "expired", "not yet valid"};
         EXPECT_EQ(reasons, expected);
       }},
      {"thumbprint of an expired certificate",
       [](SoftHsmToken& token) {
         // An eligible leaf is on the token as well. A thumbprint that names another certificate
         // must not fall back to it.
         leafWithKey(token);
         putCertificate(token, pki().expired, {1}, "expired");
       },
       {"--thumbprint", expired}, "", "", 1, "certificate", std::string(kNotFound), 0,
       [](const nlohmann::json& j) {
         // The text contains the certificate's number, which depends on the listing order, so it
         // is looked up first.
         const int n = numberOf(j, "expired");
         EXPECT_EQ(j["selection"]["reason"],
                   "certificate #" + std::to_string(n) +
                       " has this thumbprint but is not eligible: expired");
       }},
      {"two eligible certificates, no thumbprint", two_leaves, {}, "", "", 1, "certificate",
       std::string(kAmbiguous), 0,
       [](const nlohmann::json& j) {
         // Both certificates are eligible, so this text is the same whichever of them is listed
         // first.
         EXPECT_EQ(j["selection"]["reason"], "certificates #1 and #2 are eligible and match");
       }},
      {"two eligible certificates, thumbprint in upper case with colons", two_leaves,
       {"--thumbprint", upperWithColons(other)}, "", "", 0, "", "", 0,
       [&](const nlohmann::json& j) {
         EXPECT_EQ(j["selection"]["chosen"], numberOf(j, "other"));
         // The report shows thumbprints in upper case without colons, whatever form the command
         // line used; the expected text is built the same way.
         std::string shown = other;
         for (char& c : shown) c = static_cast<char>(std::toupper(c));
         EXPECT_EQ(j["selection"]["thumbprint"], shown);
         // Minus one turns the report's number, counted from 1, into an array index.
         EXPECT_EQ(j["certificates"]["items"][numberOf(j, "other") - 1]["thumbprint"], shown);
       }},
      {"thumbprint with hyphens", leafWithKey, {"--thumbprint", withHyphens(leaf)}, "", "", 1,
       "certificate", std::string(kNotFound), 0,
       [](const nlohmann::json& j) {
         // Colons are dropped before the length check but hyphens are not: 40 digits plus 19
         // hyphens give 59.
         EXPECT_EQ(j["selection"]["reason"],
                   "without spaces and colons the thumbprint has 59 characters; it needs 40 "
                   "hexadecimal digits");
       }},
      {"nothing presented without --pin-stdin", leafWithKey, {}, "", "", 0, "", "", 0,
       [](const nlohmann::json& j) {
         // A certificate can be chosen without a login, while the private keys are reported as not
         // listed, since no PIN was presented to see them.
         EXPECT_EQ(j["login"]["state"], "not requested");
         EXPECT_EQ(j["selection"]["chosen"], 1);
         EXPECT_EQ(j["private_keys"]["listed"], false);
       }},
      {"key without certificate, proven with a PIN ending in CRLF",
       [](SoftHsmToken& token) {
         // The stray key's CKA_ID belongs to no certificate on the token, yet the proof has to use
         // the leaf's key without being confused by it.
         leafWithKey(token);
         token.importPrivateKey(testpki::rsaKey(3), Bytes{0x09}, "stray key");
       },
       {"--pin-stdin", "--prove", "--thumbprint", leaf}, std::string(kPin) + "\r\n", "", 0, "",
       "", 1,
       [](const nlohmann::json& j) {
         // This shows that CR and LF were both removed from the input line; with the CR still
         // attached the PIN would be a different one.
         EXPECT_EQ(j["login"]["state"], "done");
         const auto& keys = j["private_keys"]["items"];
         // An assertion that ends the check, because the lines below index both entries.
         ASSERT_EQ(keys.size(), 2u);
         // The two keys may be listed in either order, so each is found by its label first.
         const bool stray_first = keys[0]["label"] == "stray key";
         const auto& leaf_key = keys[stray_first ? 1 : 0];
         const auto& stray = keys[stray_first ? 0 : 1];
         // Keys refer to certificates by report number; the leaf is the only certificate and
         // therefore number 1.
         EXPECT_EQ(leaf_key["certificates"], nlohmann::json::array({1}));
         EXPECT_EQ(leaf_key["candidate"], true);
         EXPECT_EQ(leaf_key["modulus_bits"], 1024);
         EXPECT_EQ(stray["label"], "stray key");
         EXPECT_EQ(stray["certificates"], nlohmann::json::array());
         EXPECT_EQ(stray["candidate"], false);
         EXPECT_EQ(j["proof"]["state"], "proven");
       },
       1},
      {"two keys, neither with the certificate's CKA_ID",
       [](SoftHsmToken& token) {
         // With several keys and no matching CKA_ID the search stops before signing, so this row
         // expects one login and no signature.
         putCertificate(token, pki().leaf, kLeafId, "leaf");
         token.importPrivateKey(testpki::rsaKey(0), Bytes{0x08}, "a");
         token.importPrivateKey(testpki::rsaKey(3), Bytes{0x09}, "b");
       },
       {"--pin-stdin", "--prove"}, kPinLine, "", 1, "private_key",
       "multiplas chaves no token sem identificador correspondente; busca interrompida para "
       "evitar escolha incorreta",
       1,
       [](const nlohmann::json& j) { EXPECT_EQ(j["proof"]["state"], "not run"); }},
      {"the proving key does not match the certificate",
       [](SoftHsmToken& token) {
         // The CKA_ID matches but the key pair does not. The token does sign once, and only
         // comparing the signature with the certificate's public key reveals the mismatch.
         putCertificate(token, pki().leaf, kLeafId, "leaf");
         token.importPrivateKey(testpki::rsaKey(3), kLeafId, "wrong key");
       },
       {"--pin-stdin", "--prove"}, kPinLine, "", 1, "private_key",
       "assinatura local nao corresponde ao certificado; nenhuma operacao TLS executada", 1,
       nullptr, 1},
      {"wrong PIN", leafWithKey, {"--pin-stdin", "--prove"}, "0000\n", "", 1, "certificates",
       "pkcs11: login: CKR_PIN_INCORRECT", 1,
       [](const nlohmann::json& j) {
         // "0000" has an acceptable length, so it reaches the token and uses up one try; the next
         // row's "123" is stopped earlier and costs none.
         EXPECT_EQ(j["login"]["state"], "failed");
         EXPECT_EQ(j["private_keys"]["listed"], false);
       }},
      {"PIN of a length the bridge refuses", leafWithKey, {"--pin-stdin"}, "123\n", "", 1, "pin",
       "PIN invalido; nao foi enviada tentativa ao token", 0},
      {"final try refuses the login", leafWithKey, {"--pin-stdin", "--prove"}, kPinLine,
       "token_flag CKF_USER_PIN_FINAL_TRY", 1, "", "", 0,
       [](const nlohmann::json& j) {
         // Exit status 1 with an empty stage: it is this program that declines to log in, not a
         // stage of the bridge that fails.
         EXPECT_EQ(j["login"]["state"], "skipped");
         EXPECT_EQ(j["slots"][0]["user_pin_final_try"], true);
         ASSERT_EQ(j["problems"].size(), 1u);
         EXPECT_EQ(j["problems"][0]["text"],
                   "the token reports the user PIN on its final try; nothing was presented "
                   "(--allow-final-try logs in anyway)");
       }},
      {"final try with --allow-final-try", leafWithKey,
       {"--pin-stdin", "--prove", "--allow-final-try"}, kPinLine,
       "token_flag CKF_USER_PIN_FINAL_TRY", 0, "", "", 1, nullptr, 1},
      {"a key that wants its PIN for every signature, listed",
       [](SoftHsmToken& token) {
         putCertificate(token, pki().leaf, kLeafId, "leaf");
         // The attribute is set at import. The key is otherwise the right one, so the attribute
         // alone causes the result.
         token.importPrivateKey(testpki::rsaKey(0), kLeafId, "leaf key", /*alwaysAuthenticate=*/true);
       },
       {"--pin-stdin"}, kPinLine, "", 1, "private_key", kPinPerSignature, 1,
       [](const nlohmann::json& j) {
         const auto& keys = j["private_keys"]["items"];
         ASSERT_EQ(keys.size(), 1u);
         EXPECT_EQ(keys[0]["always_authenticate"], true);
         // The key stays the candidate, as its CKA_ID matches; the attribute prevents signing, not
         // the choice.
         EXPECT_EQ(keys[0]["candidate"], true);
         // The stage fails even though no proof was asked for: the attribute read from the list is
         // enough to know it.
         EXPECT_EQ(j["proof"]["state"], "not run");
       }},
      {"a key that wants its PIN for every signature, proven",
       [](SoftHsmToken& token) {
         putCertificate(token, pki().leaf, kLeafId, "leaf");
         token.importPrivateKey(testpki::rsaKey(0), kLeafId, "leaf key", /*alwaysAuthenticate=*/true);
       },
       {"--pin-stdin", "--prove"}, kPinLine, "", 1, "private_key", kPinPerSignature, 1,
       [](const nlohmann::json& j) {
         EXPECT_EQ(j["private_keys"]["items"][0]["always_authenticate"], true);
         EXPECT_EQ(j["proof"]["state"], "failed");
         // The listing and the failed proof both lead to the same finding, and it may appear only
         // once.
         EXPECT_EQ(j["problems"].size(), 1u);
       }},
      {"locked PIN without a PIN", leafWithKey, {}, "", "token_flag CKF_USER_PIN_LOCKED", 1,
       "certificates", "the token reports the user PIN locked: the bridge's login would fail",
       0},
  };
  // clang-format on
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new token for each row, so objects and failed logins of one row cannot affect the next.
    // Its PIN is kPin, which makes kPinLine the right input.
    SoftHsmToken token(SoftHsmToken::Options{.pin = std::string(kPin)});
    c.load(token);
    std::vector<std::string> args = c.args;
    args.push_back("--json");
    ReportRun run = report(token, args, c.input, c.directives, c.missing_module);
    SCOPED_TRACE("output: " + run.process.out + "\ncall log:\n" + run.shim.text());
    EXPECT_EQ(run.process.exitStatus, c.exit);
    // Checked for every row, with or without a login. The PIN's text is unusual enough not to turn
    // up in a report by chance.
    EXPECT_THAT(run.process.out, Not(HasSubstr(kPin)));
    // An exact count, since each further wrong login would bring a real card closer to being
    // locked.
    EXPECT_EQ(run.calls("C_Login"), c.logins);
    EXPECT_EQ(run.calls("C_Sign"), c.signs);
    EXPECT_EQ(run.calls("C_Logout"), 0u);
    // The module is loaded and initialised once for the whole report.
    EXPECT_EQ(run.calls("C_Initialize"), c.missing_module ? 0u : 1u);
    EXPECT_EQ(run.calls("C_Finalize"), c.missing_module ? 0u : 1u);
    // With exceptions off, output that is not JSON gives a discarded value, which the next line
    // turns into a readable failure with the output in the trace.
    auto j = nlohmann::json::parse(run.process.out, nullptr, /*allow_exceptions=*/false);
    ASSERT_FALSE(j.is_discarded());
    EXPECT_EQ(j["ok"], c.exit == 0);
    EXPECT_EQ(j["stage"], c.stage);
    // An absent error is JSON null, not an empty string, so it needs a comparison of its own.
    if (c.error.empty()) {
      EXPECT_TRUE(j["error"].is_null());
    } else {
      EXPECT_EQ(j["error"], c.error);
    }
    if (c.check) c.check(j);
  }
}

// The terminal form: the same findings, problems marked at the start of their line.
TEST(TokenReport, TerminalReportMarksProblems) {
  SoftHsmToken token(SoftHsmToken::Options{.pin = std::string(kPin)});
  leafWithKey(token);
  // The successful run comes first; both runs share this token, and the wrong PIN is presented
  // after the good report has been taken.
  ReportRun good = report(token, {"--pin-stdin", "--prove"}, kPinLine);
  EXPECT_EQ(good.process.exitStatus, 0);
  const std::string& out = good.process.out;
  // The newline in front pins the text to the start of its line, so a "! " mark before it would
  // make the match fail.
  EXPECT_THAT(out, HasSubstr("\n  login               done: one C_Login\n"));
  EXPECT_THAT(out, HasSubstr("\n  LABEL     CKA_ID  TYPE  BITS  CERTIFICATE  PROOF CANDIDATE  "
                             "PIN PER SIGNATURE\n"
                             "  leaf key  4c01    rsa   1024  #1           yes              no\n"));
  // SoftHSM2's own empty token is listed, and marked as never chosen.
  EXPECT_THAT(out, HasSubstr("  NOT initialised, never chosen  "));
  std::string thumbprint = testpki::sha1Hex(pki().leaf);
  for (char& c : thumbprint) c = static_cast<char>(std::toupper(c));
  EXPECT_THAT(out, HasSubstr("\n    thumbprint        " + thumbprint + "\n"));
  EXPECT_THAT(out, HasSubstr("\nVerdict\n  bridge              the token stages pass up to "
                             "\"private_key\" (key proven)\n"));
  // No line may carry the problem mark when every stage passes.
  EXPECT_THAT(out, Not(HasSubstr("\n! ")));

  ReportRun bad = report(token, {"--pin-stdin"}, "0000\n");
  EXPECT_EQ(bad.process.exitStatus, 1);
  // A problem's continuation line is marked too, so filtering the output by its first character
  // keeps the whole text.
  EXPECT_THAT(bad.process.out,
              HasSubstr("\n! login               failed\n"
                        "!                     pkcs11: login: CKR_PIN_INCORRECT\n"));
  // The same failure is named a second time in the verdict, with the stage the bridge would stop
  // at.
  EXPECT_THAT(bad.process.out,
              HasSubstr("\n! stage certificates  pkcs11: login: CKR_PIN_INCORRECT\n"));
}

TEST(TokenReport, UsageErrorsAndHelp) {
  // The texts of usage errors are checked where the arguments are read; here the process.
  struct Case {
    std::vector<std::string> args;
    int exit;
  };
  // --prove and --allow-final-try make no sense without --pin-stdin and are refused on their own;
  // --thumbprint is refused without its value.
  const Case kCases[] = {
      {{"--help"}, 0},
      {{"--frobnicate"}, 2},
      {{"--thumbprint"}, 2},
      {{"--prove"}, 2},
      {{"--allow-final-try", "--json"}, 2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.args.front());
    BridgeRunOptions options;
    options.program = VARLOW_REPORT_BINARY;
    options.args = c.args;
    // Nothing may be loaded for a usage error: the module path leads nowhere.
    options.env["VARLOW_A3_PKCS11_LIB"] = "/nonexistent/module.so";
    BridgeRunResult run = runBridgeProcess(options);
    EXPECT_EQ(run.exitStatus, c.exit);
    if (c.exit == 0) {
      for (const char* option : {"--thumbprint HEX", "--pin-stdin", "--prove", "--allow-final-try",
                                 "--json", "--version", "--help", "Exit status"}) {
        EXPECT_THAT(run.out, HasSubstr(option));
      }
    } else {
      // A usage error leaves the output empty, so a caller reading the report never takes an error
      // text for one.
      EXPECT_EQ(run.out, "");
    }
  }
}

// --version names both programs with the build's version, the OpenSSL in use (the one this test
// program is linked with too) and the system built for; nothing is loaded.
TEST(TokenReport, VersionNamesTheBuild) {
  BridgeRunOptions options;
  options.program = VARLOW_REPORT_BINARY;
  options.args = {"--version"};
  options.env["VARLOW_A3_PKCS11_LIB"] = "/nonexistent/module.so";
  const BridgeRunResult run = runBridgeProcess(options);
  EXPECT_EQ(run.exitStatus, 0);
  const std::string version(build::kVersion);
  // Guards the comparison below: an empty version on both sides would otherwise still be equal.
  ASSERT_FALSE(version.empty());
#ifdef _WIN32
  const std::string platform = "Windows x64";
#else
  const std::string platform = "Linux x86_64";
#endif
  EXPECT_EQ(run.out, "varlow-a3-bridge " + version + "\nvarlow-a3-inspect " + version + "\n" +
                         OpenSSL_version(OPENSSL_VERSION) + "\nbuilt for " + platform + "\n");
  // The comparison above accepts whatever OpenSSL this test is linked with; this line also
  // requires major version 3.
  EXPECT_THAT(run.out, HasSubstr("\nOpenSSL 3."));
}

}  // namespace
}  // namespace varlow::testing
