// The real binary against a SoftHSM2 token behind the test module: every outcome of the token
// stages, from finding the module to the key proof, and the run that passes them all and reaches
// the transport. Each row holds the token's contents, the module's scripted faults and the
// Operation; it expects the exact output line and the token calls that matter.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <regex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bridge_process.hpp"
#include "pkcs11-shim/softhsm_fixture.hpp"
#include "support/test_os.hpp"
#include "tokenclient/text.hpp"
#ifdef _WIN32
#include "platform/path.hpp"
#endif
#include "support/test_pki.hpp"

namespace varlow::testing {
namespace {

namespace fs = std::filesystem;
using test::ShimFiles;
using test::SoftHsmToken;
using Bytes = std::vector<std::uint8_t>;

// Where the runs below send their requests once the token stages pass: a loopback address no
// test listens on, so the request fails at once and nothing leaves the machine.
constexpr std::string_view kTransportText =
    "Get \"https://127.0.0.3/ws\": dial tcp 127.0.0.3:443: connect: Connection refused";
// CKA_ID of the leaf. Many rows give it to other certificates or keys as well, to show what the
// bridge does when the ID alone decides nothing.
const Bytes kLeafId = {0x4c, 0x01};

// Root, intermediate and the certificates they issue; keys are made once per process.
struct Pki {
  // DER bytes. The expired and the CA variant share the leaf's key, so the certificate's own
  // properties, not a missing key, have to exclude them.
  Bytes root, intermediate, leaf, other_leaf, ec_leaf, expired_leaf, ca_leaf;
};

// Built once and kept until the process ends, so rows may hold pointers to its members, and
// thumbprints computed from it match the objects on the token.
const Pki& pki() {
  static const Pki kPki = [] {
    using testpki::CertificateSpec;
    const testpki::Name root_name = {{"O", "Varlow Test"}, {"CN", "Varlow Root"}};
    const testpki::Name intermediate_name = {{"O", "Varlow Test"}, {"CN", "Varlow Issuing"}};
    const int ca_usage = KU_KEY_CERT_SIGN | KU_CRL_SIGN;
    // Builds the specification of a certificate issued by the intermediate: the issuer name and
    // the signing key rsaKey(1) have to belong together, as the intermediate below has that name
    // and that key.
    auto issued = [&](testpki::Name subject, EVP_PKEY* key, long serial) {
      return CertificateSpec{.subject = std::move(subject),
                             .issuer = intermediate_name,
                             .key = key,
                             .signingKey = testpki::rsaKey(1),
                             .serial = serial};
    };
    Pki p;
    // Neither issuer nor signing key is given: this is the top of the chain. Its key, rsaKey(2),
    // then signs the intermediate.
    p.root = testpki::makeCertificate({.subject = root_name,
                                       .key = testpki::rsaKey(2),
                                       .ca = true,
                                       .keyUsage = ca_usage,
                                       .serial = 1});
    p.intermediate = testpki::makeCertificate({.subject = intermediate_name,
                                               .issuer = root_name,
                                               .key = testpki::rsaKey(1),
                                               .signingKey = testpki::rsaKey(2),
                                               .ca = true,
                                               .keyUsage = ca_usage,
                                               .serial = 2});
    p.leaf = testpki::makeCertificate(issued({{"CN", "Empresa Teste"}}, testpki::rsaKey(0), 10));
    p.other_leaf =
        testpki::makeCertificate(issued({{"CN", "Outra Empresa"}}, testpki::rsaKey(3), 11));
    p.ec_leaf = testpki::makeCertificate(issued({{"CN", "Empresa EC"}}, testpki::ecKey(), 12));
    // Starts from a normal issued certificate and moves only its dates, to a period that ended a
    // day ago; everything else stays as in a usable leaf.
    CertificateSpec expired = issued({{"CN", "Empresa Vencida"}}, testpki::rsaKey(0), 13);
    expired.notBefore = std::time(nullptr) - 3 * 86400;
    expired.notAfter = std::time(nullptr) - 86400;
    p.expired_leaf = testpki::makeCertificate(expired);
    // A normal issued certificate again, changed only by the CA property.
    CertificateSpec ca = issued({{"CN", "Empresa CA"}}, testpki::rsaKey(0), 14);
    ca.ca = true;
    p.ca_leaf = testpki::makeCertificate(ca);
    return p;
  }();
  return kPki;
}

// Without an `id` the object is created with no CKA_ID at all, which is not the same as an empty
// one; the intermediate, the root and one row's leaf need this.
void putCertificate(SoftHsmToken& token, const Bytes& der, std::optional<Bytes> id,
                    std::string_view label) {
  std::optional<std::span<const std::uint8_t>> id_span;
  // The span views the parameter `id`, which lives until this function returns and so outlasts the
  // import.
  if (id) id_span = *id;
  token.importCertificate(der, id_span, label);
}

void putKey(SoftHsmToken& token, EVP_PKEY* key, const Bytes& id, std::string_view label) {
  token.importPrivateKey(key, id, label);
}

// Leaf, intermediate and root, and the leaf's key under the leaf's CKA_ID.
void fullToken(SoftHsmToken& token) {
  // The only end-entity certificate here is the leaf, so a run can choose it even without a
  // thumbprint.
  putCertificate(token, pki().leaf, kLeafId, "leaf");
  putCertificate(token, pki().intermediate, std::nullopt, "intermediate");
  putCertificate(token, pki().root, std::nullopt, "root");
  putKey(token, testpki::rsaKey(0), kLeafId, "leaf key");
}

// "4c01" becomes "4C:01". The bridge is expected to accept this form.
std::string colonsUpper(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    if (i) out += ':';
    for (char c : hex.substr(i, 2)) out += static_cast<char>(std::toupper(c));
  }
  return out;
}

// "4c01" becomes "4c-01". The bridge is expected not to accept this form, so it matches no
// certificate.
std::string hyphens(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) out += (i ? "-" : "") + hex.substr(i, 2);
  return out;
}

// The error text as the bridge's line carries it: quotes, backslashes and control characters
// escaped, and '<', '>', '&' as \u00XX.
std::string jsonString(std::string_view text) {
  std::string out = "\"";
  // Read as unsigned so that bytes of 0x80 and above are not negative, which would send them into
  // the branch for control characters.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// `code` and `sent` are left out when empty, as the bridge leaves them out.
std::string failureLine(std::string_view stage, std::string_view error, bool matched,
                        std::string_view code = "", std::string_view sent = "") {
  // Joins the members in the fixed order in which the bridge prints them, because the tests
  // compare whole lines. Stage "module", error "x" and no match give
  // {"ok":false,"stage":"module","error":"x"} and a newline; a false match is left out, never
  // written as false.
  return "{\"ok\":false,\"stage\":" + jsonString(stage) + ",\"error\":" + jsonString(error) +
         (code.empty() ? "" : ",\"code\":" + jsonString(code)) +
         (sent.empty() ? "" : ",\"request_sent\":" + jsonString(sent)) +
         (matched ? ",\"matched_private_key\":true" : "") + "}\n";
}

// The "error" member of a failure line, unescaped (ASCII escapes only: enough for these texts).
std::string errorOf(const std::string& line) {
  // Finds the member by its text and undoes the escapes that jsonString writes. checkCase feeds
  // the result back into failureLine, so a wrongly decoded escape would show up as a difference in
  // the line.
  const std::string key = "\"error\":\"";
  std::size_t at = line.find(key);
  // No error member: the empty result then fails the comparison in the caller, which shows the
  // real output.
  if (at == std::string::npos) return {};
  std::string out;
  // Stops at the first quote that is not escaped; escaped quotes never reach this test, because
  // the loop body consumes them together with their backslash.
  for (std::size_t i = at + key.size(); i < line.size() && line[i] != '"'; ++i) {
    if (line[i] != '\\' || i + 1 >= line.size()) {
      out += line[i];
      continue;
    }
    char e = line[++i];
    if (e == 'n') {
      out += '\n';
    } else if (e == 'u' && i + 4 < line.size()) {
      out += static_cast<char>(std::stoi(line.substr(i + 1, 4), nullptr, 16));
      i += 4;
    } else {
      // An escaped quote or backslash stands for itself.
      out += e;
    }
  }
  return out;
}

// Makes literal text usable inside a pattern: "a.so" becomes "a\.so". Without this, dots in a
// module path would match any character, and backslashes or brackets would change the pattern's
// meaning.
std::string regexEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (std::string_view(R"(\^$.|?*+()[]{})").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// Continues after the inserted text, so a `to` that contains `from` is not replaced again. `from`
// must not be empty, since an empty text is found at every position.
void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
}

// Lines of the call log that start with `prefix` as whole words: "C_Login" is not
// "C_LoginUser", "C_Sign data_len=51" is "C_Sign data_len=51 rv=CKR_OK".
std::size_t countCalls(const std::vector<std::string>& log, std::string_view prefix) {
  return static_cast<std::size_t>(std::count_if(log.begin(), log.end(), [&](const auto& line) {
    // The character after the prefix has to be a space or the end of the line. So "C_Sign" does
    // not count "C_SignInit", while a longer prefix can also pin down arguments and the return
    // value.
    return line.starts_with(prefix) && (line.size() == prefix.size() || line[prefix.size()] == ' ');
  }));
}

// Which module file a row points the bridge at, and over which SoftHSM2 configuration; runCase
// turns each value into a path.
enum class Module {
  kShim,
  // The variant that offers C_GetFunctionList only, for the older way of obtaining the functions.
  kShimV2,
  kShimOverEmptySoftHsm,  // a SoftHSM2 without any initialised token
  kMissing,
  kDirectory,
  kNoEntryPoints,  // a real shared library that is no PKCS#11 module
};

// What the Operation asks for after the token stages. It decides at which transport stage a
// passing run ends: tls_probe, tls_preflight or fiscal_uncertain.
enum class Request { kTest, kFiscalPost, kFiscalGet };

// The PIN and the thumbprint are inserted as they are, without JSON escaping. Digits, hex, colons
// and hyphens, as the rows use them, need none.
std::string operationJson(Request request, std::string_view thumbprint, std::string_view pin) {
  std::string op = R"({"url":"https://127.0.0.3/ws","pin":")" + std::string(pin) +
                   R"(","certificate_thumbprint":")" + std::string(thumbprint) + "\",";
  switch (request) {
    case Request::kTest: return op + R"("mode":"test"})";
    case Request::kFiscalGet: return op + R"("mode":"fiscal","method":"GET"})";
    case Request::kFiscalPost:
      return op + R"("mode":"fiscal","method":"POST","content_type":"text/xml","body":"<a/>"})";
  }
  return op;
}

// One run and what it has to leave. The first fields are given by position, the rarer ones by name
// in `more`, so a row names only what differs from the defaults.
struct Case {
  const char* name;
  // Puts the objects on the token; returns the thumbprint for the Operation.
  std::function<std::string(SoftHsmToken&)> load;
  // Scripted lines for the test module. "fail C_Sign 1 X" makes the first C_Sign return X, "1+"
  // makes the first and all later calls do so; "fail_after" is used where a later row needs the
  // call itself to be carried out.
  std::string directives;  // the module's faults
  std::string stage;
  // The exact error text, or with `pattern` an ECMAScript pattern for it. "{module}" stands for
  // the canonical module path. A first capture group in a pattern is an object handle in hex
  // that the call log must show as read.
  std::string error;
  // The Response's "code": empty for a fixed text, which carries none.
  std::string code;
  // Rows use designated initialisers, which C++ accepts only in declaration order: `.matched`
  // before `.calls`, `.calls` before `.module`, and so on. A new field has to go where existing
  // rows still keep that order.
  struct Details {
    bool matched = false;  // "matched_private_key":true in the line
    // Lines of the call log starting with the text, and how many.
    std::vector<std::pair<std::string, std::size_t>> calls = {};
    Module module = Module::kShim;
    Request request = Request::kTest;
    // The PIN a default SoftHsmToken accepts; only the wrong-PIN row changes it.
    std::string pin = "1234";
    bool pattern = false;
    std::string sent = "";  // "request_sent", for a "fiscal_uncertain" line
  } more = {};
};

// For rows that need no objects, or that never get as far as reading any.
std::string noThumbprint(SoftHsmToken&) { return ""; }

std::string fullTokenByThumbprint(SoftHsmToken& token) {
  fullToken(token);
  return testpki::sha1Hex(pki().leaf);
}

// The same contents without naming the certificate: the leaf is then the only eligible one, so the
// choice is still clear.
std::string fullTokenNoThumbprint(SoftHsmToken& token) {
  fullToken(token);
  return "";
}

// What every finished run leaves: the module finalised as often as it was initialised by this
// client, nothing called after the last C_Finalize, never C_Logout, never a second C_Login.
void expectTokenReleased(const std::vector<std::string>& log) {
  // Only successful initialisations count. When the module answers that it was already
  // initialised, the log line does not end in CKR_OK, so no C_Finalize is expected from the
  // bridge.
  const std::size_t initialised =
      static_cast<std::size_t>(std::count_if(log.begin(), log.end(), [](const std::string& line) {
        return line.starts_with("C_Initialize ") && line.ends_with(" rv=CKR_OK");
      }));
  EXPECT_EQ(countCalls(log, "C_Finalize"), initialised);
  // The log can be empty, for instance when the module file is missing, and back() needs at least
  // one line.
  if (initialised > 0) {
    EXPECT_TRUE(log.back().starts_with("C_Finalize ")) << log.back();
  }
  EXPECT_EQ(countCalls(log, "C_Logout"), 0u);
  // At most one, not exactly one: many runs stop before the login.
  EXPECT_LE(countCalls(log, "C_Login"), 1u);
}

// Keeps the module's path next to the result, since error texts quote the path and the rows only
// write "{module}".
struct Outcome {
  BridgeRunResult run;
  ShimFiles shim;
  std::string module;  // canonical path
};

// Prepares the token, the module's configuration and the environment, then runs the bridge. The
// order matters: loading the token yields the thumbprint that goes into the Operation on standard
// input.
Outcome runCase(const Case& c, SoftHsmToken& token) {
  const std::string thumbprint = c.load(token);
  ShimFiles shim = token.writeShimConfig(c.directives);
  BridgeRunOptions options{.input = operationJson(c.more.request, thumbprint, c.more.pin)};
  options.env["VARLOW_SHIM_CONFIG"] = shim.config.string();
  // The default token; the case for an empty SoftHSM2 below overrides it.
  options.env["SOFTHSM2_CONF"] = token.softhsmConfig().string();
  fs::path module;
  switch (c.more.module) {
    case Module::kShim: module = test::shimPath(); break;
    case Module::kShimV2: module = test::shimV2Path(); break;
    // A name that is never created in the token's directory.
    case Module::kMissing: module = token.directory() / "missing.so"; break;
    case Module::kDirectory: module = token.directory(); break;
    case Module::kNoEntryPoints: {
      // libcrypto is linked into this test, so its file is there on every machine.
      // (On Windows OpenSSL is linked in: the test program itself, which exports nothing.)
      module = test::libraryPathOf(reinterpret_cast<void*>(&EVP_sha256));
      // Thrown, not recorded as a mismatch: without the library the row would test something else.
      if (module.empty()) throw std::runtime_error("cannot find libcrypto");
      break;
    }
    case Module::kShimOverEmptySoftHsm: {
      module = test::shimPath();
      // A separate token directory with its own configuration, so SoftHSM2 starts without any
      // initialised token, whatever the row's normal token holds.
      const fs::path empty = token.directory() / "empty";
      fs::create_directories(empty / "tokens");
      // The temporary stream is closed at the end of this statement, so the file is complete
      // before the bridge reads it.
      std::ofstream(empty / "softhsm2.conf")
          << "directories.tokendir = " << (empty / "tokens").string()
          << "\nobjectstore.backend = file\nlog.level = ERROR\n";
      options.env["SOFTHSM2_CONF"] = (empty / "softhsm2.conf").string();
      break;
    }
  }
  options.env["VARLOW_A3_PKCS11_LIB"] = module.string();
#ifdef _WIN32
  // One spelling per file on Windows (lower case), quoted in the error as a string literal is,
  // with its backslashes doubled; the path's own canonical form is tested with the module.
  auto canonical = platform::canonicalPath(module.string());
  std::string shown = varlow::quotedEscaped(canonical ? *canonical : module.string());
  // Drops the surrounding quotes, because the expected texts already have quotes around
  // "{module}".
  shown = shown.substr(1, shown.size() - 2);
  return {runBridgeProcess(options), shim, shown};
#else
  // Passing an error code keeps canonical() from throwing for the missing file; it returns an
  // empty path then, and the plain path is used instead.
  std::error_code ignored;
  fs::path canonical = fs::canonical(module, ignored);
  return {runBridgeProcess(options), shim,
          canonical.empty() ? module.string() : canonical.string()};
#endif
}

// Runs one row on a token of its own and compares the output line, the listed calls and the state
// in which the token was left. Only non-fatal expectations are used, so one failing row does not
// hide the others.
void checkCase(const Case& c) {
  SCOPED_TRACE(c.name);
  SoftHsmToken token;
  Outcome o = runCase(c, token);
  // The bridge exits with 0 even when a stage fails; the outcome is in the output line.
  EXPECT_EQ(o.run.exitStatus, 0);
  const std::vector<std::string> log = o.shim.lines();
  SCOPED_TRACE("call log:\n" + o.shim.text());

  std::string error = c.error;
  // In a pattern the path has to be escaped first; in an exact text it goes in as it is.
  replaceAll(error, "{module}", c.more.pattern ? regexEscape(o.module) : o.module);
  if (!c.more.pattern) {
    EXPECT_EQ(o.run.out, failureLine(c.stage, error, c.more.matched, c.code, c.more.sent));
  } else {
    // For patterns the line is rebuilt around the text actually received, so everything except the
    // error text is still compared exactly, and the text itself is matched below.
    const std::string got = errorOf(o.run.out);
    EXPECT_EQ(o.run.out, failureLine(c.stage, got, c.more.matched, c.code, c.more.sent));
    // The match refers into `got`, so `got` has to be a named string that lives as long as `m`.
    std::smatch m;
    EXPECT_TRUE(std::regex_match(got, m, std::regex(error))) << got << "\n  !~ " << error;
    // Greater than 1 only if the pattern matched and has a capture group; after a failed match the
    // result is empty and this step is skipped.
    if (m.size() > 1) {
      // The error text gives the handle in hex and the call log in decimal: 0x1f in the text has
      // to be looked up as 31.
      const std::string object = std::to_string(std::stoul(m[1].str(), nullptr, 16));
      EXPECT_GT(countCalls(log, "C_GetAttributeValue object=" + object), 0u)
          << "the handle in the text is an object that was read";
    }
  }
  // Each entry is a prefix with an exact count. Listing both "C_Login" and a longer form with
  // rv=CKR_OK, each with count 1, states that the one login made was a successful one.
  for (const auto& [call, count] : c.more.calls) EXPECT_EQ(countCalls(log, call), count) << call;
  expectTokenReleased(log);
}

// The first stages: from finding the file to settling on one token. No row here has objects on its
// token, as none gets far enough to read them.
TEST(TokenStages, OpeningTheModule) {
  // Only CKR_ARGUMENTS_BAD leads to a second C_Initialize with null arguments; a general error is
  // final after one call. The two rows without a token-present slot share their text but not their
  // code: a further C_GetSlotList with tokenPresent=0 tells a missing reader (reader_absent) from
  // a reader without a card (token_absent).
  const Case kCases[] = {
      {"module file missing",
       noThumbprint,
       "",
       "module",
       "Biblioteca PKCS11 SafeSign ausente",
       "",
       {.calls = {{"C_Initialize", 0}}, .module = Module::kMissing}},
      {"module path is a directory",
       noThumbprint,
       "",
       "open_module",
       R"(pkcs11: load "{module}": [^\n]+)",
       "module_unusable",
       {.module = Module::kDirectory, .pattern = true}},
      {"library without either entry point",
       noThumbprint,
       "",
       "open_module",
       R"(pkcs11: load "{module}": module exports neither C_GetInterface nor C_GetFunctionList)",
       "module_unusable",
       {.module = Module::kNoEntryPoints}},
      {"initialisation refused",
       noThumbprint,
       "fail C_Initialize 1 CKR_GENERAL_ERROR",
       "open_module",
       R"(pkcs11: initialize module "{module}": CKR_GENERAL_ERROR)",
       "module_unusable",
       {.calls = {{"C_Initialize", 1}}}},
      {"initialisation refused in both forms",
       noThumbprint,
       "fail C_Initialize 1+ CKR_ARGUMENTS_BAD",
       "open_module",
       R"(pkcs11: initialize module "{module}": OS-locking initialization failed: )"
       R"(CKR_ARGUMENTS_BAD; legacy initialization failed: CKR_ARGUMENTS_BAD)",
       "module_unusable",
       {.calls = {{"C_Initialize flags=0x2", 1}, {"C_Initialize args=null", 1}}}},
      {"slot list fails", noThumbprint, "fail C_GetSlotList 1 CKR_FUNCTION_FAILED", "open_module",
       "pkcs11: list token slots: CKR_FUNCTION_FAILED", "token_error"},
      {"mechanism list fails",
       noThumbprint,
       "fail C_GetMechanismList 1 CKR_DEVICE_ERROR",
       "open_module",
       R"(pkcs11: slot \d+ mechanisms: CKR_DEVICE_ERROR)",
       "token_error",
       {.pattern = true}},
      {"only the module's own uninitialised token",
       noThumbprint,
       "",
       "open_module",
       "pkcs11: no token-present slot holds an initialized token",
       "token_absent",
       {.calls = {{"C_Finalize", 1}}, .module = Module::kShimOverEmptySoftHsm}},
      {"no slot at all: no reader, or the smart-card service stopped",
       noThumbprint,
       "hide_uninitialized_slots",
       "open_module",
       "pkcs11: module has no token-present slots",
       "reader_absent",
       {.calls = {{"C_Finalize", 1}}, .module = Module::kShimOverEmptySoftHsm}},
      {"a reader without a card",
       noThumbprint,
       "hide_uninitialized_slots\nempty_slot",
       "open_module",
       "pkcs11: module has no token-present slots",
       "token_absent",
       {.calls = {{"C_GetSlotList tokenPresent=0", 1}, {"C_Finalize", 1}},
        .module = Module::kShimOverEmptySoftHsm}},
      {"two tokens",
       noThumbprint,
       "duplicate_token_slot",
       "open_module",
       "pkcs11: selector matches 2 tokens; add slot ID or serial number",
       "tokens_several",
       {.calls = {{"C_Finalize", 1}, {"C_OpenSession", 0}}}},
  };
  for (const Case& c : kCases) checkCase(c);
}

// Certificates are listed after the login, so a refused login ends the run at this stage without
// any object search.
TEST(TokenStages, ListingCertificatesLogsInOnce) {
  // Each refusal keeps its own code, because the user has to act differently on each: a wrong PIN,
  // a locked one and a pulled card must not be mixed up. In the device-error row the module is
  // started twice, but C_Login stays at one: recovery gives up rather than present the PIN again.
  const Case kCases[] = {
      {"wrong PIN",
       fullTokenNoThumbprint,
       "",
       "certificates",
       "pkcs11: login: CKR_PIN_INCORRECT",
       "pin_incorrect",
       {.calls = {{"C_Login", 1}, {"C_CloseSession", 1}, {"C_FindObjectsInit", 0}}, .pin = "4321"}},
      {"locked PIN",
       fullTokenNoThumbprint,
       "fail C_Login 1 CKR_PIN_LOCKED",
       "certificates",
       "pkcs11: login: CKR_PIN_LOCKED",
       "pin_locked",
       {.calls = {{"C_Login", 1}, {"C_CloseSession", 1}, {"C_FindObjectsInit", 0}}}},
      {"expired PIN",
       fullTokenNoThumbprint,
       "fail C_Login 1 CKR_PIN_EXPIRED",
       "certificates",
       "pkcs11: login: CKR_PIN_EXPIRED",
       "pin_expired",
       {.calls = {{"C_Login", 1}}}},
      {"a PIN the token will not take",
       fullTokenNoThumbprint,
       "fail C_Login 1 CKR_PIN_LEN_RANGE",
       "certificates",
       "pkcs11: login: CKR_PIN_LEN_RANGE",
       "pin_invalid",
       {.calls = {{"C_Login", 1}}}},
      {"a login refused without saying why is not taken for a wrong PIN",
       fullTokenNoThumbprint,
       "fail C_Login 1 CKR_GENERAL_ERROR",
       "certificates",
       "pkcs11: login: CKR_GENERAL_ERROR",
       "token_error",
       {.calls = {{"C_Login", 1}}}},
      {"card pulled at the login",
       fullTokenNoThumbprint,
       "fail C_Login 1 CKR_DEVICE_REMOVED",
       "certificates",
       "pkcs11: login: CKR_DEVICE_REMOVED",
       "token_removed",
       {.calls = {{"C_Login", 1}}}},
      {"device error after the login: recovery may not log in again",
       fullTokenNoThumbprint,
       "fail C_FindObjectsInit 1 CKR_DEVICE_ERROR",
       "certificates",
       "pkcs11: token removed or reset during the run (CKR_DEVICE_ERROR); a new run will log in "
       "again: pkcs11: obtain PIN: Login automatico repetido impedido para proteger o cartao",
       "token_removed",
       {.calls = {{"C_Login", 1}, {"C_Initialize", 2}, {"C_Finalize", 2}}}},
      {"the only certificate object does not parse",
       [](SoftHsmToken& token) {
         // Bytes that cannot be parsed as a certificate. As no other certificate is present, the
         // parse error itself is reported; beside a usable leaf such an object is passed over, as
         // a later test shows.
         const std::uint8_t kNotDer[] = {0x30, 0x03, 0x02, 0x01};
         token.importCertificateValue(kNotDer, kLeafId, "broken");
         // A good key is present, so the unreadable certificate is the only reason for the
         // failure.
         putKey(token, testpki::rsaKey(0), kLeafId, "leaf key");
         return std::string();
       },
       "",
       "certificates",
       R"(certificate object 0x([0-9a-f]+): parse CKA_VALUE: [^\n]+)",
       "token_error",
       {.calls = {{"C_Login", 1}}, .pattern = true}},
  };
  for (const Case& c : kCases) checkCase(c);
}

// Which certificate is taken, with and without a thumbprint. Rows that reach tls_probe prove the
// right choice, since the key proof only passes for the leaf that goes with the key.
TEST(TokenStages, ChoosingTheCertificate) {
  const std::string kNotFound = "Certificado vinculado nao localizado no SafeSign";
  const std::string kAmbiguous =
      "Mais de um certificado elegivel; selecione o certificado no Varlow";
  // Makes a loader that fills the full token, adds one more certificate if given and returns the
  // thumbprint. `other` points into pki(), whose data lives until the process ends.
  auto leafAnd = [](const Bytes* other, std::function<std::string()> thumbprint) {
    // Captured by value, because the loader runs after leafAnd has returned.
    return [other, thumbprint](SoftHsmToken& token) {
      fullToken(token);
      // The added certificate gets the leaf's CKA_ID, so the ID cannot help to choose between the
      // two.
      if (other) putCertificate(token, *other, kLeafId, "other");
      return thumbprint();
    };
  };
  // Two copies of the same certificate count as two and are ambiguous; they are not merged. A
  // thumbprint of an expired or CA certificate finds nothing, although an eligible leaf is there:
  // a given thumbprint is never replaced by another choice.
  const Case kCases[] = {
      {"no certificate objects",
       [](SoftHsmToken& token) {
         // A key alone: the login succeeds, but there is no certificate to look for a key with.
         putKey(token, testpki::rsaKey(0), kLeafId, "leaf key");
         return std::string();
       },
       "", "certificate", kNotFound, ""},
      {"two eligible, no thumbprint",
       leafAnd(&pki().other_leaf, [] { return std::string(); }),
       "",
       "certificate",
       kAmbiguous,
       "",
       {.calls = {{"C_FindObjectsInit", 1}}}},
      {"the same certificate twice", leafAnd(&pki().leaf, [] { return std::string(); }), "",
       "certificate", kAmbiguous, ""},
      {"upper case with colons selects the leaf among two",
       leafAnd(&pki().other_leaf, [] { return colonsUpper(testpki::sha1Hex(pki().leaf)); }),
       "",
       "tls_probe",
       std::string(kTransportText),
       "connect_failed",
       {.matched = true}},
      {"hyphens between byte pairs match nothing",
       leafAnd(nullptr, [] { return hyphens(testpki::sha1Hex(pki().leaf)); }), "", "certificate",
       kNotFound, ""},
      {"thumbprint of an expired certificate",
       leafAnd(&pki().expired_leaf, [] { return testpki::sha1Hex(pki().expired_leaf); }), "",
       "certificate", kNotFound, ""},
      {"thumbprint of a CA certificate",
       leafAnd(&pki().ca_leaf, [] { return testpki::sha1Hex(pki().ca_leaf); }), "", "certificate",
       kNotFound, ""},
      {"expired, CA, intermediate and root are not eligible: the leaf is the one",
       [](SoftHsmToken& token) {
         // Five certificates in all, four of them ineligible for different reasons, so no
         // thumbprint is needed to settle on the leaf.
         fullToken(token);
         putCertificate(token, pki().expired_leaf, kLeafId, "expired");
         putCertificate(token, pki().ca_leaf, kLeafId, "ca");
         return std::string();
       },
       "",
       "tls_probe",
       std::string(kTransportText),
       "connect_failed",
       {.matched = true}},
  };
  for (const Case& c : kCases) checkCase(c);
}

// The key is searched by the certificate's CKA_ID and then proven: the token signs once and the
// signature is checked against the certificate's public key before any connection is made.
TEST(TokenStages, ProvingThePrivateKey) {
  const std::string kSignFailed = "assinatura local da chave candidata falhou: ";
  // Makes a loader for the leaf and any number of keys, each with its own CKA_ID. Passing
  // std::nullopt for `leaf_id` leaves the certificate without one, so that no key can be matched
  // by ID.
  auto leafWithKeys = [](std::vector<std::pair<EVP_PKEY*, Bytes>> keys,
                         std::optional<Bytes> leaf_id = kLeafId) {
    return [keys, leaf_id](SoftHsmToken& token) {
      putCertificate(token, pki().leaf, leaf_id, "leaf");
      int n = 0;
      // The counter is raised before use, so the labels are "key 1", "key 2" and so on, in the
      // order of the list.
      for (const auto& [key, id] : keys) putKey(token, key, id, "key " + std::to_string(++n));
      // The thumbprint fixes the certificate, which leaves the key as the only open question.
      return testpki::sha1Hex(pki().leaf);
    };
  };
  // The calls show how far each run got. An ambiguous or unusable key never reaches C_SignInit, a
  // foreign key signs once and fails in the comparison, and a refused signature is not tried
  // again. The same key twice under one ID is no help to a certificate that has no ID.
  const Case kCases[] = {
      {"EC certificate: no key search",
       [](SoftHsmToken& token) {
         // The EC pair belongs together, so only the key type can stop the run. One object search
         // in total, the one for certificates, shows that no private key was looked for.
         putCertificate(token, pki().ec_leaf, kLeafId, "ec");
         putKey(token, testpki::ecKey(), kLeafId, "ec key");
         return std::string();
       },
       "",
       "private_key",
       "certificado nao possui chave publica RSA",
       "certificate_unsupported",
       {.calls = {{"C_FindObjectsInit CKA_CLASS=CKO_PRIVATE_KEY rv=CKR_OK", 0},
                  {"C_FindObjectsInit", 1}}}},
      {"no private key",
       leafWithKeys({}),
       "",
       "private_key",
       "SafeSign nao apresentou chave privada apos login; confira permissao do token",
       "key_not_found",
       {.calls = {{"C_FindObjectsInit CKA_CLASS=CKO_PRIVATE_KEY rv=CKR_OK", 1}}}},
      {"two keys, neither with the certificate's CKA_ID",
       leafWithKeys({{testpki::rsaKey(0), {0x01}}, {testpki::rsaKey(3), {0x02}}}),
       "",
       "private_key",
       "multiplas chaves no token sem identificador correspondente; busca interrompida para "
       "evitar escolha incorreta",
       "keys_ambiguous",
       {.calls = {{"C_SignInit", 0}, {"C_Sign", 0}}}},
      {"certificate without CKA_ID, two keys",
       leafWithKeys({{testpki::rsaKey(0), kLeafId}, {testpki::rsaKey(3), kLeafId}}, std::nullopt),
       "",
       "private_key",
       "multiplas chaves no token sem identificador correspondente; busca interrompida para "
       "evitar escolha incorreta",
       "keys_ambiguous",
       {.calls = {{"C_Sign", 0}}}},
      {"the key does not belong to the certificate",
       leafWithKeys({{testpki::rsaKey(3), kLeafId}}),
       "",
       "private_key",
       "assinatura local nao corresponde ao certificado; nenhuma operacao TLS executada",
       "key_mismatch",
       {.calls = {{"C_Sign data_len=51 rv=CKR_OK", 1}}}},
      {"signing refused",
       leafWithKeys({{testpki::rsaKey(0), kLeafId}}),
       "fail C_Sign 1 CKR_KEY_FUNCTION_NOT_PERMITTED",
       "private_key",
       kSignFailed + "CKR_KEY_FUNCTION_NOT_PERMITTED",
       "token_signature_failed",
       {.calls = {{"C_Sign", 1}, {"C_Login", 1}}}},
      {"CKM_RSA_PKCS missing from the token",
       leafWithKeys({{testpki::rsaKey(0), kLeafId}}),
       "drop_mechanism CKM_RSA_PKCS",
       "private_key",
       kSignFailed +
           R"(pkcs11: varlow-test has neither standard mechanism 0x1 nor usable alias "rsa-pkcs" )"
           "for signing",
       "token_signature_failed",
       {.calls = {{"C_SignInit", 0}}}},
      {"mechanism details unreadable: opening goes on, signing has no CKF_SIGN",
       leafWithKeys({{testpki::rsaKey(0), kLeafId}}),
       "fail C_GetMechanismInfo 1+ CKR_FUNCTION_FAILED",
       "private_key",
       kSignFailed +
           R"(pkcs11: varlow-test has neither standard mechanism 0x1 nor usable alias "rsa-pkcs" )"
           "for signing",
       "token_signature_failed",
       {.calls = {{"C_SignInit", 0}}}},
      {"an EC key is the only key",
       leafWithKeys({{testpki::ecKey(), {0x09}}}),
       "",
       "private_key",
       kSignFailed + R"(pkcs11: key algorithm "ec" does not match requested "rsa")",
       "token_signature_failed",
       {.calls = {{"C_SignInit", 0}}}},
      // The token would want the PIN again for the signature; it is never asked to sign.
      {"the certificate's key wants its PIN for every signature",
       [](SoftHsmToken& token) {
         putCertificate(token, pki().leaf, kLeafId, "leaf");
         // The expected text quotes this label, so the two have to change together.
         token.importPrivateKey(testpki::rsaKey(0), kLeafId, "leaf key",
                                /*alwaysAuthenticate=*/true);
         return testpki::sha1Hex(pki().leaf);
       },
       "",
       "private_key",
       kSignFailed +
           R"(pkcs11: key "leaf key" has CKA_ALWAYS_AUTHENTICATE set: the token wants the PIN )"
           "again before every signature with it, and the PIN is presented once per run; the "
           "bridge does not sign with this key",
       "key_needs_pin_per_signature",
       {.calls = {{"C_Login", 1}, {"C_SignInit", 0}, {"C_Sign", 0}}}},
  };
  for (const Case& c : kCases) checkCase(c);
}

// Two initialised tokens (and SoftHSM2's empty one): "first" holds the leaf and its key, "second"
// the other leaf and its key. With a thumbprint, the token holding that certificate is found in a
// public session per token, without login, and the run goes on with it alone: one login, on it.
TEST(TokenStages, WithSeveralTokensTheCertificatePicksItsToken) {
  // The same text as without a thumbprint: when the thumbprint does not settle the choice, the
  // original refusal stands.
  const std::string kSeveral = "pkcs11: selector matches 2 tokens; add slot ID or serial number";
  // Makes a loader for two tokens. Normally each holds its own certificate and key; with
  // `leaf_on_both` the second holds the leaf and its key as well, so the thumbprint fits twice.
  auto twoTokens = [](std::function<std::string()> thumbprint, bool leaf_on_both = false) {
    return [thumbprint, leaf_on_both](SoftHsmToken& token) {
      putCertificate(token, pki().leaf, kLeafId, "leaf");
      putKey(token, testpki::rsaKey(0), kLeafId, "leaf key");
      // The imports below go to the token added here, not to the first one.
      token.addToken("second");
      putCertificate(token, leaf_on_both ? pki().leaf : pki().other_leaf, kLeafId, "other");
      // The key follows the certificate: rsaKey(0) for the leaf, rsaKey(3) for the other leaf, so
      // the proof passes on whichever token is picked.
      putKey(token, testpki::rsaKey(leaf_on_both ? 0 : 3), kLeafId, "other key");
      return thumbprint();
    };
  };
  const std::vector<std::pair<std::string, std::size_t>> kPicked = {
      // Two public sessions, one a token, then the run's own session.
      {"C_OpenSession", 3},
      {"C_Login", 1},
      {"C_Login user=CKU_USER pin_len=4 rv=CKR_OK", 1},
      {"C_SignInit mechanism=CKM_RSA_PKCS rv=CKR_OK", 1},
      {"C_Sign data_len=51 rv=CKR_OK", 1},
  };
  // When the third C_OpenSession fails, it is the run's own session, after both tokens were
  // searched. Four sessions in total, not six, show that the restart goes straight back to the
  // token already picked. When the search of one token fails, a match on the other is not enough,
  // and the reason is added on a second line.
  const Case kCases[] = {
      {"the first token's certificate",
       twoTokens([] { return testpki::sha1Hex(pki().leaf); }),
       "",
       "tls_probe",
       std::string(kTransportText),
       "connect_failed",
       {.matched = true, .calls = kPicked}},
      {"the second token's certificate, written with colons",
       twoTokens([] { return colonsUpper(testpki::sha1Hex(pki().other_leaf)); }),
       "",
       "tls_probe",
       std::string(kTransportText),
       "connect_failed",
       {.matched = true, .calls = kPicked}},
      {"a fiscal POST on the second token",
       twoTokens([] { return testpki::sha1Hex(pki().other_leaf); }),
       "",
       "tls_preflight",
       std::string(kTransportText),
       "connect_failed",
       {.calls = kPicked, .request = Request::kFiscalPost}},
      // The token picked is the one found again when it is back after a recovery before the
      // login.
      {"the picked token goes away before the login and comes back",
       twoTokens([] { return testpki::sha1Hex(pki().other_leaf); }),
       "fail C_OpenSession 3 CKR_TOKEN_NOT_PRESENT",
       "tls_probe",
       std::string(kTransportText),
       "connect_failed",
       {.matched = true,
        .calls = {{"C_OpenSession", 4}, {"C_Login", 1}, {"C_Initialize", 2}, {"C_Sign", 1}}}},
      {"no thumbprint",
       twoTokens([] { return std::string(); }),
       "",
       "open_module",
       kSeveral,
       "tokens_several",
       {.calls = {{"C_OpenSession", 0}, {"C_Login", 0}}}},
      {"a thumbprint on neither token",
       twoTokens([] { return testpki::sha1Hex(pki().expired_leaf); }),
       "",
       "open_module",
       kSeveral,
       "tokens_several",
       {.calls = {{"C_OpenSession", 2}, {"C_Login", 0}}}},
      {"the same certificate on both tokens",
       twoTokens([] { return testpki::sha1Hex(pki().leaf); }, /*leaf_on_both=*/true),
       "",
       "open_module",
       kSeveral,
       "tokens_several",
       {.calls = {{"C_OpenSession", 2}, {"C_Login", 0}}}},
      // A token that cannot be read might hold the certificate too: no choice then.
      {"a token whose certificates cannot be read",
       twoTokens([] { return testpki::sha1Hex(pki().leaf); }),
       "fail C_FindObjectsInit 2 CKR_DEVICE_ERROR",
       "open_module",
       regexEscape(kSeveral) + R"(\npkcs11: token \d+ public certificates: CKR_DEVICE_ERROR)",
       "tokens_several",
       {.calls = {{"C_OpenSession", 2}, {"C_Login", 0}}, .pattern = true}},
  };
  for (const Case& c : kCases) checkCase(c);
}

// A token pulled out or reset after the login: the module is started again, the login is lost
// with it and the PIN is not presented twice; the text names the return value and what it means.
TEST(TokenStages, ATokenRemovedOrResetAfterTheLoginIsNamed) {
  // The bridge's own refusal to present the PIN again. It comes from recovery, before the module
  // is called, which is why C_Login stays at one.
  const std::string kRefused =
      "pkcs11: obtain PIN: Login automatico repetido impedido para proteger o cartao";
  // Builds the text around the return value that triggered the recovery; the rows put the step
  // that was interrupted in front of it.
  const auto removed = [&](std::string_view rv) {
    return "pkcs11: token removed or reset during the run (" + std::string(rv) +
           "); a new run will log in again: " + kRefused;
  };
  // The first C_FindObjectsInit lists the certificates and the second searches for the key, so
  // failing the second hits the run after its login. A fault in C_SignInit leaves C_Sign at zero;
  // a fault in C_Sign itself counts as one call and is not repeated.
  const Case kCases[] = {
      {"removed during the key search",
       fullTokenByThumbprint,
       "fail C_FindObjectsInit 2 CKR_DEVICE_REMOVED",
       "private_key",
       "busca de chaves privadas: " + removed("CKR_DEVICE_REMOVED"),
       "token_removed",
       {.calls = {{"C_Login", 1}, {"C_Initialize", 2}, {"C_Sign", 0}}}},
      {"not present during the key search",
       fullTokenByThumbprint,
       "fail C_FindObjectsInit 2 CKR_TOKEN_NOT_PRESENT",
       "private_key",
       "busca de chaves privadas: " + removed("CKR_TOKEN_NOT_PRESENT"),
       "token_removed",
       {.calls = {{"C_Login", 1}, {"C_Initialize", 2}, {"C_Sign", 0}}}},
      {"device error during the proof's signature",
       fullTokenByThumbprint,
       "fail C_Sign 1 CKR_DEVICE_ERROR",
       "private_key",
       "assinatura local da chave candidata falhou: " + removed("CKR_DEVICE_ERROR"),
       "token_removed",
       {.calls = {{"C_Login", 1}, {"C_Initialize", 2}, {"C_Sign", 1}}}},
      {"module reset during the proof's signature",
       fullTokenByThumbprint,
       "fail C_SignInit 1 CKR_CRYPTOKI_NOT_INITIALIZED",
       "private_key",
       "assinatura local da chave candidata falhou: " + removed("CKR_CRYPTOKI_NOT_INITIALIZED"),
       "token_removed",
       {.calls = {{"C_Login", 1}, {"C_Initialize", 2}, {"C_Sign", 0}}}},
  };
  for (const Case& c : kCases) checkCase(c);
}

// The calls of a run that passes every token stage: one session, one login, one proof signature.
const std::vector<std::pair<std::string, std::size_t>> kOnePassCalls = {
    {"C_Initialize", 1},
    {"C_OpenSession", 1},
    {"C_Login user=CKU_USER pin_len=4 rv=CKR_OK", 1},
    {"C_FindObjectsInit CKA_CLASS=CKO_PRIVATE_KEY rv=CKR_OK", 1},
    {"C_SignInit mechanism=CKM_RSA_PKCS rv=CKR_OK", 1},
    {"C_Sign", 1},
    {"C_Sign data_len=51 rv=CKR_OK", 1},
    {"C_Finalize", 1},
};

// The request is bound to fail to connect, so a transport error here means that every token stage
// has passed. Which stage is named depends on the kind of request.
TEST(TokenStages, PassingEveryTokenStageReachesTheTransport) {
  const std::string transport(kTransportText);
  // A POST is preceded by a preflight, and its failure is reported without the matched key. A GET
  // has no such step: its failure is fiscal_uncertain, with "none" as the part of the request that
  // was sent. If the token is absent at the first session, no PIN has been presented yet, so the
  // restart may log in normally.
  const Case kCases[] = {
      {"test mode",
       fullTokenByThumbprint,
       "",
       "tls_probe",
       transport,
       "connect_failed",
       {.matched = true, .calls = kOnePassCalls}},
      {"test mode, module with C_GetFunctionList only",
       fullTokenByThumbprint,
       "",
       "tls_probe",
       transport,
       "connect_failed",
       {.matched = true,
        .calls = {{"C_GetInterface", 0},
                  {"C_GetFunctionList", 1},
                  {"C_Login", 1},
                  {"C_Sign", 1},
                  {"C_Finalize", 1}},
        .module = Module::kShimV2}},
      {"fiscal POST: the preflight fails, nothing is matched yet",
       fullTokenByThumbprint,
       "",
       "tls_preflight",
       transport,
       "connect_failed",
       {.calls = kOnePassCalls, .request = Request::kFiscalPost}},
      {"fiscal GET",
       fullTokenByThumbprint,
       "",
       "fiscal_uncertain",
       transport,
       "connect_failed",
       {.matched = true, .calls = kOnePassCalls, .request = Request::kFiscalGet, .sent = "none"}},
      {"the only key has another CKA_ID: the fall-back proves it",
       [](SoftHsmToken& token) {
         putCertificate(token, pki().leaf, kLeafId, "leaf");
         // A single key is accepted in spite of its different CKA_ID, since there is nothing to
         // confuse it with, and the proof still has to show that it fits the certificate.
         putKey(token, testpki::rsaKey(0), {0x77}, "other id");
         return std::string();
       },
       "",
       "tls_probe",
       transport,
       "connect_failed",
       {.matched = true, .calls = {{"C_Sign", 1}}}},
      {"an unparsable certificate object beside the leaf is not reported",
       [](SoftHsmToken& token) {
         // The unreadable object is put on the token before the full contents, and has no CKA_ID.
         const std::uint8_t kNotDer[] = {0x04, 0x00};
         token.importCertificateValue(kNotDer, std::nullopt, "broken");
         return fullTokenByThumbprint(token);
       },
       "",
       "tls_probe",
       transport,
       "connect_failed",
       {.matched = true, .calls = {{"C_Login", 1}}}},
      {"module already initialised: never finalised by us",
       fullTokenByThumbprint,
       "fail_after C_Initialize 1 CKR_CRYPTOKI_ALREADY_INITIALIZED",
       "tls_probe",
       transport,
       "connect_failed",
       {.matched = true, .calls = {{"C_Initialize", 1}, {"C_Finalize", 0}, {"C_Login", 1}}}},
      {"token absent at the first session, back for the retry: one normal login",
       fullTokenByThumbprint,
       "fail C_OpenSession 1 CKR_TOKEN_NOT_PRESENT",
       "tls_probe",
       transport,
       "connect_failed",
       {.matched = true,
        .calls = {{"C_OpenSession", 2}, {"C_Login", 1}, {"C_Initialize", 2}, {"C_Finalize", 2}}}},
  };
  for (const Case& c : kCases) checkCase(c);
}

// Not a check: the figure for the performance notes. Start of the process to the proof's
// signature in the call log, and to the end of the process, over several runs.
TEST(TokenStages, ReportsTheTimeToTheEndOfTheProof) {
  // One token serves all runs, so the cost of creating it stays out of the measured times.
  SoftHsmToken token;
  const std::string thumbprint = fullTokenByThumbprint(token);
  // An odd number, so that the median is one measured value: index 4 of nine sorted values.
  constexpr int kRuns = 9;
  std::vector<double> to_proof, to_exit;
  for (int i = 0; i < kRuns; ++i) {
    // A separate name for each run, so that a C_Sign logged by an earlier run is not taken for
    // this one's.
    ShimFiles shim = token.writeShimConfig("", "run" + std::to_string(i));
    BridgeRunOptions options{.input = operationJson(Request::kTest, thumbprint, "1234")};
    options.env = {{"VARLOW_SHIM_CONFIG", shim.config.string()},
                   {"SOFTHSM2_CONF", token.softhsmConfig().string()},
                   {"VARLOW_A3_PKCS11_LIB", test::shimPath()}};
    const auto start = std::chrono::steady_clock::now();
    // The bridge runs on a thread of its own while this one watches the log. `options` is captured
    // by reference, which holds because the result is fetched before the loop body ends.
    auto child = std::async(std::launch::async, [&] { return runBridgeProcess(options); });
    std::optional<std::chrono::steady_clock::time_point> signed_at;
    // Waits at most one millisecond per round. The time of the proof is when the signature is
    // first seen in the log, so it lies slightly after the signature itself.
    while (child.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
      // Once the signature has been seen, the log is no longer read and the first time is kept.
      if (!signed_at && countCalls(shim.lines(), "C_Sign") > 0) {
        signed_at = std::chrono::steady_clock::now();
      }
    }
    // Taken as soon as the loop sees the process finished, before the result is unpacked and
    // checked.
    const auto end = std::chrono::steady_clock::now();
    BridgeRunResult r = child.get();
    ASSERT_EQ(r.exitStatus, 0);
    // Times count only for a run that passed all token stages; a run that failed early would look
    // fast.
    ASSERT_EQ(r.out, failureLine("tls_probe", kTransportText, /*matched=*/true, "connect_failed"));
    auto ms = [&](auto t) { return std::chrono::duration<double, std::milli>(t - start).count(); };
    to_exit.push_back(ms(end));
    // If the process ended before the signature was noticed, the end of the run is used, which can
    // only make the figure larger.
    to_proof.push_back(ms(signed_at.value_or(end)));
  }
  // Takes a copy, so sorting leaves the measured order untouched. The median keeps one slow run,
  // such as a cold first start, from shifting the figure.
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  // Printed for a reader of the test output; no limit is set, so a slow machine does not fail the
  // test.
  std::printf(
      "[ timing ] full token run on SoftHSM2, median of %d: start to proof signature "
      "%.1f ms, start to exit %.1f ms\n",
      kRuns, median(to_proof), median(to_exit));
}

}  // namespace
}  // namespace varlow::testing
