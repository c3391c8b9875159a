#pragma once

// The token client's test fixture: one SoftHSM2 token per test suite, reached through the shim
// as the bridge reaches a token, the PIN handed out as the run hands it out, and the checks on
// the shim's call log that every token test makes.
//
// The PIN supplier is a small one of its own (OncePin): the token client's tests sit below the
// credential layer and its PIN vault.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/deadline.hpp"
#include "base/error.hpp"
#include "base/secret_buffer.hpp"
#include "pkcs11-shim/softhsm_fixture.hpp"
#include "support/test_os.hpp"
#include "support/test_pki.hpp"
#include "tokenclient/client.hpp"
#include "tokenclient/pkcs11.hpp"
#include "tokenclient/token_operations.hpp"

namespace varlow::test {

// The suite token's user PIN: text that no call log line can hold by chance.
inline constexpr std::string_view kPin = "pin-Q7x!";

// What the run's supplier answers a second request with.
inline constexpr std::string_view kRepeatedLoginRefused = "second PIN request refused";
inline const std::string kObtainPinRefused =
    "pkcs11: obtain PIN: " + std::string(kRepeatedLoginRefused);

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

// Whether the library at `path` is loaded in this process.
inline bool moduleLoaded(const std::string& path) { return libraryLoaded(path); }

// Calls of `function` the module answered with CKR_OK.
inline std::size_t countOk(const ShimFiles& shim, std::string_view function) {
  std::size_t n = 0;
  for (const std::string& line : shim.lines()) {
    if (line.starts_with(std::string(function) + " ") && line.ends_with(" rv=CKR_OK")) ++n;
  }
  return n;
}

// Succeeds when the call log holds lines starting with `prefixes` in this order, other lines
// allowed in between.
inline ::testing::AssertionResult logHasInOrder(const ShimFiles& shim,
                                                std::vector<std::string_view> prefixes) {
  std::size_t next = 0;
  for (const std::string& line : shim.lines()) {
    if (next < prefixes.size() && line.starts_with(prefixes[next])) ++next;
  }
  if (next == prefixes.size()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "no line starting with \"" << prefixes[next] << "\" in its place in the call log:\n"
         << shim.text();
}

// Whether SoftHSM2, loaded in this process behind the shim, is initialised.
inline bool softHsmInitialised() {
  if (!libraryLoaded(test::kSoftHsmModule)) return false;
  TestLibrary softhsm(test::kSoftHsmModule);
  auto get_list = reinterpret_cast<CK_C_GetFunctionList>(softhsm.symbol("C_GetFunctionList"));
  CK_FUNCTION_LIST* f = nullptr;
  CK_INFO info{};
  return get_list && get_list(&f) == CKR_OK && f->C_GetInfo(&info) != CKR_CRYPTOKI_NOT_INITIALIZED;
}

// What must hold after every client of the shim has closed, whatever happened: every session
// it opened was closed, nobody logged out, the module behind the shim is not left initialised,
// and the shim is unloaded.
inline void expectNothingLeft(const ShimFiles& shim, const char* module = shimPath()) {
  EXPECT_EQ(countOk(shim, "C_OpenSession"), shim.count("C_CloseSession")) << shim.text();
  EXPECT_EQ(shim.count("C_Logout"), 0u);
  EXPECT_FALSE(softHsmInitialised()) << shim.text();
  EXPECT_FALSE(moduleLoaded(module));
}

// One SoftHSM2 token for the suite, reached through the shim as the bridge reaches a token (no
// selector; SoftHSM2's uninitialised slot is listed too, and is no candidate). It holds:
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

  // A shim configuration of this test's own (a fresh call log); SoftHSM2's uninitialised slot
  // shows beside the token, as it does to users, unless `hide` is set.
  static ShimFiles shim(std::string_view directives = "", bool hide = false) {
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
  // What most tests start from: a shim configuration of the test's own (`directives` added),
  // the run's PIN, and a client opened through `module` with it (nullptr, the failure
  // recorded, when it does not open).
  struct OpenedClient {
    explicit OpenedClient(std::string_view directives = "", const char* module = shimPath())
        : files(shim(directives)), client(openClient(pin.supplier(), module)) {}
    ShimFiles files;
    RunPin pin;
    std::unique_ptr<TokenClient> client;
  };

  static TokenObject keyNamed(const std::vector<TokenObject>& keys, const std::string& label) {
    auto it = std::find_if(keys.begin(), keys.end(),
                           [&](const TokenObject& k) { return k.label == label; });
    return it == keys.end() ? TokenObject{} : *it;
  }

  static inline SoftHsmToken* token_ = nullptr;
  static inline std::string setup_error_;
  static inline std::vector<std::uint8_t> c1_der_, c2_der_;
};

}  // namespace varlow::test
