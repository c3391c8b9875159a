// Opening: initialisation, discovery and the choice of the one token, through the shim.

#include "tokenclient/discovery.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/path.hpp"
#include "support/token_client_fixture.hpp"
#include "tokenclient/client.hpp"
#include "tokenclient/module.hpp"
#include "tokenclient/text.hpp"

namespace varlow::test {
namespace {

using platform::canonicalPath;

// A SoftHSM2 configuration whose token directory holds no initialised token, in force while the
// object lives: SoftHSM2 then shows only its free, uninitialised slot.
class EmptySoftHsm {
 public:
  // The stream is a temporary, so the configuration file is written and closed before the variable
  // names it. The earlier value is read before it is overwritten, so the destructor can put it
  // back. SoftHSM2 reads SOFTHSM2_CONF when it is initialised, so this object must exist before a
  // client is opened.
  EmptySoftHsm() {
    dir_ = test::makeTempDir("varlow-softhsm-empty");
    std::filesystem::create_directory(dir_ / "tokens");
    std::ofstream(dir_ / "softhsm2.conf") << "directories.tokendir = " << (dir_ / "tokens").string()
                                          << "\nobjectstore.backend = file\nlog.level = ERROR\n";
    saved_ = test::getEnv("SOFTHSM2_CONF");
    test::setEnv("SOFTHSM2_CONF", (dir_ / "softhsm2.conf").string());
  }
  ~EmptySoftHsm() {
    // The variable is restored first, so it does not name a directory that is already gone. The
    // error_code overload keeps a failed removal from throwing out of the destructor.
    test::restoreEnv("SOFTHSM2_CONF", saved_);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  EmptySoftHsm(const EmptySoftHsm&) = delete;
  EmptySoftHsm& operator=(const EmptySoftHsm&) = delete;

 private:
  std::filesystem::path dir_;
  std::optional<std::string> saved_;
};

// Initialisation, discovery, the one-token rule and the deadline, through the shim. A failed
// open leaves nothing: what was initialised is finalised and the module is unloaded.
TEST_F(TokenClientTest, OpenOutcomes) {
  const std::string shim_path = *canonicalPath(shimPath());
  // SoftHSM2 derives a slot's ID from the token's serial number, so the ID is not a constant the
  // table could spell out. A first, undisturbed open learns it for the expected messages, and its
  // client is gone before the cases run.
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
  const std::string init = "pkcs11: initialize module " + varlow::quotedEscaped(shim_path) + ": ";

  struct Case {
    std::string directives;
    std::string error;  // "" = opens
    // One call is the normal path, two mean that the legacy null form was tried as well, and zero
    // means that the open stopped before initialising.
    std::size_t initialize_calls = 1;
    bool hide = false;
    bool empty_token_directory = false;
    bool expired = false;
    const char* module = shimPath();
  };
  // A "fail" directive names the function, which of its calls fails and the answer given.
  // CKR_CANT_LOCK on C_Initialize call 1 triggers the legacy retry, so call 2 succeeds and the
  // open works; CKR_DEVICE_ERROR is no reason to retry, so one call is made and its name ends the
  // message. A failure of either the first or the second C_GetSlotList call must give the same
  // message prefix. C_GetMechanismInfo failing from call 1 onwards must not stop the open.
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
      // SoftHSM2's own uninitialised slot is no candidate, listed or hidden.
      {.directives = "", .error = "", .hide = true},
      {.directives = "",
       .error = "pkcs11: no token-present slot holds an initialized token",
       .empty_token_directory = true},
      {.directives = "",
       .error = "pkcs11: module has no token-present slots",
       .hide = true,
       .empty_token_directory = true},
      {.directives = "duplicate_token_slot",
       .error = "pkcs11: selector matches 2 tokens; add slot ID or serial number"},
      // Past its deadline the open stops after loading, before the first module call.
      {.directives = "",
       .error = "context deadline exceeded",
       .initialize_calls = 0,
       .expired = true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.directives + (c.module == shimV2Path() ? " (v2)" : "") +
                 (c.hide ? " (hidden)" : "") + (c.expired ? " (expired)" : "") +
                 (c.empty_token_directory ? " (empty)" : ""));
    // Declared before the client, so it is destroyed after it: the empty configuration stays in
    // force for the whole life of the module.
    std::optional<EmptySoftHsm> empty;
    if (c.empty_token_directory) empty.emplace();
    ShimFiles files = shim(c.directives, c.hide);
    RunPin pin;
    // A deadline one second in the past has expired before the open begins, which makes that case
    // independent of timing. The other cases get 30 seconds, so a hanging call cannot pass for a
    // success.
    auto client = TokenClient::open(c.expired ? Deadline::after(std::chrono::seconds(-1))
                                              : Deadline::after(std::chrono::seconds(30)),
                                    settings(pin.supplier(), c.module));
    // An open that works is compared as empty text, so this one check catches both an unexpected
    // error and an unexpected success.
    EXPECT_EQ(client ? "" : client.error().text, c.error);
    if (client) {
      EXPECT_TRUE((*client)->close());
    }
    EXPECT_EQ(files.count("C_Initialize"), c.initialize_calls);
    EXPECT_EQ(files.count("C_OpenSession"), 0u);
    EXPECT_EQ(pin.requests(), 0);  // opening never logs in
    // A successful client has been closed by now. After a failed open nobody here holds the
    // module, so open itself must have cleaned up.
    expectNothingLeft(files, c.module);
    // Module::load turns to C_GetFunctionList without asking for an interface when C_GetInterface
    // is not exported, hence no call of the one and a single call of the other.
    if (c.module == shimV2Path()) {
      EXPECT_EQ(files.count("C_GetInterface"), 0u);
      EXPECT_EQ(files.count("C_GetFunctionList"), 1u);
    }
    // 0x2 is CKF_OS_LOCKING_OK. The order matters: the null argument may be tried only after the
    // call with OS locking has been refused.
    if (c.initialize_calls == 2) {
      EXPECT_TRUE(
          logHasInOrder(files, {"C_Initialize flags=0x2 rv=CKR_", "C_Initialize args=null"}));
    }
  }
}

// With or without a label, the token is chosen among the initialised ones; SoftHSM2's own
// uninitialised slot shows here.
TEST_F(TokenClientTest, DiscoveryChoosesByLabel) {
  // With the free slot shown, discovery has two slots to tell apart; hiding it would leave the
  // choice between them untested.
  ShimFiles files = shim("", /*hide=*/false);
  auto module = Module::load(*canonicalPath(shimPath()));
  ASSERT_TRUE(module) << module.error().text;
  // PKCS#11 functions such as C_GetSlotList answer CKR_CRYPTOKI_NOT_INITIALIZED until this has
  // been done, so it comes before any discovery.
  ASSERT_TRUE((*module)->initialize());

  auto chosen = discoverToken(**module, token_->label(), Deadline::none());
  ASSERT_TRUE(chosen) << chosen.error().text;
  EXPECT_EQ(chosen->label(), token_->label());
  // Each entry pairs a mechanism type with its CK_MECHANISM_INFO. The flag is checked too, because
  // a module may list CKM_RSA_PKCS for other uses than signing.
  EXPECT_TRUE(std::any_of(chosen->mechanisms.begin(), chosen->mechanisms.end(), [](const auto& m) {
    return m.first == CKM_RSA_PKCS && (m.second.flags & CKF_SIGN) != 0;
  }));

  // The uninitialised slot is listed and described, but never chosen.
  auto slots = discoverSlots(**module, Deadline::none());
  ASSERT_TRUE(slots) << slots.error().text;
  // One slot holds the fixture's token and the other is SoftHSM2's free one, so the count of
  // initialised slots below must be one of these two.
  ASSERT_EQ(slots->size(), 2u);
  EXPECT_EQ(std::count_if(slots->begin(), slots->end(),
                          [](const TokenSlot& t) { return t.initialized(); }),
            1);
  // Without a label the initialised token is the only candidate, so the choice must fall on the
  // same slot as the search by label.
  auto any = discoverToken(**module, "", Deadline::none());
  ASSERT_TRUE(any) << any.error().text;
  EXPECT_EQ(any->id, chosen->id);
  auto unknown = discoverToken(**module, "no such token", Deadline::none());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text, "pkcs11: no token-present slot has label \"no such token\"");
  // This empties the unique_ptr inside the Result, and the Module's destructor then finalises and
  // unloads. It has to happen before the check below, which would otherwise still find the module
  // loaded.
  module->reset();
  expectNothingLeft(files);
}

}  // namespace
}  // namespace varlow::test
