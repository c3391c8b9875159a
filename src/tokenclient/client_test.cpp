#include "tokenclient/client.hpp"

#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "base/c_ptr.hpp"
#include "platform/path.hpp"
#include "tokenclient/softhsm_testing.hpp"

namespace varlow {
namespace {

using test_support::kSoftHsmModule;
using test_support::SoftHsmToken;
using ::testing::MatchesRegex;
using EvpPkeyPtr = CPtr<EVP_PKEY, EVP_PKEY_free>;

constexpr const char* kRefusal = "Login automatico repetido impedido para proteger o cartao";

// A PIN supplier that, like the bridge's, hands the PIN out once and refuses every later
// request; it counts the requests.
struct PinSource {
  std::string pin = "1234";
  std::atomic<int> requests{0};

  PinSupplier supplier() {
    return [this](const Deadline&, const PinRequest& request) -> Result<SecretBuffer> {
      EXPECT_EQ(request.purpose, "login");
      EXPECT_EQ(request.userType, CKU_USER);
      if (++requests > 1) return fail(kRefusal);
      return SecretBuffer::copyOf(std::string_view(pin));
    };
  }
};

std::vector<std::uint8_t> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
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

// One SoftHSM token for the suite, holding:
//   k1   RSA-2048 private key, CKA_ID 01, and its certificate c1 with CKA_ID 01;
//   c2   a certificate without CKA_ID (its key is not on the token);
//   ec   a P-256 private key, CKA_ID 02;
//   dup  two RSA private keys with the same label and CKA_ID aa;
//   junk a certificate object whose CKA_VALUE is not a certificate.
// The module path and token label are what the tests open; a test module that forwards to
// SoftHSM can take their place.
class TokenClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    token_ = new SoftHsmToken();
    setup_error_ = build();
  }
  static void TearDownTestSuite() {
    EVP_PKEY_free(k1_key_);
    k1_key_ = nullptr;
    delete token_;
    token_ = nullptr;
  }
  void SetUp() override { ASSERT_EQ(setup_error_, ""); }

  static std::string build() {
    if (!token_->ok()) return "softhsm2-util could not initialise a token";
    std::string k1 = token_->rsaKey("k1");
    std::string k2 = token_->rsaKey("k2", 1024);
    std::string ec = token_->ecKey("ec");
    std::string d1 = token_->rsaKey("d1", 1024);
    std::string d2 = token_->rsaKey("d2", 1024);
    if (k1.empty() || k2.empty() || ec.empty() || d1.empty() || d2.empty()) {
      return "openssl could not make the keys";
    }
    std::string c1 = token_->certificate(k1, "c1");
    std::string c2 = token_->certificate(k2, "c2");
    if (c1.empty() || c2.empty()) return "openssl could not make the certificates";
    if (!token_->importPrivateKey(k1, "01", "k1") || !token_->importCertificate(c1, "01", "c1") ||
        !token_->importCertificate(c2, "", "c2") || !token_->importPrivateKey(ec, "02", "ec") ||
        !token_->importPrivateKey(d1, "aa", "dup") || !token_->importPrivateKey(d2, "aa", "dup")) {
      return "pkcs11-tool could not import the objects";
    }
    CK_OBJECT_CLASS certificate_class = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE x509 = CKC_X_509;
    CK_BBOOL yes = CK_TRUE;
    std::uint8_t subject[] = {0x30, 0x00};
    char value[] = "this is not a certificate";
    char label[] = "junk";
    std::uint8_t id[] = {0x03};
    if (!token_->createObject({
            {CKA_CLASS, &certificate_class, sizeof certificate_class},
            {CKA_CERTIFICATE_TYPE, &x509, sizeof x509},
            {CKA_TOKEN, &yes, sizeof yes},
            {CKA_SUBJECT, subject, sizeof subject},
            {CKA_VALUE, value, sizeof value - 1},
            {CKA_LABEL, label, sizeof label - 1},
            {CKA_ID, id, sizeof id},
        })) {
      return "C_CreateObject could not write the junk certificate";
    }
    c1_der_ = readFile(c1);
    c2_der_ = readFile(c2);
    FILE* f = std::fopen(k1.c_str(), "r");
    if (!f) return "cannot read " + k1;
    k1_key_ = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    return k1_key_ ? "" : "cannot parse " + k1;
  }

  OpenSettings settings(PinSource& pins) {
    OpenSettings s;
    s.modulePath = module_path_;
    s.tokenLabel = token_->label();
    s.pinSupplier = pins.supplier();
    return s;
  }
  std::unique_ptr<TokenClient> openClient(PinSource& pins) {
    auto client = TokenClient::open(Deadline::after(std::chrono::seconds(30)), settings(pins));
    EXPECT_TRUE(client) << client.error().text;
    return client ? std::move(*client) : nullptr;
  }
  // Whether SoftHSM is loaded before the test's client loads it: the test module, once an
  // earlier test of this process used it, keeps its SoftHSM handle for good. Unloading on close
  // is visible only when nothing else holds the library.
  bool moduleHeldElsewhere() const { return moduleLoaded(module_path_); }
  static TokenObject keyNamed(const std::vector<TokenObject>& keys, const std::string& label) {
    auto it = std::find_if(keys.begin(), keys.end(),
                           [&](const TokenObject& k) { return k.label == label; });
    return it == keys.end() ? TokenObject{} : *it;
  }

  static inline SoftHsmToken* token_ = nullptr;
  static inline std::string setup_error_;
  static inline std::string module_path_ = kSoftHsmModule;
  static inline std::vector<std::uint8_t> c1_der_, c2_der_;
  static inline EVP_PKEY* k1_key_ = nullptr;
};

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

TEST_F(TokenClientTest, OpenNeedsExactlyOneTokenAndTheDeadline) {
  const bool held_elsewhere = moduleHeldElsewhere();
  PinSource pins;
  OpenSettings no_selector = settings(pins);
  no_selector.tokenLabel.clear();  // SoftHSM adds an uninitialised token-present slot
  auto two = TokenClient::open(Deadline::none(), no_selector);
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().text, "pkcs11: selector matches 2 tokens; add slot ID or serial number");
  EXPECT_EQ(moduleLoaded(module_path_), held_elsewhere);

  auto late = TokenClient::open(Deadline::after(std::chrono::seconds(-1)), settings(pins));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text, "context deadline exceeded");
  EXPECT_EQ(moduleLoaded(module_path_), held_elsewhere);
  EXPECT_EQ(pins.requests, 0);  // opening never logs in

  auto client = openClient(pins);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->modulePath(), *canonicalPath(module_path_));
  EXPECT_EQ(pins.requests, 0);
}

TEST_F(TokenClientTest, EnumeratesCertificatesAndRecordsTheObjectThatIsNone) {
  PinSource pins;
  auto client = openClient(pins);
  ASSERT_TRUE(client);
  CertificateEnumeration found = client->enumerateCertificates(Deadline::none());
  EXPECT_EQ(pins.requests, 1);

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
  PinSource pins;
  auto client = openClient(pins);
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
  EXPECT_EQ(pins.requests, 1);
}

// Verifies `signature` over `digest` with k1's public key, as a TLS peer would.
bool verifiedByK1(const std::vector<std::uint8_t>& signature,
                  const std::vector<std::uint8_t>& digest, const EVP_MD* md, bool pss,
                  EVP_PKEY* key) {
  CPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free> ctx(EVP_PKEY_CTX_new(key, nullptr));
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

TEST_F(TokenClientTest, SignsDigestsThatOpenSSLVerifies) {
  PinSource pins;
  auto client = openClient(pins);
  ASSERT_TRUE(client);
  auto keys = client->findPrivateKeys(Deadline::none());
  ASSERT_TRUE(keys) << keys.error().text;
  TokenObject k1 = keyNamed(*keys, "k1");

  struct Case {
    const char* hash;
    const EVP_MD* md;
    const char* padding;
  };
  const Case cases[] = {
      {"SHA-256", EVP_sha256(), "pkcs1v15"}, {"SHA-1", EVP_sha1(), "pkcs1v15"},
      {"SHA-224", EVP_sha224(), "pkcs1v15"}, {"SHA-384", EVP_sha384(), "pkcs1v15"},
      {"SHA-512", EVP_sha512(), "pkcs1v15"}, {"SHA3-224", EVP_sha3_224(), "pkcs1v15"},
      {"SHA3-256", EVP_sha3_256(), "pkcs1v15"}, {"SHA3-384", EVP_sha3_384(), "pkcs1v15"},
      {"SHA3-512", EVP_sha3_512(), "pkcs1v15"}, {"SHA-256", EVP_sha256(), "pss"},
      {"SHA-384", EVP_sha384(), "pss"},      {"SHA-512", EVP_sha512(), "pss"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.hash) + " " + c.padding);
    std::vector<std::uint8_t> digest(EVP_MD_get_size(c.md));
    for (std::size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<std::uint8_t>(i + 1);
    TokenSignOptions options;
    options.hash = c.hash;
    options.padding = c.padding;
    options.saltLength = std::string(c.padding) == "pss" ? -1 : 0;
    auto signature = client->sign(Deadline::after(std::chrono::seconds(25)), k1, digest, options);
    ASSERT_TRUE(signature) << signature.error().text;
    EXPECT_EQ(signature->size(), 256u);
    EXPECT_TRUE(verifiedByK1(*signature, digest, c.md, std::string(c.padding) == "pss", k1_key_));
  }

  // From another thread, as the TLS client calls it during a handshake.
  std::vector<std::uint8_t> digest(32, 0x42);
  Result<std::vector<std::uint8_t>> from_thread = fail("not run");
  std::thread([&] {
    from_thread = client->sign(Deadline::after(std::chrono::seconds(25)), k1, digest, {
                                                                                     .hash = "SHA-256"});
  }).join();
  ASSERT_TRUE(from_thread) << from_thread.error().text;
  EXPECT_TRUE(verifiedByK1(*from_thread, digest, EVP_sha256(), false, k1_key_));
  EXPECT_EQ(pins.requests, 1);  // one login served every operation
}

TEST_F(TokenClientTest, SignFindsTheKeyAgainOrSaysWhy) {
  PinSource pins;
  auto client = openClient(pins);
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
    const char* hash;
    const char* padding;
    std::string error;  // "" = signs
  };
  const Case cases[] = {
      {"by label and id", k1, "SHA-256", "pkcs1v15", ""},
      {"by handle", k1_by_handle, "SHA-256", "pkcs1v15", ""},
      {"unknown unique id, then label and id", k1_unknown_unique_id, "SHA-256", "pkcs1v15", ""},
      {"md5", k1, "MD5", "pkcs1v15", "pkcs11: RSA PKCS#1 v1.5 does not support hash MD5"},
      {"sha-512/224 pss", k1, "SHA-512/224", "pss", "pkcs11: unsupported hash SHA-512/224"},
      {"ec key", ec, "SHA-256", "pkcs1v15",
       "pkcs11: key algorithm \"ec\" does not match requested \"rsa\""},
      {"missing id", missing_id, "SHA-256", "pkcs1v15",
       "pkcs11: object with CKA_ID 0909 was not found in current session"},
      {"missing label", missing_label, "SHA-256", "pkcs1v15",
       "pkcs11: object with CKA_LABEL \"nope\" was not found in current session"},
      {"missing unique id", missing_unique_id, "SHA-256", "pkcs1v15",
       "pkcs11: object with CKA_UNIQUE_ID \"u-1\" was not found in current session"},
      {"two keys", dup, "SHA-256", "pkcs1v15",
       "pkcs11: object locator with CKA_ID aa is ambiguous (2 matches)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> digest(c.hash == std::string("MD5") ? 16 : 32, 0x11);
    TokenSignOptions options;
    options.hash = c.hash;
    options.padding = c.padding;
    auto signature = client->sign(Deadline::none(), c.key, digest, options);
    EXPECT_EQ(signature ? "" : signature.error().text, c.error);
  }
  EXPECT_EQ(pins.requests, 1);
}

TEST_F(TokenClientTest, WrongPinIsPresentedOnceAndNeverAgain) {
  PinSource pins;
  pins.pin = "9999";
  auto client = openClient(pins);
  ASSERT_TRUE(client);
  CertificateEnumeration found = client->enumerateCertificates(Deadline::none());
  EXPECT_TRUE(found.certificates.empty());
  ASSERT_TRUE(found.error);
  EXPECT_EQ(found.error->text, "pkcs11: login: CKR_PIN_INCORRECT");
  EXPECT_EQ(found.error->rv, CKR_PIN_INCORRECT);
  EXPECT_EQ(pins.requests, 1);

  // The next operation needs a login again, and the supplier refuses to hand the PIN out twice.
  auto keys = client->findPrivateKeys(Deadline::none());
  ASSERT_FALSE(keys);
  EXPECT_EQ(keys.error().text, std::string("pkcs11: obtain PIN: ") + kRefusal);
  EXPECT_EQ(pins.requests, 2);
}

TEST_F(TokenClientTest, IdleSessionCarriesTheLoginOnlyWhileItIsKept) {
  PinSource pins;
  auto client = openClient(pins);
  ASSERT_TRUE(client);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto keys = client->findPrivateKeys(Deadline::none());
    ASSERT_TRUE(keys) << keys.error().text;
  }
  EXPECT_EQ(pins.requests, 1);
  ASSERT_TRUE(client->close());  // its session would keep the token logged in

  // An idle session past its time is closed before the next is opened (one session at most),
  // which ends the token's login; the new session needs the PIN that is no longer handed out.
  PinSource other_pins;
  OpenSettings s = settings(other_pins);
  s.idleReuse = std::chrono::seconds(0);
  auto short_lived = TokenClient::open(Deadline::none(), s);
  ASSERT_TRUE(short_lived) << short_lived.error().text;
  ASSERT_TRUE((*short_lived)->findPrivateKeys(Deadline::none()));
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  auto keys = (*short_lived)->findPrivateKeys(Deadline::none());
  ASSERT_FALSE(keys);
  EXPECT_EQ(keys.error().text, std::string("pkcs11: obtain PIN: ") + kRefusal);
  EXPECT_EQ(other_pins.requests, 2);
}

TEST_F(TokenClientTest, OperationsWaitForTheOneSessionOrTheirDeadline) {
  std::mutex mu;
  std::condition_variable cv;
  bool in_login = false, let_go = false;
  OpenSettings s;
  s.modulePath = module_path_;
  s.tokenLabel = token_->label();
  s.pinSupplier = [&](const Deadline&, const PinRequest&) -> Result<SecretBuffer> {
    std::unique_lock lock(mu);
    in_login = true;
    cv.notify_all();
    cv.wait(lock, [&] { return let_go; });
    return SecretBuffer::copyOf(std::string_view("1234"));
  };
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
}

TEST_F(TokenClientTest, CloseFinalizesUnloadsAndIsIdempotent) {
  const bool held_elsewhere = moduleHeldElsewhere();
  PinSource pins;
  auto client = openClient(pins);
  ASSERT_TRUE(client);
  auto keys = client->findPrivateKeys(Deadline::none());
  ASSERT_TRUE(keys) << keys.error().text;
  EXPECT_TRUE(moduleLoaded(module_path_));
  EXPECT_TRUE(client->close());
  EXPECT_EQ(moduleLoaded(module_path_), held_elsewhere);
  EXPECT_TRUE(client->close());
  auto after = client->findPrivateKeys(Deadline::none());
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().text, "pkcs11: token client is closed");

  // The module was finalised: a new client initialises it as its own again.
  auto again = openClient(pins);
  ASSERT_TRUE(again);
}

TEST_F(TokenClientTest, ModuleInitialisedByOthersIsLeftInitialised) {
  void* library = dlopen(module_path_.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_TRUE(library);
  auto get_list = reinterpret_cast<CK_C_GetFunctionList>(dlsym(library, "C_GetFunctionList"));
  CK_FUNCTION_LIST* f = nullptr;
  ASSERT_EQ(get_list(&f), CKR_OK);
  ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);

  // The other user of the module keeps a logged-in session of its own, so the token stays
  // logged in while the client's sessions come and go.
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
  CK_UTF8CHAR pin[] = {'1', '2', '3', '4'};
  ASSERT_EQ(f->C_Login(theirs, CKU_USER, pin, sizeof pin), CKR_OK);

  PinSource pins;
  OpenSettings s = settings(pins);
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
  EXPECT_EQ(pins.requests, 1);
  EXPECT_TRUE((*client)->close());

  CK_INFO info{};
  EXPECT_EQ(f->C_GetInfo(&info), CKR_OK);  // still initialised: C_Finalize was not ours to call
  EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
  dlclose(library);
}

}  // namespace
}  // namespace varlow
