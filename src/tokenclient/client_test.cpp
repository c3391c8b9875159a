// Sessions, login, retry and recovery, deadlines, threads and closing: the rules every token
// operation runs under, through the shim in front of SoftHSM2.

#include "tokenclient/client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/hash.hpp"
#include "support/token_client_fixture.hpp"

namespace varlow::test {
namespace {

// A supplier that hands the PIN out on every request, for the cases that show what the client
// itself would do without the run's refusal.
PinSupplier generousSupplier(std::atomic<int>& requests) {
  return [&requests](const Deadline&, const PinRequest&) -> Result<SecretBuffer> {
    ++requests;
    return SecretBuffer::copyOf(kPin);
  };
}

// ---------------------------------------------------------------------------------------------
// Login, retry and recovery
// ---------------------------------------------------------------------------------------------

// A client that does not log in reads what a public session shows (the certificates here) and
// never asks for the PIN; private keys stay out of sight.
TEST_F(TokenClientTest, WithoutLoginNoPinIsAskedFor) {
  ShimFiles files = shim();
  std::atomic<int> requests{0};
  OpenSettings public_only = settings(generousSupplier(requests));
  public_only.login = false;
  auto client = TokenClient::open(Deadline::after(std::chrono::seconds(30)), public_only);
  ASSERT_TRUE(client) << client.error().text;
  CertificateEnumeration found = (*client)->enumerateCertificates(Deadline::none());
  EXPECT_EQ(found.certificates.size(), 2u);  // c1 and c2; junk does not parse
  auto keys = (*client)->findPrivateKeys(Deadline::none());
  ASSERT_TRUE(keys) << keys.error().text;
  EXPECT_TRUE(keys->empty());
  EXPECT_TRUE((*client)->close());
  EXPECT_EQ(requests.load(), 0);
  EXPECT_EQ(files.count("C_Login"), 0u);
  EXPECT_EQ(files.count("C_OpenSession"), 1u);
}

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
      {"fail C_Login 1 CKR_PIN_LOCKED", std::string(kPin), "pkcs11: login: CKR_PIN_LOCKED",
       CKR_PIN_LOCKED},
      {"fail C_Login 1 CKR_PIN_EXPIRED", std::string(kPin), "pkcs11: login: CKR_PIN_EXPIRED",
       CKR_PIN_EXPIRED},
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
  // After the login, a recovery that starts the module again loses the login: the second PIN is
  // refused, and the text says what happened to the token.
  const auto removed = [](std::string_view rv) {
    return "pkcs11: token removed or reset during the run (" + std::string(rv) +
           "); a new run will log in again: " + kObtainPinRefused;
  };
  const Case cases[] = {
      // Module class: re-initialised, then the new login is refused.
      {"fail C_FindObjectsInit 2 CKR_DEVICE_ERROR",
       removed("CKR_DEVICE_ERROR"),
       {{"C_Login", 1}, {"C_Initialize", 2}, {"C_FindObjectsInit", 2}},
       2,
       {"C_FindObjectsInit CKA_CLASS=CKO_PRIVATE_KEY rv=CKR_DEVICE_ERROR", "C_CloseSession",
        "C_Finalize", "C_Initialize", "C_OpenSession", "C_CloseSession"}},
      // Token class: re-initialised and rediscovered.
      {"fail C_FindObjectsInit 2 CKR_TOKEN_NOT_PRESENT",
       removed("CKR_TOKEN_NOT_PRESENT"),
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
      {"fail C_FindObjectsInit 2 CKR_OBJECT_HANDLE_INVALID",
       kObtainPinRefused,
       {{"C_Initialize", 1}}},
      {"fail C_FindObjectsInit 2 CKR_KEY_HANDLE_INVALID", kObtainPinRefused, {{"C_Initialize", 1}}},
      {"fail C_FindObjectsInit 2 CKR_CRYPTOKI_NOT_INITIALIZED",
       removed("CKR_CRYPTOKI_NOT_INITIALIZED"),
       {{"C_Initialize", 2}, {"C_GetSlotList", 2}}},
      {"fail C_FindObjectsInit 2 CKR_DEVICE_REMOVED",
       removed("CKR_DEVICE_REMOVED"),
       {{"C_Initialize", 2}, {"C_GetSlotList", 2}}},
      {"fail C_FindObjectsInit 2 CKR_TOKEN_NOT_RECOGNIZED",
       removed("CKR_TOKEN_NOT_RECOGNIZED"),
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
       removed("CKR_DEVICE_ERROR"),
       {{"C_Login", 1}, {"C_Initialize", 2}, {"C_Finalize", 2}},
       2,
       {"C_Finalize rv=CKR_DEVICE_ERROR",
        "C_Initialize flags=0x2 rv=CKR_CRYPTOKI_ALREADY_INITIALIZED", "C_Finalize rv=CKR_OK"}},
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
    OpenedClient opened;
    auto& [files, pin, client] = opened;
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
  EXPECT_TRUE(logHasInOrder(files, {"C_OpenSession", "C_Login", "C_CloseSession", "C_OpenSession",
                                    "C_GetSessionInfo", "C_CloseSession"}));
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

// A token call that comes back after its operation's deadline ends the operation before the
// next call: the deadline's text, nothing more asked of the module but closing, no retry or
// recovery, and the PIN asked for at most once. The run's steps (open, enumerate, search, sign)
// each get a deadline of their own, shorter than the one slow call.
TEST_F(TokenClientTest, LateTokenCallEndsItsOperationBeforeTheNextCall) {
  using std::chrono::milliseconds;
  constexpr milliseconds kLimit(300), kDelay(600);
  struct Case {
    std::string function;  // the slow call: the `call`th of `function`
    int call;
    std::string stage;  // the step that fails
    int pin_requests;   // C_Login calls too
    std::string also = "";
  };
  const Case cases[] = {
      // Opening: discovery stops where it is.
      {"C_GetSlotList", 1, "open", 0},
      {"C_GetMechanismInfo", 3, "open", 0},
      // The first session: before the PIN is asked for, and once logged in.
      {"C_OpenSession", 1, "certificates", 0},
      {"C_Login", 1, "certificates", 1},
      // Inside a search (left unfinished: its session is closed), and between attribute reads.
      {"C_FindObjects", 1, "certificates", 1},
      {"C_GetAttributeValue", 1, "certificates", 1},
      {"C_FindObjectsInit", 2, "keys", 1},
      {"C_FindObjectsFinal", 2, "keys", 1},
      // A late answer that would call for recovery does not get it.
      {"C_FindObjectsInit", 2, "keys", 1, "fail_after C_FindObjectsInit 2 CKR_DEVICE_ERROR"},
      // Signing: finding the key again, and between C_SignInit and C_Sign.
      {"C_FindObjects", 3, "sign", 1},
      {"C_SignInit", 1, "sign", 1},
  };
  for (const Case& c : cases) {
    const std::string slow = c.function + " " + std::to_string(c.call);
    SCOPED_TRACE(slow + (c.also.empty() ? "" : " + " + c.also));
    ShimFiles files =
        shim("delay " + slow + " " + std::to_string(kDelay.count()) + "ms\n" + c.also);
    RunPin pin;
    auto step = [&] { return Deadline::after(kLimit); };

    // The run's steps up to the first failure: its step and its text.
    auto run = [&]() -> std::pair<std::string, std::string> {
      auto opened = TokenClient::open(step(), settings(pin.supplier()));
      if (!opened) return {"open", opened.error().text};
      TokenClient& client = **opened;
      CertificateEnumeration found = client.enumerateCertificates(step());
      if (found.certificates.empty()) {
        return {"certificates", found.error ? found.error->text : "no certificates"};
      }
      auto keys = client.findPrivateKeys(step());
      if (!keys) return {"keys", keys.error().text};
      std::vector<std::uint8_t> digest(32, 0x24);
      auto signature = client.sign(step(), keyNamed(*keys, "k1"), digest, {.hash = Hash::kSha256});
      if (!signature) return {"sign", signature.error().text};
      return {};
    };
    auto [stage, error] = run();
    EXPECT_EQ(stage, c.stage);
    EXPECT_EQ(error, kDeadlineExceeded);

    // After the slow call only the closing calls reach the module.
    const std::vector<std::string> lines = files.lines();
    int seen = 0;
    auto late = std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.starts_with(c.function + " ") && ++seen == c.call;
    });
    ASSERT_NE(late, lines.end()) << files.text();
    for (auto it = late + 1; it != lines.end(); ++it) {
      EXPECT_TRUE(it->starts_with("C_CloseSession ") || it->starts_with("C_Finalize "))
          << "called after the deadline: " << *it;
    }
    EXPECT_EQ(files.count("C_Initialize"), 1u);
    EXPECT_LE(files.count("C_OpenSession"), 1u);
    EXPECT_EQ(files.count("C_Login"), static_cast<std::size_t>(c.pin_requests));
    EXPECT_EQ(pin.requests(), c.pin_requests);
    expectNothingLeft(files);
  }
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
  // std::regex: GoogleTest's own regular expressions are too simple on Windows.
  EXPECT_TRUE(std::regex_match(lines[lines.size() - 2],
                               std::regex("C_CloseSession session=[0-9]+ rv=CKR_OK")))
      << lines[lines.size() - 2];
  EXPECT_EQ(lines.back(), "C_Finalize rv=CKR_OK");
  expectNothingLeft(files);
}

TEST_F(TokenClientTest, CloseFinalizesUnloadsAndIsIdempotent) {
  OpenedClient opened;
  auto& [files, pin, client] = opened;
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
  std::printf(
      "[ timing   ] open + login + enumerate, median of 15: %.2f ms through the shim "
      "(call log on), %.2f ms on SoftHSM2 directly\n",
      through_shim, direct);
  RecordProperty("open_login_enumerate_shim_ms", std::to_string(through_shim));
  RecordProperty("open_login_enumerate_direct_ms", std::to_string(direct));
}

}  // namespace
}  // namespace varlow::test
