#include "tokenclient/client.hpp"

#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include "base/hash.hpp"
#include "base/openssl_ptr.hpp"
#include "pkcs11-shim/softhsm_fixture.hpp"
#include "platform/path.hpp"
#include "support/test_pki.hpp"
#include "tokenclient/text.hpp"

namespace varlow {
namespace {

using test::ShimFiles;
using test::shimPath;
using test::shimV2Path;
using test::SoftHsmToken;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// The suite token's user PIN: text that no call log line can hold by chance.
constexpr std::string_view kPin = "pin-Q7x!";

// What the run's supplier answers a second request with.
constexpr std::string_view kRepeatedLoginRefused = "second PIN request refused";
const std::string kObtainPinRefused = "pkcs11: obtain PIN: " + std::string(kRepeatedLoginRefused);

// The PIN as the run supplies it: handed out once, from whichever thread asks first, and every
// later request refused; the copy handed out is the client's, the buffer stays until wiped.
class OncePin {
 public:
  explicit OncePin(std::string_view pin) : pin_(SecretBuffer::copyOf(pin)) {}
  Result<SecretBuffer> supplyPIN() {
    if (requests_.fetch_add(1) > 0) return fail(std::string(kRepeatedLoginRefused));
    return SecretBuffer::copyOf(pin_.bytes());
  }
  void wipePIN() { pin_.wipe(); }
  int loginAttempts() const { return requests_.load(); }
  const SecretBuffer& buffer() const { return pin_; }

 private:
  SecretBuffer pin_;
  std::atomic<int> requests_{0};
};

class RunPin {
 public:
  explicit RunPin(std::string_view pin = kPin) : vault_(pin) {}

  PinSupplier supplier() {
    return [this](const Deadline&, const PinRequest& request) {
      EXPECT_EQ(request.purpose, "login");
      EXPECT_EQ(request.userType, CKU_USER);
      EXPECT_EQ(request.userName, "");
      return vault_.supplyPIN();
    };
  }
  int requests() const { return vault_.loginAttempts(); }
  OncePin& vault() { return vault_; }

 private:
  OncePin vault_;
};

// A supplier that hands the PIN out on every request, for the cases that show what the client
// itself would do without the run's refusal.
PinSupplier generousSupplier(std::atomic<int>& requests) {
  return [&requests](const Deadline&, const PinRequest&) -> Result<SecretBuffer> {
    ++requests;
    return SecretBuffer::copyOf(kPin);
  };
}

std::vector<std::uint8_t> derOf(X509* certificate) {
  unsigned char* der = nullptr;
  int n = i2d_X509(certificate, &der);
  std::vector<std::uint8_t> out(der, der + (n > 0 ? n : 0));
  OPENSSL_free(der);
  return out;
}

bool moduleLoaded(const std::string& path) {
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle) dlclose(handle);
  return handle != nullptr;
}

// Calls of `function` the module answered with CKR_OK.
std::size_t countOk(const ShimFiles& shim, std::string_view function) {
  std::size_t n = 0;
  for (const std::string& line : shim.lines()) {
    if (line.starts_with(std::string(function) + " ") && line.ends_with(" rv=CKR_OK")) ++n;
  }
  return n;
}

// Succeeds when the call log holds lines starting with `prefixes` in this order, other lines
// allowed in between.
::testing::AssertionResult logHasInOrder(const ShimFiles& shim,
                                         std::vector<std::string_view> prefixes) {
  std::size_t next = 0;
  for (const std::string& line : shim.lines()) {
    if (next < prefixes.size() && line.starts_with(prefixes[next])) ++next;
  }
  if (next == prefixes.size()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "no line starting with \"" << prefixes[next]
                                       << "\" in its place in the call log:\n"
                                       << shim.text();
}

// Whether SoftHSM2, loaded in this process behind the shim, is initialised.
bool softHsmInitialised() {
  void* softhsm = dlopen(test::kSoftHsmModule, RTLD_NOW | RTLD_NOLOAD);
  if (!softhsm) return false;
  auto get_list = reinterpret_cast<CK_C_GetFunctionList>(dlsym(softhsm, "C_GetFunctionList"));
  CK_FUNCTION_LIST* f = nullptr;
  CK_INFO info{};
  bool initialised = get_list && get_list(&f) == CKR_OK &&
                     f->C_GetInfo(&info) != CKR_CRYPTOKI_NOT_INITIALIZED;
  dlclose(softhsm);
  return initialised;
}

// What must hold after every client of the shim has closed, whatever happened: every session
// it opened was closed, nobody logged out, the module behind the shim is not left initialised,
// and the shim is unloaded.
void expectNothingLeft(const ShimFiles& shim, const char* module = shimPath()) {
  EXPECT_EQ(countOk(shim, "C_OpenSession"), shim.count("C_CloseSession")) << shim.text();
  EXPECT_EQ(shim.count("C_Logout"), 0u);
  EXPECT_FALSE(softHsmInitialised()) << shim.text();
  EXPECT_FALSE(moduleLoaded(module));
}

// A SoftHSM2 configuration whose token directory holds no initialised token, in force while the
// object lives: SoftHSM2 then shows only its free, uninitialised slot.
class EmptySoftHsm {
 public:
  EmptySoftHsm() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "varlow-softhsm-empty-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp " + pattern);
    dir_ = pattern;
    std::filesystem::create_directory(dir_ / "tokens");
    std::ofstream(dir_ / "softhsm2.conf") << "directories.tokendir = " << (dir_ / "tokens").string()
                                          << "\nobjectstore.backend = file\nlog.level = ERROR\n";
    if (const char* old = std::getenv("SOFTHSM2_CONF")) saved_ = old;
    ::setenv("SOFTHSM2_CONF", (dir_ / "softhsm2.conf").c_str(), 1);
  }
  ~EmptySoftHsm() {
    if (saved_) {
      ::setenv("SOFTHSM2_CONF", saved_->c_str(), 1);
    } else {
      ::unsetenv("SOFTHSM2_CONF");
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  EmptySoftHsm(const EmptySoftHsm&) = delete;
  EmptySoftHsm& operator=(const EmptySoftHsm&) = delete;

 private:
  std::filesystem::path dir_;
  std::optional<std::string> saved_;
};

// One SoftHSM2 token for the suite, reached through the shim as the bridge reaches a token (no
// selector; the shim hides SoftHSM2's uninitialised slot). It holds:
//   k1   RSA-2048 private key, CKA_ID 01, and its certificate c1 with CKA_ID 01;
//   c2   a certificate without CKA_ID (its key is not on the token);
//   ec   a P-256 private key, CKA_ID 02;
//   dup  two RSA private keys with the same label and CKA_ID aa;
//   junk a certificate object whose CKA_VALUE is not a certificate.
class TokenClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    try {
      SoftHsmToken::Options options;
      options.pin = kPin;
      token_ = new SoftHsmToken(options);
      build();
    } catch (const std::exception& e) {
      setup_error_ = e.what();
    }
  }
  static void TearDownTestSuite() {
    delete token_;
    token_ = nullptr;
  }
  void SetUp() override { ASSERT_EQ(setup_error_, ""); }

  static EVP_PKEY* k1Key() { return testpki::rsaKey(0, 2048); }

  static void build() {
    c1_der_ = testpki::makeCertificate({.subject = {{"CN", "c1"}}, .key = k1Key()});
    token_->importPrivateKey(k1Key(), std::vector<std::uint8_t>{0x01}, "k1");
    token_->importCertificate(c1_der_, std::vector<std::uint8_t>{0x01}, "c1");
    c2_der_ = testpki::makeCertificate({.subject = {{"CN", "c2"}}, .key = testpki::rsaKey(0)});
    token_->importCertificate(c2_der_, std::nullopt, "c2");
    token_->importPrivateKey(testpki::ecKey(), std::vector<std::uint8_t>{0x02}, "ec");
    for (std::size_t i = 1; i <= 2; ++i) {
      token_->importPrivateKey(testpki::rsaKey(i), std::vector<std::uint8_t>{0xaa}, "dup");
    }
    std::string_view junk = "this is not a certificate";
    token_->importCertificateValue(
        std::span(reinterpret_cast<const std::uint8_t*>(junk.data()), junk.size()),
        std::vector<std::uint8_t>{0x03}, "junk");
  }

  // A shim configuration of this test's own (a fresh call log), hiding the uninitialised slot
  // unless `hide` is false.
  static ShimFiles shim(std::string_view directives = "", bool hide = true) {
    static int serial = 0;
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    name += "-" + std::to_string(++serial);
    std::string text = hide ? "hide_uninitialized_slots\n" : "";
    text += directives;
    return token_->writeShimConfig(text, name);
  }

  static OpenSettings settings(PinSupplier supplier, const char* module = shimPath()) {
    OpenSettings s;
    s.modulePath = module;
    s.pinSupplier = std::move(supplier);
    return s;
  }
  static std::unique_ptr<TokenClient> openClient(PinSupplier supplier,
                                                 const char* module = shimPath()) {
    auto client = TokenClient::open(Deadline::after(std::chrono::seconds(30)),
                                    settings(std::move(supplier), module));
    EXPECT_TRUE(client) << client.error().text;
    return client ? std::move(*client) : nullptr;
  }
  static TokenObject keyNamed(const std::vector<TokenObject>& keys, const std::string& label) {
    auto it = std::find_if(keys.begin(), keys.end(),
                           [&](const TokenObject& k) { return k.label == label; });
    return it == keys.end() ? TokenObject{} : *it;
  }

  static inline SoftHsmToken* token_ = nullptr;
  static inline std::string setup_error_;
  static inline std::vector<std::uint8_t> c1_der_, c2_der_;
};

// Verifies `signature` over `digest` with `key`, as a TLS peer would.
bool verifiedBy(EVP_PKEY* key, const std::vector<std::uint8_t>& signature,
                const std::vector<std::uint8_t>& digest, const EVP_MD* md, bool pss) {
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) <= 0) return false;
  if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), pss ? RSA_PKCS1_PSS_PADDING : RSA_PKCS1_PADDING) <= 0 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), md) <= 0) {
    return false;
  }
  if (pss && (EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), RSA_PSS_SALTLEN_DIGEST) <= 0 ||
              EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), md) <= 0)) {
    return false;
  }
  return EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), digest.data(),
                         digest.size()) == 1;
}

// ---------------------------------------------------------------------------------------------
// Opening
// ---------------------------------------------------------------------------------------------

TEST(TokenClientOpen, LoadFailuresQuoteTheCanonicalPath) {
  Dl_info info{};
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&EVP_sha256), &info), 0);
  auto libcrypto = canonicalPath(info.dli_fname);
  ASSERT_TRUE(libcrypto);
  auto cwd = canonicalPath(".");
  ASSERT_TRUE(cwd);

  struct Case {
    std::string path;
    std::string error;  // a prefix when `exact` is false
    bool exact;
  };
  const Case cases[] = {
      {"/nonexistent/varlow/libp11.so", "pkcs11: load \"/nonexistent/varlow/libp11.so\": ", false},
      {"/tmp", "pkcs11: load \"/tmp\": ", false},
      {"missing-dir/../libp11.so", "pkcs11: load \"" + *cwd + "/libp11.so\": ", false},
      {*libcrypto,
       "pkcs11: load \"" + *libcrypto +
           "\": module exports neither C_GetInterface nor C_GetFunctionList",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    OpenSettings settings;
    settings.modulePath = c.path;
    auto client = TokenClient::open(Deadline::none(), settings);
    ASSERT_FALSE(client);
    if (c.exact) {
      EXPECT_EQ(client.error().text, c.error);
    } else {
      EXPECT_EQ(client.error().text.substr(0, c.error.size()), c.error);
      EXPECT_GT(client.error().text.size(), c.error.size());  // the system's reason follows
    }
  }
}

// Initialisation, discovery, the one-token rule and the deadline, through the shim. A failed
// open leaves nothing: what was initialised is finalised and the module is unloaded.
TEST_F(TokenClientTest, OpenOutcomes) {
  const std::string shim_path = *canonicalPath(shimPath());
  std::string slot;
  {
    RunPin pin;
    ShimFiles files = shim();
    auto client = openClient(pin.supplier());
    ASSERT_TRUE(client);
    EXPECT_EQ(client->modulePath(), shim_path);
    slot = std::to_string(client->slotId());
    client.reset();
  }
  const std::string init = "pkcs11: initialize module " + varlow::quoted(shim_path) + ": ";

  struct Case {
    std::string directives;
    std::string error;  // "" = opens
    std::size_t initialize_calls = 1;
    bool hide = true;
    bool empty_token_directory = false;
    bool expired = false;
    const char* module = shimPath();
  };
  const Case cases[] = {
      {.directives = "", .error = ""},
      {.directives = "", .error = "", .module = shimV2Path()},
      {.directives = "fail C_GetMechanismInfo 1+ CKR_FUNCTION_FAILED", .error = ""},
      {.directives = "fail C_Initialize 1 CKR_CANT_LOCK", .error = "", .initialize_calls = 2},
      {.directives = "fail C_Initialize 1 CKR_NEED_TO_CREATE_THREADS",
       .error = "",
       .initialize_calls = 2},
      {.directives = "fail C_Initialize 1 CKR_ARGUMENTS_BAD", .error = "", .initialize_calls = 2},
      {.directives = "fail C_Initialize 1 CKR_DEVICE_ERROR", .error = init + "CKR_DEVICE_ERROR"},
      {.directives = "fail C_Initialize 1 CKR_CANT_LOCK\nfail C_Initialize 2 CKR_DEVICE_ERROR",
       .error = init +
                "OS-locking initialization failed: CKR_CANT_LOCK; legacy initialization failed: "
                "CKR_DEVICE_ERROR",
       .initialize_calls = 2},
      {.directives = "fail C_GetInfo 1 CKR_DEVICE_ERROR",
       .error = "pkcs11: get module info: CKR_DEVICE_ERROR"},
      {.directives = "fail C_GetSlotList 1 CKR_DEVICE_ERROR",
       .error = "pkcs11: list token slots: CKR_DEVICE_ERROR"},
      {.directives = "fail C_GetSlotList 2 CKR_FUNCTION_FAILED",
       .error = "pkcs11: list token slots: CKR_FUNCTION_FAILED"},
      {.directives = "fail C_GetSlotInfo 1 CKR_DEVICE_ERROR",
       .error = "pkcs11: slot " + slot + " info: CKR_DEVICE_ERROR"},
      {.directives = "fail C_GetTokenInfo 1 CKR_TOKEN_NOT_RECOGNIZED",
       .error = "pkcs11: token " + slot + " info: CKR_TOKEN_NOT_RECOGNIZED"},
      {.directives = "fail C_GetMechanismList 1 CKR_DEVICE_ERROR",
       .error = "pkcs11: slot " + slot + " mechanisms: CKR_DEVICE_ERROR"},
      {.directives = "",
       .error = "pkcs11: module has no token-present slots",
       .empty_token_directory = true},
      // SoftHSM2's own uninitialised slot, when nothing hides it, is a second token.
      {.directives = "",
       .error = "pkcs11: selector matches 2 tokens; add slot ID or serial number",
       .hide = false},
      {.directives = "duplicate_token_slot",
       .error = "pkcs11: selector matches 2 tokens; add slot ID or serial number"},
      {.directives = "", .error = "context deadline exceeded", .expired = true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.directives + (c.module == shimV2Path() ? " (v2)" : "") +
                 (c.expired ? " (expired)" : "") + (c.empty_token_directory ? " (empty)" : ""));
    std::optional<EmptySoftHsm> empty;
    if (c.empty_token_directory) empty.emplace();
    ShimFiles files = shim(c.directives, c.hide);
    RunPin pin;
    auto client = TokenClient::open(
        c.expired ? Deadline::after(std::chrono::seconds(-1)) : Deadline::after(std::chrono::seconds(30)),
        settings(pin.supplier(), c.module));
    EXPECT_EQ(client ? "" : client.error().text, c.error);
    if (client) {
      EXPECT_TRUE((*client)->close());
    }
    EXPECT_EQ(files.count("C_Initialize"), c.initialize_calls);
    EXPECT_EQ(files.count("C_OpenSession"), 0u);
    EXPECT_EQ(pin.requests(), 0);  // opening never logs in
    expectNothingLeft(files, c.module);
    if (c.module == shimV2Path()) {
      EXPECT_EQ(files.count("C_GetInterface"), 0u);
      EXPECT_EQ(files.count("C_GetFunctionList"), 1u);
    }
    if (c.initialize_calls == 2) {
      EXPECT_TRUE(logHasInOrder(files, {"C_Initialize flags=0x2 rv=CKR_", "C_Initialize args=null"}));
    }
  }
}

TEST_F(TokenClientTest, ModuleAlreadyInitialisedIsNotFinalised) {
  ShimFiles files = shim("fail_after C_Initialize 1 CKR_CRYPTOKI_ALREADY_INITIALIZED");
  RunPin pin;
  auto client = openClient(pin.supplier());
  ASSERT_TRUE(client);
  auto keys = client->findPrivateKeys(Deadline::none());
  EXPECT_TRUE(keys) << keys.error().text;
  EXPECT_TRUE(client->close());
  EXPECT_EQ(files.count("C_Initialize"), 1u);
  EXPECT_EQ(files.count("C_Finalize"), 0u);
  EXPECT_EQ(files.count("C_Login"), 1u);
  EXPECT_FALSE(moduleLoaded(shimPath()));

  // SoftHSM2 was really initialised behind the shim and is still: whoever did it finalises.
  void* softhsm = dlopen(test::kSoftHsmModule, RTLD_NOW | RTLD_NOLOAD);
  ASSERT_TRUE(softhsm);
  auto get_list = reinterpret_cast<CK_C_GetFunctionList>(dlsym(softhsm, "C_GetFunctionList"));
  CK_FUNCTION_LIST* f = nullptr;
  ASSERT_EQ(get_list(&f), CKR_OK);
  EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
  dlclose(softhsm);
}

// ---------------------------------------------------------------------------------------------
// Operations
// ---------------------------------------------------------------------------------------------

// The bridge's run on a healthy token: one initialisation, one session, one login with the one
// PIN hand-out, and at the end one finalisation; the PIN buffer reads as zeros after the run.
//
// The client's own copy of the PIN cannot be inspected once freed; its zeroing rests on
// SecretBuffer: the supplier's buffer reaches the client by move (the type cannot be copied),
// so the only bytes of that copy are the ones the client wipes after C_Login and that the
// buffer's destructor cleanses again before freeing them.
TEST_F(TokenClientTest, NormalRunCallsTheTokenOnceForEachStep) {
  ShimFiles files = shim();
  OncePin vault(kPin);
  OpenSettings s = settings(
      [&vault](const Deadline&, const PinRequest&) { return vault.supplyPIN(); });
  Deadline deadline = Deadline::after(std::chrono::seconds(30));
  auto opened = TokenClient::open(deadline, s);
  ASSERT_TRUE(opened) << opened.error().text;
  std::unique_ptr<TokenClient> client = std::move(*opened);
  EXPECT_EQ(files.count("C_OpenSession"), 0u);

  CertificateEnumeration found = client->enumerateCertificates(deadline);
  EXPECT_EQ(found.certificates.size(), 2u);
  auto keys = client->findPrivateKeys(deadline);
  ASSERT_TRUE(keys) << keys.error().text;
  TokenObject k1 = keyNamed(*keys, "k1");
  std::vector<std::uint8_t> digest(32, 0x5a);
  for (int i = 0; i < 2; ++i) {
    auto signature = client->sign(Deadline::after(std::chrono::seconds(25)), k1, digest,
                                  {.hash = Hash::kSha256});
    ASSERT_TRUE(signature) << signature.error().text;
  }
  EXPECT_EQ(files.count("C_Finalize"), 0u);
  EXPECT_TRUE(client->close());
  vault.wipePIN();

  EXPECT_EQ(files.count("C_Initialize"), 1u);
  EXPECT_EQ(files.count("C_OpenSession"), 1u);
  EXPECT_EQ(files.count("C_Login"), 1u);
  EXPECT_EQ(files.count("C_Finalize"), 1u);
  EXPECT_EQ(files.count("C_SignInit"), 2u);
  EXPECT_EQ(files.count("C_Sign"), 2u);
  EXPECT_EQ(vault.loginAttempts(), 1);
  // The PIN went out as its bytes alone, read-only serial session, CKU_USER.
  EXPECT_TRUE(logHasInOrder(files, {"C_OpenSession slot=" + std::to_string(client->slotId()) +
                                        " flags=0x4 ",
                                    "C_Login user=CKU_USER pin_len=8 rv=CKR_OK",
                                    "C_FindObjectsInit CKA_CLASS=CKO_CERTIFICATE CKA_CERTIFICATE_"
                                    "TYPE=CKC_X_509 rv=CKR_OK",
                                    "C_FindObjectsInit CKA_CLASS=CKO_PRIVATE_KEY rv=CKR_OK",
                                    "C_SignInit mechanism=CKM_RSA_PKCS ", "C_Sign data_len=51 ",
                                    "C_SignInit mechanism=CKM_RSA_PKCS ", "C_Sign data_len=51 ",
                                    "C_CloseSession", "C_Finalize rv=CKR_OK"}));
  EXPECT_THAT(files.text(), ::testing::Not(HasSubstr(kPin)));
  expectNothingLeft(files);
  EXPECT_TRUE(std::all_of(vault.buffer().bytes().begin(), vault.buffer().bytes().end(),
                          [](std::uint8_t b) { return b == 0; }));
  EXPECT_EQ(vault.buffer().size(), kPin.size());
}

TEST_F(TokenClientTest, EnumeratesCertificatesAndRecordsTheObjectThatIsNone) {
  ShimFiles files = shim();
  RunPin pin;
  auto client = openClient(pin.supplier());
  ASSERT_TRUE(client);
  CertificateEnumeration found = client->enumerateCertificates(Deadline::none());
  EXPECT_EQ(pin.requests(), 1);

  ASSERT_EQ(found.certificates.size(), 2u);
  std::sort(found.certificates.begin(), found.certificates.end(),
            [](const auto& a, const auto& b) { return a.object.label < b.object.label; });
  const TokenCertificate& c1 = found.certificates[0];
  const TokenCertificate& c2 = found.certificates[1];
  EXPECT_EQ(c1.object.label, "c1");
  EXPECT_EQ(c1.object.id, std::vector<std::uint8_t>{0x01});
  EXPECT_EQ(c1.object.objectClass, CKO_CERTIFICATE);
  EXPECT_FALSE(c1.object.keyType);
  EXPECT_EQ(derOf(c1.certificate.get()), c1_der_);
  EXPECT_EQ(c2.object.label, "c2");
  EXPECT_TRUE(c2.object.id.empty());
  EXPECT_EQ(derOf(c2.certificate.get()), c2_der_);
  EXPECT_NE(c1.object.handle, c2.object.handle);

  ASSERT_TRUE(found.error);
  EXPECT_THAT(found.error->text,
              MatchesRegex("certificate object 0x[0-9a-f]+: parse CKA_VALUE: [^\n]+"));
}

TEST_F(TokenClientTest, FindsEveryPrivateKeyWithItsAttributes) {
  ShimFiles files = shim();
  RunPin pin;
  auto client = openClient(pin.supplier());
  ASSERT_TRUE(client);
  auto keys = client->findPrivateKeys(Deadline::after(std::chrono::seconds(30)));
  ASSERT_TRUE(keys) << keys.error().text;
  EXPECT_EQ(keys->size(), 4u);
  TokenObject k1 = keyNamed(*keys, "k1");
  EXPECT_EQ(k1.objectClass, CKO_PRIVATE_KEY);
  EXPECT_EQ(k1.keyType, CKK_RSA);
  EXPECT_EQ(k1.algorithm, "rsa");
  EXPECT_EQ(k1.id, std::vector<std::uint8_t>{0x01});
  EXPECT_EQ(k1.modulusBits, 2048u);
  TokenObject ec = keyNamed(*keys, "ec");
  EXPECT_EQ(ec.keyType, CKK_EC);
  EXPECT_EQ(ec.algorithm, "ec");
  EXPECT_EQ(ec.id, std::vector<std::uint8_t>{0x02});
  EXPECT_EQ(ec.modulusBits, 0u);
  EXPECT_EQ(std::count_if(keys->begin(), keys->end(),
                          [](const TokenObject& k) { return k.label == "dup"; }),
            2);
  EXPECT_EQ(pin.requests(), 1);
  // The search template is the class alone.
  EXPECT_TRUE(logHasInOrder(files, {"C_FindObjectsInit CKA_CLASS=CKO_PRIVATE_KEY rv=CKR_OK"}));
}

TEST_F(TokenClientTest, SignsDigestsThatOpenSSLVerifies) {
  ShimFiles files = shim();
  RunPin pin;
  auto client = openClient(pin.supplier());
  ASSERT_TRUE(client);
  auto keys = client->findPrivateKeys(Deadline::none());
  ASSERT_TRUE(keys) << keys.error().text;
  TokenObject k1 = keyNamed(*keys, "k1");

  struct Case {
    Hash hash;
    const EVP_MD* md;
    Padding padding;
  };
  const Case cases[] = {
      {Hash::kSha256, EVP_sha256(), Padding::kPkcs1v15},
      {Hash::kSha1, EVP_sha1(), Padding::kPkcs1v15},
      {Hash::kSha224, EVP_sha224(), Padding::kPkcs1v15},
      {Hash::kSha384, EVP_sha384(), Padding::kPkcs1v15},
      {Hash::kSha512, EVP_sha512(), Padding::kPkcs1v15},
      {Hash::kSha3_224, EVP_sha3_224(), Padding::kPkcs1v15},
      {Hash::kSha3_256, EVP_sha3_256(), Padding::kPkcs1v15},
      {Hash::kSha3_384, EVP_sha3_384(), Padding::kPkcs1v15},
      {Hash::kSha3_512, EVP_sha3_512(), Padding::kPkcs1v15},
      {Hash::kSha256, EVP_sha256(), Padding::kPss},
      {Hash::kSha384, EVP_sha384(), Padding::kPss},
      {Hash::kSha512, EVP_sha512(), Padding::kPss},
  };
  for (const Case& c : cases) {
    const bool pss = c.padding == Padding::kPss;
    SCOPED_TRACE(std::string(findHash(c.hash)->name) + (pss ? " pss" : " pkcs1v15"));
    std::vector<std::uint8_t> digest(EVP_MD_get_size(c.md));
    for (std::size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<std::uint8_t>(i + 1);
    TokenSignOptions options;
    options.hash = c.hash;
    options.padding = c.padding;
    options.saltLength = pss ? -1 : 0;
    auto signature = client->sign(Deadline::after(std::chrono::seconds(25)), k1, digest, options);
    ASSERT_TRUE(signature) << signature.error().text;
    EXPECT_EQ(signature->size(), 256u);
    EXPECT_TRUE(verifiedBy(k1Key(), *signature, digest, c.md, pss));
  }
  EXPECT_TRUE(logHasInOrder(
      files, {"C_SignInit mechanism=CKM_RSA_PKCS_PSS hashAlg=CKM_SHA256 mgf=CKG_MGF1_SHA256 sLen=32",
              "C_Sign data_len=32 rv=CKR_OK"}));

  // From another thread, as the TLS client calls it during a handshake.
  std::vector<std::uint8_t> digest(32, 0x42);
  Result<std::vector<std::uint8_t>> from_thread = fail("not run");
  std::thread([&] {
    from_thread = client->sign(Deadline::after(std::chrono::seconds(25)), k1, digest,
                               {.hash = Hash::kSha256});
  }).join();
  ASSERT_TRUE(from_thread) << from_thread.error().text;
  EXPECT_TRUE(verifiedBy(k1Key(), *from_thread, digest, EVP_sha256(), false));
  EXPECT_EQ(pin.requests(), 1);  // one login served every operation
  EXPECT_EQ(files.count("C_OpenSession"), 1u);
}

TEST_F(TokenClientTest, SignFindsTheKeyAgainOrSaysWhy) {
  ShimFiles files = shim();
  RunPin pin;
  auto client = openClient(pin.supplier());
  ASSERT_TRUE(client);
  auto keys = client->findPrivateKeys(Deadline::none());
  ASSERT_TRUE(keys) << keys.error().text;
  TokenObject k1 = keyNamed(*keys, "k1");
  TokenObject ec = keyNamed(*keys, "ec");
  TokenObject dup = keyNamed(*keys, "dup");

  TokenObject k1_by_handle;
  k1_by_handle.handle = k1.handle;
  TokenObject k1_unknown_unique_id = k1;
  k1_unknown_unique_id.uniqueId = "no-such-id";
  TokenObject missing_id;
  missing_id.label = "nope";
  missing_id.id = {0x09, 0x09};
  TokenObject missing_label;
  missing_label.label = "nope";
  TokenObject missing_unique_id;
  missing_unique_id.uniqueId = "u-1";
  missing_unique_id.handle = k1.handle;  // the handle is not a fall-back once a name is given

  struct Case {
    const char* name;
    TokenObject key;
    Hash hash;
    Padding padding;
    std::string error;  // "" = signs
  };
  const Case cases[] = {
      {"by label and id", k1, Hash::kSha256, Padding::kPkcs1v15, ""},
      {"by handle", k1_by_handle, Hash::kSha256, Padding::kPkcs1v15, ""},
      {"unknown unique id, then label and id", k1_unknown_unique_id, Hash::kSha256,
       Padding::kPkcs1v15, ""},
      {"md5", k1, Hash::kMd5, Padding::kPkcs1v15,
       "pkcs11: RSA PKCS#1 v1.5 does not support hash MD5"},
      {"sha-512/224 pss", k1, Hash::kSha512_224, Padding::kPss,
       "pkcs11: unsupported hash SHA-512/224"},
      {"ec key", ec, Hash::kSha256, Padding::kPkcs1v15,
       "pkcs11: key algorithm \"ec\" does not match requested \"rsa\""},
      {"missing id", missing_id, Hash::kSha256, Padding::kPkcs1v15,
       "pkcs11: object with CKA_ID 0909 was not found in current session"},
      {"missing label", missing_label, Hash::kSha256, Padding::kPkcs1v15,
       "pkcs11: object with CKA_LABEL \"nope\" was not found in current session"},
      {"missing unique id", missing_unique_id, Hash::kSha256, Padding::kPkcs1v15,
       "pkcs11: object with CKA_UNIQUE_ID \"u-1\" was not found in current session"},
      {"two keys", dup, Hash::kSha256, Padding::kPkcs1v15,
       "pkcs11: object locator with CKA_ID aa is ambiguous (2 matches)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> digest(findHash(c.hash)->size, 0x11);
    TokenSignOptions options;
    options.hash = c.hash;
    options.padding = c.padding;
    auto signature = client->sign(Deadline::none(), c.key, digest, options);
    EXPECT_EQ(signature ? "" : signature.error().text, c.error);
  }
  EXPECT_EQ(pin.requests(), 1);
}

// The module's function list (2.x or 3.x) and its mechanism list decide what can be signed.
TEST_F(TokenClientTest, SigningNeedsTheMechanismWithItsSignFlag) {
  struct Case {
    const char* module;
    std::string directives;
    Padding padding;
    std::string error;  // "" = signs
  };
  const std::string label = token_->label();
  const std::string no_pkcs =
      "pkcs11: " + label + " has neither standard mechanism 0x1 nor usable alias \"rsa-pkcs\" for signing";
  const Case cases[] = {
      {shimV2Path(), "", Padding::kPkcs1v15, ""},
      {shimV2Path(), "", Padding::kPss, ""},
      {shimPath(), "drop_mechanism CKM_RSA_PKCS", Padding::kPkcs1v15, no_pkcs},
      {shimPath(), "drop_mechanism CKM_RSA_PKCS", Padding::kPss, ""},
      {shimPath(), "drop_mechanism CKM_RSA_PKCS_PSS", Padding::kPss,
       "pkcs11: " + label + " has neither standard mechanism 0xd nor usable alias \"rsa-pss\" for signing"},
      // A mechanism whose information the module withholds counts as able to do nothing.
      {shimPath(), "fail C_GetMechanismInfo 1+ CKR_FUNCTION_FAILED", Padding::kPkcs1v15, no_pkcs},
  };
  for (const Case& c : cases) {
    const bool pss = c.padding == Padding::kPss;
    SCOPED_TRACE(c.directives + (pss ? " pss" : " pkcs1v15") +
                 (c.module == shimV2Path() ? " (v2)" : ""));
    ShimFiles files = shim(c.directives);
    RunPin pin;
    auto client = openClient(pin.supplier(), c.module);
    ASSERT_TRUE(client);
    auto keys = client->findPrivateKeys(Deadline::none());
    ASSERT_TRUE(keys) << keys.error().text;
    std::vector<std::uint8_t> digest(32, 0x33);
    auto signature = client->sign(Deadline::none(), keyNamed(*keys, "k1"), digest,
                                  {.hash = Hash::kSha256, .padding = c.padding});
    EXPECT_EQ(signature ? "" : signature.error().text, c.error);
    if (signature) {
      EXPECT_TRUE(verifiedBy(k1Key(), *signature, digest, EVP_sha256(), pss));
    }
    EXPECT_EQ(files.count("C_SignInit"), signature ? 1u : 0u);
    EXPECT_TRUE(client->close());
    EXPECT_EQ(files.count("C_Login"), 1u);
    expectNothingLeft(files, c.module);
  }
}

// A failing C_Sign is not retried and the session it failed in is not used again.
TEST_F(TokenClientTest, FailedSignatureBreaksTheSession) {
  ShimFiles files = shim("fail C_Sign 1 CKR_FUNCTION_FAILED");
  RunPin pin;
  auto client = openClient(pin.supplier());
  ASSERT_TRUE(client);
  auto keys = client->findPrivateKeys(Deadline::none());
  ASSERT_TRUE(keys) << keys.error().text;
  std::vector<std::uint8_t> digest(32, 0x44);
  auto signature =
      client->sign(Deadline::none(), keyNamed(*keys, "k1"), digest, {.hash = Hash::kSha256});
  ASSERT_FALSE(signature);
  EXPECT_EQ(signature.error().text, "CKR_FUNCTION_FAILED");
  EXPECT_EQ(files.count("C_Sign"), 1u);
  EXPECT_EQ(files.count("C_CloseSession"), 1u);  // closed after the operation, not kept

  // The next operation opens a new session; closing the only one ended the token's login, so
  // it needs the PIN again, which the run no longer hands out.
  auto again = client->findPrivateKeys(Deadline::none());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, kObtainPinRefused);
  EXPECT_TRUE(logHasInOrder(files, {"C_Sign ", "C_CloseSession", "C_OpenSession",
                                    "C_GetSessionInfo session=", "C_CloseSession"}));
  EXPECT_TRUE(client->close());
  EXPECT_EQ(files.count("C_Login"), 1u);
  expectNothingLeft(files);
}

// ---------------------------------------------------------------------------------------------
// Login, retry and recovery
// ---------------------------------------------------------------------------------------------

// A refused login is reported at once, its session closed, and the PIN never tried again.
TEST_F(TokenClientTest, LoginFailureIsFinal) {
  struct Case {
    std::string directives;
    std::string pin;
    std::string error;
    CK_RV rv;
  };
  const Case cases[] = {
      {"", "9999", "pkcs11: login: CKR_PIN_INCORRECT", CKR_PIN_INCORRECT},
      {"fail C_Login 1 CKR_PIN_INCORRECT", std::string(kPin), "pkcs11: login: CKR_PIN_INCORRECT",
       CKR_PIN_INCORRECT},
      {"fail C_Login 1 CKR_PIN_LOCKED", std::string(kPin), "pkcs11: login: CKR_PIN_LOCKED", CKR_PIN_LOCKED},
      {"fail C_Login 1 CKR_PIN_EXPIRED", std::string(kPin), "pkcs11: login: CKR_PIN_EXPIRED", CKR_PIN_EXPIRED},
      {"fail C_Login 1 CKR_DEVICE_ERROR", std::string(kPin), "pkcs11: login: CKR_DEVICE_ERROR",
       CKR_DEVICE_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.directives + " " + c.pin);
    ShimFiles files = shim(c.directives);
    RunPin pin(c.pin);
    auto client = openClient(pin.supplier());
    ASSERT_TRUE(client);
    CertificateEnumeration found = client->enumerateCertificates(Deadline::none());
    EXPECT_TRUE(found.certificates.empty());
    ASSERT_TRUE(found.error);
    EXPECT_EQ(found.error->text, c.error);
    EXPECT_EQ(found.error->rv, c.rv);
    EXPECT_TRUE(logHasInOrder(files, {"C_OpenSession", "C_Login", "C_CloseSession"}));
    EXPECT_EQ(files.count("C_Initialize"), 1u);  // no recovery either

    auto keys = client->findPrivateKeys(Deadline::none());
    ASSERT_FALSE(keys);
    EXPECT_EQ(keys.error().text, kObtainPinRefused);
    EXPECT_TRUE(client->close());
    EXPECT_EQ(files.count("C_Login"), 1u);
    EXPECT_EQ(pin.requests(), 2);
    expectNothingLeft(files);
  }
}

// Faults after the first operation: the run's sequence (enumerate, search, sign) under a
// scripted fault, with the first error it meets and the token calls it cost. Recovery after the
// login ends in the refusal of a second PIN; recovery before the login still logs in normally.
TEST_F(TokenClientTest, RetryAndRecovery) {
  using Counts = std::vector<std::pair<const char*, std::size_t>>;
  struct Case {
    std::string directives;
    std::string error;  // "" = the whole sequence succeeds
    Counts counts;
    int pin_requests = 2;
    std::vector<std::string_view> order = {};
    bool generous = false;  // a supplier that always hands out the PIN
  };
  const Case cases[] = {
      // Module class: re-initialised, then the new login is refused.
      {"fail C_FindObjectsInit 2 CKR_DEVICE_ERROR",
       kObtainPinRefused,
       {{"C_Login", 1}, {"C_Initialize", 2}, {"C_FindObjectsInit", 2}},
       2,
       {"C_FindObjectsInit CKA_CLASS=CKO_PRIVATE_KEY rv=CKR_DEVICE_ERROR", "C_CloseSession",
        "C_Finalize", "C_Initialize", "C_OpenSession", "C_CloseSession"}},
      // Token class: re-initialised and rediscovered.
      {"fail C_FindObjectsInit 2 CKR_TOKEN_NOT_PRESENT",
       kObtainPinRefused,
       {{"C_Login", 1}, {"C_Initialize", 2}, {"C_GetSlotList", 4}}},
      // Session and login classes: reset only.
      {"fail C_FindObjectsInit 2 CKR_SESSION_HANDLE_INVALID",
       kObtainPinRefused,
       {{"C_Login", 1}, {"C_Initialize", 1}, {"C_OpenSession", 2}}},
      {"fail C_FindObjectsInit 2 CKR_USER_NOT_LOGGED_IN",
       kObtainPinRefused,
       {{"C_Login", 1}, {"C_Initialize", 1}, {"C_OpenSession", 2}}},
      {"fail C_Sign 1 CKR_KEY_HANDLE_INVALID",
       kObtainPinRefused,
       {{"C_Login", 1}, {"C_Sign", 1}, {"C_OpenSession", 2}}},
      // The other values of the recovery classes, by what they cost.
      {"fail C_FindObjectsInit 2 CKR_SESSION_CLOSED", kObtainPinRefused, {{"C_Initialize", 1}}},
      {"fail C_FindObjectsInit 2 CKR_OBJECT_HANDLE_INVALID", kObtainPinRefused,
       {{"C_Initialize", 1}}},
      {"fail C_FindObjectsInit 2 CKR_KEY_HANDLE_INVALID", kObtainPinRefused, {{"C_Initialize", 1}}},
      {"fail C_FindObjectsInit 2 CKR_CRYPTOKI_NOT_INITIALIZED", kObtainPinRefused,
       {{"C_Initialize", 2}, {"C_GetSlotList", 2}}},
      {"fail C_FindObjectsInit 2 CKR_DEVICE_REMOVED", kObtainPinRefused,
       {{"C_Initialize", 2}, {"C_GetSlotList", 2}}},
      {"fail C_FindObjectsInit 2 CKR_TOKEN_NOT_RECOGNIZED", kObtainPinRefused,
       {{"C_Initialize", 2}, {"C_GetSlotList", 4}}},
      // Not retried.
      {"fail C_FindObjectsInit 2 CKR_GENERAL_ERROR",
       "CKR_GENERAL_ERROR",
       {{"C_Login", 1}, {"C_FindObjectsInit", 2}, {"C_OpenSession", 1}},
       1},
      {"fail C_FindObjectsInit 2 CKR_FUNCTION_FAILED",
       "CKR_FUNCTION_FAILED",
       {{"C_Login", 1}, {"C_FindObjectsInit", 2}, {"C_OpenSession", 1}},
       1},
      // Before the login: the token comes back and the one PIN hand-out logs in.
      {"fail C_OpenSession 1 CKR_TOKEN_NOT_PRESENT",
       "",
       {{"C_Login", 1}, {"C_Initialize", 2}, {"C_GetSlotList", 4}, {"C_OpenSession", 2}},
       1,
       {"C_OpenSession slot=", "C_Finalize", "C_Initialize", "C_GetSlotList", "C_OpenSession",
        "C_Login user=CKU_USER pin_len=8 rv=CKR_OK"}},
      // Three attempts at most.
      {"fail C_OpenSession 1+ CKR_TOKEN_NOT_PRESENT",
       "pkcs11: open session: CKR_TOKEN_NOT_PRESENT",
       {{"C_Login", 0}, {"C_OpenSession", 3}, {"C_Initialize", 3}},
       0},
      {"fail C_FindObjectsInit 1+ CKR_USER_NOT_LOGGED_IN",
       "CKR_USER_NOT_LOGGED_IN",
       {{"C_Login", 3}, {"C_FindObjectsInit", 3}, {"C_OpenSession", 3}},
       3,
       {},
       true},
      // A module that fails to finalise during recovery is still ours when it then answers
      // that it is initialised already, and is finalised at close.
      {"fail C_FindObjectsInit 2 CKR_DEVICE_ERROR\nfail C_Finalize 1 CKR_DEVICE_ERROR",
       kObtainPinRefused,
       {{"C_Login", 1}, {"C_Initialize", 2}, {"C_Finalize", 2}},
       2,
       {"C_Finalize rv=CKR_DEVICE_ERROR", "C_Initialize flags=0x2 rv=CKR_CRYPTOKI_ALREADY_INITIALIZED",
        "C_Finalize rv=CKR_OK"}},
      // A recovery that fails itself: both texts, one per line.
      {"fail C_FindObjectsInit 1 CKR_DEVICE_ERROR\nfail C_Initialize 2 CKR_GENERAL_ERROR",
       "CKR_DEVICE_ERROR\npkcs11: reinitialize module: CKR_GENERAL_ERROR",
       {{"C_Login", 1}, {"C_Initialize", 2}, {"C_Finalize", 1}},
       1},
      {"fail C_OpenSession 1 CKR_TOKEN_NOT_PRESENT\nfail C_GetSlotList 3 CKR_DEVICE_ERROR",
       "pkcs11: open session: CKR_TOKEN_NOT_PRESENT\npkcs11: list token slots: CKR_DEVICE_ERROR",
       {{"C_Login", 0}, {"C_Initialize", 2}, {"C_OpenSession", 1}},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.directives);
    ShimFiles files = shim(c.directives);
    RunPin pin;
    std::atomic<int> generous_requests{0};
    auto client = openClient(c.generous ? generousSupplier(generous_requests) : pin.supplier());
    ASSERT_TRUE(client);

    std::string error;
    CertificateEnumeration found = client->enumerateCertificates(Deadline::none());
    if (found.certificates.empty()) error = found.error ? found.error->text : "no certificates";
    if (error.empty()) {
      auto keys = client->findPrivateKeys(Deadline::none());
      if (!keys) error = keys.error().text;
      std::vector<std::uint8_t> digest(32, 0x77);
      auto signature = keys ? client->sign(Deadline::none(), keyNamed(*keys, "k1"), digest,
                                           {.hash = Hash::kSha256})
                            : Result<std::vector<std::uint8_t>>(std::vector<std::uint8_t>{});
      if (!signature) error = signature.error().text;
    }
    EXPECT_EQ(error, c.error);
    EXPECT_TRUE(client->close());
    for (const auto& [function, count] : c.counts) {
      EXPECT_EQ(files.count(function), count) << function << "\n" << files.text();
    }
    EXPECT_EQ(c.generous ? generous_requests.load() : pin.requests(), c.pin_requests);
    if (!c.order.empty()) {
      EXPECT_TRUE(logHasInOrder(files, c.order));
    }
    expectNothingLeft(files);
  }
}

// ---------------------------------------------------------------------------------------------
// Sessions, threads, deadlines and closing
// ---------------------------------------------------------------------------------------------

TEST_F(TokenClientTest, IdleSessionCarriesTheLoginOnlyWhileItIsKept) {
  {
    ShimFiles files = shim();
    RunPin pin;
    auto client = openClient(pin.supplier());
    ASSERT_TRUE(client);
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      auto keys = client->findPrivateKeys(Deadline::none());
      ASSERT_TRUE(keys) << keys.error().text;
    }
    EXPECT_EQ(pin.requests(), 1);
    EXPECT_EQ(files.count("C_OpenSession"), 1u);
    ASSERT_TRUE(client->close());
  }

  // An idle session past its time is closed before the next is opened (one session at most),
  // which ends the token's login; the new session needs the PIN that is no longer handed out.
  ShimFiles files = shim();
  RunPin pin;
  OpenSettings s = settings(pin.supplier());
  s.idleReuse = std::chrono::seconds(0);
  auto short_lived = TokenClient::open(Deadline::none(), s);
  ASSERT_TRUE(short_lived) << short_lived.error().text;
  ASSERT_TRUE((*short_lived)->findPrivateKeys(Deadline::none()));
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  auto keys = (*short_lived)->findPrivateKeys(Deadline::none());
  ASSERT_FALSE(keys);
  EXPECT_EQ(keys.error().text, kObtainPinRefused);
  EXPECT_EQ(pin.requests(), 2);
  EXPECT_TRUE(logHasInOrder(files, {"C_OpenSession", "C_Login", "C_CloseSession",
                                    "C_OpenSession", "C_GetSessionInfo", "C_CloseSession"}));
  EXPECT_TRUE((*short_lived)->close());
  EXPECT_EQ(files.count("C_Login"), 1u);
  expectNothingLeft(files);
}

TEST_F(TokenClientTest, OperationsWaitForTheOneSessionOrTheirDeadline) {
  ShimFiles files = shim();
  std::mutex mu;
  std::condition_variable cv;
  bool in_login = false, let_go = false;
  OpenSettings s = settings([&](const Deadline&, const PinRequest&) -> Result<SecretBuffer> {
    std::unique_lock lock(mu);
    in_login = true;
    cv.notify_all();
    cv.wait(lock, [&] { return let_go; });
    return SecretBuffer::copyOf(kPin);
  });
  auto client = TokenClient::open(Deadline::none(), s);
  ASSERT_TRUE(client) << client.error().text;

  CertificateEnumeration first;
  std::thread holder([&] { first = (*client)->enumerateCertificates(Deadline::none()); });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return in_login; });
  }
  // The session is held by the enumeration, waiting in its login.
  auto late = (*client)->findPrivateKeys(Deadline::after(std::chrono::milliseconds(50)));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text, "context deadline exceeded");

  Result<std::vector<TokenObject>> waited = fail("not run");
  std::thread waiter([&] { waited = (*client)->findPrivateKeys(Deadline::none()); });
  {
    std::lock_guard lock(mu);
    let_go = true;
  }
  cv.notify_all();
  holder.join();
  waiter.join();
  EXPECT_EQ(first.certificates.size(), 2u);
  ASSERT_TRUE(waited) << waited.error().text;
  EXPECT_EQ(waited->size(), 4u);
  EXPECT_TRUE((*client)->close());
  EXPECT_EQ(files.count("C_OpenSession"), 1u);
  EXPECT_EQ(files.count("C_Login"), 1u);
  expectNothingLeft(files);
}

// The run closes the client after its deadline has passed, possibly from another thread than
// the one that opened it: closing has no time limit and still releases everything.
TEST_F(TokenClientTest, ClosingAfterTheDeadlineStillReleasesTheToken) {
  ShimFiles files = shim();
  RunPin pin;
  Deadline deadline = Deadline::after(std::chrono::milliseconds(500));
  auto opened = TokenClient::open(deadline, settings(pin.supplier()));
  ASSERT_TRUE(opened) << opened.error().text;
  std::unique_ptr<TokenClient> client = std::move(*opened);
  CertificateEnumeration found = client->enumerateCertificates(deadline);
  ASSERT_EQ(found.certificates.size(), 2u);

  std::this_thread::sleep_until(*deadline.when());
  auto keys = client->findPrivateKeys(deadline);
  ASSERT_FALSE(keys);
  EXPECT_EQ(keys.error().text, "context deadline exceeded");

  Result<void> closed = fail("not run");
  std::thread([&] { closed = client->close(); }).join();
  EXPECT_TRUE(closed) << closed.error().text;
  const std::vector<std::string> lines = files.lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_THAT(lines[lines.size() - 2], MatchesRegex("C_CloseSession session=[0-9]+ rv=CKR_OK"));
  EXPECT_EQ(lines.back(), "C_Finalize rv=CKR_OK");
  expectNothingLeft(files);
}

TEST_F(TokenClientTest, CloseFinalizesUnloadsAndIsIdempotent) {
  ShimFiles files = shim();
  RunPin pin;
  auto client = openClient(pin.supplier());
  ASSERT_TRUE(client);
  auto keys = client->findPrivateKeys(Deadline::none());
  ASSERT_TRUE(keys) << keys.error().text;
  EXPECT_TRUE(moduleLoaded(shimPath()));
  EXPECT_TRUE(client->close());
  EXPECT_FALSE(moduleLoaded(shimPath()));
  EXPECT_TRUE(client->close());
  auto after = client->findPrivateKeys(Deadline::none());
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().text, "pkcs11: token client is closed");
  EXPECT_EQ(files.count("C_Finalize"), 1u);
  expectNothingLeft(files);

  // The module was finalised: a new client initialises it as its own again.
  RunPin other;
  auto again = openClient(other.supplier());
  ASSERT_TRUE(again);
}

// Another user of SoftHSM2 in the process (directly, not through the shim, which would finalise
// it) keeps it initialised and logged in; the client then neither needs the PIN twice nor
// finalises what is not its own.
TEST_F(TokenClientTest, ModuleInitialisedByOthersIsLeftInitialised) {
  void* library = dlopen(test::kSoftHsmModule, RTLD_NOW | RTLD_LOCAL);
  ASSERT_TRUE(library);
  auto get_list = reinterpret_cast<CK_C_GetFunctionList>(dlsym(library, "C_GetFunctionList"));
  CK_FUNCTION_LIST* f = nullptr;
  ASSERT_EQ(get_list(&f), CKR_OK);
  ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);

  CK_SLOT_ID slots[4];
  CK_ULONG count = 4;
  ASSERT_EQ(f->C_GetSlotList(CK_TRUE, slots, &count), CKR_OK);
  CK_SESSION_HANDLE theirs = 0;
  for (CK_ULONG i = 0; i < count && !theirs; ++i) {
    CK_TOKEN_INFO token{};
    ASSERT_EQ(f->C_GetTokenInfo(slots[i], &token), CKR_OK);
    if (token.flags & CKF_USER_PIN_INITIALIZED) {
      ASSERT_EQ(f->C_OpenSession(slots[i], CKF_SERIAL_SESSION, nullptr, nullptr, &theirs), CKR_OK);
    }
  }
  ASSERT_NE(theirs, 0u);
  std::string pin_bytes(kPin);
  ASSERT_EQ(f->C_Login(theirs, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(pin_bytes.data()),
                       pin_bytes.size()),
            CKR_OK);

  RunPin pin;
  OpenSettings s = settings(pin.supplier(), test::kSoftHsmModule);
  s.tokenLabel = token_->label();  // SoftHSM2's uninitialised slot is in the list here
  s.idleReuse = std::chrono::seconds(0);
  auto client = TokenClient::open(Deadline::none(), s);
  ASSERT_TRUE(client) << client.error().text;
  // CKR_USER_ALREADY_LOGGED_IN counts as a login; the later sessions confirm it through
  // C_GetSessionInfo and ask for no PIN.
  CertificateEnumeration found = (*client)->enumerateCertificates(Deadline::none());
  EXPECT_EQ(found.certificates.size(), 2u);
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  auto keys = (*client)->findPrivateKeys(Deadline::none());
  EXPECT_TRUE(keys) << keys.error().text;
  EXPECT_EQ(pin.requests(), 1);
  EXPECT_TRUE((*client)->close());

  CK_INFO info{};
  EXPECT_EQ(f->C_GetInfo(&info), CKR_OK);  // still initialised: C_Finalize was not ours to call
  EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
  dlclose(library);
}

// Wall time of what the run's first token stages cost (open, login, enumerate), through the
// shim and on SoftHSM2 directly. Printed for the record, never asserted.
TEST_F(TokenClientTest, ReportsOpenLoginEnumerateTime) {
  using Ms = std::chrono::duration<double, std::milli>;
  auto median = [](const char* module, const std::string& label) {
    std::vector<double> times;
    for (int i = 0; i < 15; ++i) {
      RunPin pin;
      OpenSettings s = settings(pin.supplier(), module);
      s.tokenLabel = label;
      auto start = std::chrono::steady_clock::now();
      auto client = TokenClient::open(Deadline::none(), s);
      if (!client) {
        ADD_FAILURE() << client.error().text;
        return 0.0;
      }
      CertificateEnumeration found = (*client)->enumerateCertificates(Deadline::none());
      times.push_back(Ms(std::chrono::steady_clock::now() - start).count());
      EXPECT_EQ(found.certificates.size(), 2u);
      (void)(*client)->close();
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
  };
  ShimFiles files = shim();
  double through_shim = median(shimPath(), "");
  double direct = median(test::kSoftHsmModule, token_->label());
  std::printf("[ timing   ] open + login + enumerate, median of 15: %.2f ms through the shim "
              "(call log on), %.2f ms on SoftHSM2 directly\n",
              through_shim, direct);
  RecordProperty("open_login_enumerate_shim_ms", std::to_string(through_shim));
  RecordProperty("open_login_enumerate_direct_ms", std::to_string(direct));
}

}  // namespace
}  // namespace varlow
