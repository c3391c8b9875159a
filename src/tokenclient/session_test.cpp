// A session owns itself: it is closed once, by whoever holds it last, and its explicit close
// reports what the module answered.

#include "tokenclient/session.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/path.hpp"
#include "support/token_client_fixture.hpp"
#include "tokenclient/discovery.hpp"
#include "tokenclient/module.hpp"

namespace varlow::test {
namespace {

using platform::canonicalPath;

// The shim loaded and initialised as the client does it, with the one token's slot.
struct OpenedModule {
  std::unique_ptr<Module> module;
  CK_SLOT_ID slot = 0;
};

OpenedModule openModule() {
  OpenedModule opened;
  auto module = Module::load(*canonicalPath(shimPath()));
  EXPECT_TRUE(module) << module.error().text;
  if (!module) return opened;
  EXPECT_TRUE((*module)->initialize());
  auto token = discoverToken(**module, "", Deadline::none());
  EXPECT_TRUE(token) << token.error().text;
  if (token) opened.slot = token->id;
  opened.module = std::move(*module);
  return opened;
}

TEST_F(TokenClientTest, SessionIsClosedOnceByItsLastOwner) {
  ShimFiles files = shim();
  OpenedModule opened = openModule();
  ASSERT_TRUE(opened.module);
  const ModuleFunctions& fn = opened.module->functions();
  {
    auto first = Session::open(fn, opened.slot, 1, Deadline::none());
    ASSERT_TRUE(first) << first.error().text;
    const std::string first_handle = std::to_string(first->handle());
    Session held(std::move(*first));  // the moved-from session closes nothing
    EXPECT_EQ(held.generation(), 1u);
    EXPECT_FALSE(held.broken());

    auto second = Session::open(fn, opened.slot, 2, Deadline::none());
    ASSERT_TRUE(second) << second.error().text;
    const std::string second_handle = std::to_string(second->handle());
    held = std::move(*second);  // the first session is closed here
    EXPECT_EQ(files.count("C_CloseSession"), 1u);
    EXPECT_EQ(held.generation(), 2u);
    EXPECT_TRUE(logHasInOrder(
        files, {"C_OpenSession", "C_OpenSession", "C_CloseSession session=" + first_handle + " "}));
    EXPECT_EQ(files.lines().back(), "C_CloseSession session=" + first_handle + " rv=CKR_OK");

    std::optional<Session> optional;
    optional.emplace(std::move(held));
    optional.reset();  // the second session is closed here, as its owner lets it go
    EXPECT_EQ(files.lines().back(), "C_CloseSession session=" + second_handle + " rv=CKR_OK");
  }
  EXPECT_EQ(files.count("C_CloseSession"), 2u);
  opened.module.reset();
  expectNothingLeft(files);
}

TEST_F(TokenClientTest, SessionOpenAndCloseOutcomes) {
  struct Case {
    std::string directives;
    std::string open_error;   // "" = opens
    std::string close_error;  // "" = closed
    bool expired = false;
  };
  const Case cases[] = {
      {"", "", ""},
      // Already gone counts as closed.
      {"fail_after C_CloseSession 1 CKR_SESSION_HANDLE_INVALID", "", ""},
      {"fail_after C_CloseSession 1 CKR_SESSION_CLOSED", "", ""},
      {"fail C_CloseSession 1 CKR_DEVICE_ERROR", "", "pkcs11: close session: CKR_DEVICE_ERROR"},
      {"fail C_OpenSession 1 CKR_TOKEN_NOT_PRESENT", "pkcs11: open session: CKR_TOKEN_NOT_PRESENT",
       ""},
      // Past the deadline the module is not called at all.
      {"", "context deadline exceeded", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.directives + (c.expired ? " (expired)" : ""));
    ShimFiles files = shim(c.directives);
    OpenedModule opened = openModule();
    ASSERT_TRUE(opened.module);
    auto session =
        Session::open(opened.module->functions(), opened.slot, 1,
                      c.expired ? Deadline::after(std::chrono::seconds(-1)) : Deadline::none());
    EXPECT_EQ(session ? "" : session.error().text, c.open_error);
    if (!session) {
      EXPECT_EQ(files.count("C_OpenSession"), c.expired ? 0u : 1u);
      if (!c.expired) {
        EXPECT_EQ(session.error().rv, CKR_TOKEN_NOT_PRESENT);
      }
    } else {
      Result<void> closed = session->close();
      EXPECT_EQ(closed ? "" : closed.error().text, c.close_error);
      if (!closed) {
        EXPECT_EQ(closed.error().rv, CKR_DEVICE_ERROR);
      }
      // Closed for us whatever the answer: neither a second close nor the end of the owner
      // reaches the module again.
      EXPECT_TRUE(session->close());
      session = fail("dropped");
      EXPECT_EQ(files.count("C_CloseSession"), 1u);
    }
    opened.module.reset();
    expectNothingLeft(files);
  }
}

}  // namespace
}  // namespace varlow::test
