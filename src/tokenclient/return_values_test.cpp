/*
 * Pins down the table of PKCS#11 return values and the three functions that turn a value into a
 * name, a code or an error. Two tests walk the whole of namedReturnValues(), one for its order and
 * names, the other for the codes; the third uses hand-picked numbers, so the names are also
 * checked against values written out here. Values outside the table are tried separately, since
 * the walks cannot reach them.
 */
#include "tokenclient/return_values.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <map>
#include <set>
#include <string>

#include "tokenclient/pkcs11.hpp"

namespace varlow {
namespace {

TEST(ReturnValues, TableHoldsEveryStandardNameOnceInOrder) {
  auto named = namedReturnValues();
  // The size is asserted first because front(), back() and size() - 2 below need a table that is
  // not empty. CKR_VENDOR_DEFINED sorts last with 0x80000000, so the last ordinary name is the one
  // before it.
  ASSERT_EQ(named.size(), 105u);
  EXPECT_EQ(std::string(named.front().name), "CKR_OK");
  EXPECT_EQ(std::string(named[named.size() - 2].name), "CKR_PARAMETER_SET_NOT_SUPPORTED");
  EXPECT_EQ(std::string(named.back().name), "CKR_VENDOR_DEFINED");
  std::set<std::string> names;
  for (std::size_t i = 0; i < named.size(); ++i) {
    SCOPED_TRACE(named[i].name);
    // The first entry has no predecessor. Strict less-than rejects a repeated value as well as a
    // wrong order.
    if (i) {
      EXPECT_LT(named[i - 1].rv, named[i].rv);  // lookups rely on the order
    }
    EXPECT_TRUE(names.insert(named[i].name).second);
    EXPECT_EQ(rvName(named[i].rv), named[i].name);
  }
}

// The code a return value is the fact for; every other one, the vague ones included, is only a
// token error.
TEST(ReturnValues, CodesOfEveryNamedValue) {
  // Looked up by name: a misspelt key would match no entry, and the value it was meant for would
  // then be expected to give kTokenError.
  const std::map<std::string, ErrorCode> kFacts = {
      {"CKR_PIN_INCORRECT", ErrorCode::kPinIncorrect},
      {"CKR_PIN_LOCKED", ErrorCode::kPinLocked},
      {"CKR_PIN_EXPIRED", ErrorCode::kPinExpired},
      {"CKR_PIN_INVALID", ErrorCode::kPinInvalid},
      {"CKR_PIN_LEN_RANGE", ErrorCode::kPinInvalid},
      {"CKR_DEVICE_REMOVED", ErrorCode::kTokenRemoved},
      {"CKR_TOKEN_NOT_PRESENT", ErrorCode::kTokenRemoved},
      {"CKR_TOKEN_NOT_RECOGNIZED", ErrorCode::kTokenRemoved},
  };
  for (const NamedReturnValue& named : namedReturnValues()) {
    SCOPED_TRACE(named.name);
    const auto fact = kFacts.find(named.name);
    const ErrorCode expected = fact == kFacts.end() ? ErrorCode::kTokenError : fact->second;
    EXPECT_EQ(codeName(tokenCodeFor(named.rv)), codeName(expected));
    // The error has to agree with tokenCodeFor and keep the raw value, which recoveryFor reads
    // later.
    const Error error = rvError(named.rv);
    EXPECT_EQ(error.code, expected);
    EXPECT_EQ(error.rv, named.rv);
  }
  EXPECT_EQ(tokenCodeFor(0x80000123UL), ErrorCode::kTokenError);
}

TEST(ReturnValues, NamesAndFallback) {
  struct Case {
    CK_RV rv;
    const char* name;
  };
  // Neighbours mark the edges: 0x209 has a name while 0x20A falls back to "CKR_0x0000020a", padded
  // to eight digits.
  static constexpr Case kCases[] = {
      {0x000, "CKR_OK"},
      {0x005, "CKR_GENERAL_ERROR"},
      {0x00A, "CKR_CANT_LOCK"},
      {0x01B, "CKR_ACTION_PROHIBITED"},
      {0x042, "CKR_AEAD_DECRYPT_FAILED"},
      {0x068, "CKR_KEY_FUNCTION_NOT_PERMITTED"},
      {0x0A0, "CKR_PIN_INCORRECT"},
      {0x0A4, "CKR_PIN_LOCKED"},
      {0x0B3, "CKR_SESSION_HANDLE_INVALID"},
      {0x0E0, "CKR_TOKEN_NOT_PRESENT"},
      {0x100, "CKR_USER_ALREADY_LOGGED_IN"},
      {0x101, "CKR_USER_NOT_LOGGED_IN"},
      {0x150, "CKR_BUFFER_TOO_SMALL"},
      {0x191, "CKR_CRYPTOKI_ALREADY_INITIALIZED"},
      {0x1B9, "CKR_PUBLIC_KEY_INVALID"},
      {0x200, "CKR_FUNCTION_REJECTED"},
      {0x203, "CKR_KEY_EXHAUSTED"},
      {0x204, "CKR_PENDING"},
      {0x208, "CKR_TOKEN_NOT_INITIALIZED"},
      {0x209, "CKR_PARAMETER_SET_NOT_SUPPORTED"},
      {0x80000000UL, "CKR_VENDOR_DEFINED"},
      // Gaps in the numbering and values past the standard's last name.
      {0x004, "CKR_0x00000004"},
      {0x061, "CKR_0x00000061"},
      {0x111, "CKR_0x00000111"},
      {0x20A, "CKR_0x0000020a"},
      {0x80000001UL, "CKR_0x80000001"},
      {0xFFFFFFFFUL, "CKR_0xffffffff"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rvName(c.rv), c.name);
  }
  // The text is the bare name; context such as "pkcs11: open session: " comes from wrapping.
  Error e = rvError(CKR_PIN_INCORRECT);
  EXPECT_EQ(e.text, "CKR_PIN_INCORRECT");
  EXPECT_EQ(e.rv, CKR_PIN_INCORRECT);
}

}  // namespace
}  // namespace varlow
