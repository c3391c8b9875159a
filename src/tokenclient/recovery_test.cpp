#include "tokenclient/recovery.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "tokenclient/return_values.hpp"

namespace varlow {
namespace {

// Every named return value: the ten that call for a recovery map to their class, all others to
// none, so a value added to the table later is retried only when someone decides it should be.
TEST(Recovery, EveryNamedReturnValue) {
  const std::map<std::string, Recovery> kRecovering = {
      {"CKR_SESSION_CLOSED", Recovery::kSession},
      {"CKR_SESSION_HANDLE_INVALID", Recovery::kSession},
      {"CKR_OBJECT_HANDLE_INVALID", Recovery::kSession},
      {"CKR_KEY_HANDLE_INVALID", Recovery::kSession},
      {"CKR_USER_NOT_LOGGED_IN", Recovery::kLogin},
      {"CKR_CRYPTOKI_NOT_INITIALIZED", Recovery::kModule},
      {"CKR_DEVICE_REMOVED", Recovery::kModule},
      {"CKR_DEVICE_ERROR", Recovery::kModule},
      {"CKR_TOKEN_NOT_PRESENT", Recovery::kToken},
      {"CKR_TOKEN_NOT_RECOGNIZED", Recovery::kToken},
  };
  std::size_t recovering = 0;
  for (const NamedReturnValue& named : namedReturnValues()) {
    SCOPED_TRACE(named.name);
    auto it = kRecovering.find(named.name);
    Recovery expected = it == kRecovering.end() ? Recovery::kNone : it->second;
    recovering += expected != Recovery::kNone;
    EXPECT_EQ(recoveryFor(named.rv), expected);
    EXPECT_EQ(recoveryFor(rvError(named.rv)), expected);
  }
  EXPECT_EQ(recovering, kRecovering.size());  // every listed name is in the table
  EXPECT_EQ(recoveryFor(CK_RV{0x80000001UL}), Recovery::kNone);  // vendor-defined
}

TEST(Recovery, ErrorsByTheirInnermostReturnValue) {
  struct Case {
    const char* name;
    Error error;
    Recovery expected;
  };
  const Case cases[] = {
      {"no return value", Error{"context deadline exceeded", std::nullopt}, Recovery::kNone},
      {"refused PIN", wrap("pkcs11: obtain PIN", Error{"refused", std::nullopt}), Recovery::kNone},
      {"wrapped once", wrap("pkcs11: open session", rvError(CKR_TOKEN_NOT_PRESENT)),
       Recovery::kToken},
      {"wrapped twice", wrap("outer", wrap("pkcs11: login", rvError(CKR_USER_NOT_LOGGED_IN))),
       Recovery::kLogin},
      {"joined",
       join({rvError(CKR_DEVICE_ERROR), Error{"pkcs11: reinitialize module: x", std::nullopt}}),
       Recovery::kModule},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(recoveryFor(c.error), c.expected);
  }
}

}  // namespace
}  // namespace varlow
