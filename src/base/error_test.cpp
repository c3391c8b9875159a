/*
 * Checks the error helpers, the word tables, deadlines and the secret buffer through their public
 * functions. No test waits for time to pass or shares state with another.
 */
#include "base/error.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string_view>

#include "base/deadline.hpp"
#include "base/secret_buffer.hpp"

namespace varlow {
namespace {

TEST(Error, WrapKeepsInnerReturnValueAndJoinPrintsOnePerLine) {
  Error inner{"CKR_PIN_INCORRECT", 0xa0};
  // Wraps twice, so the return value has to survive more than one layer and the outermost context
  // has to come first.
  Error outer = wrap("pkcs11: obtain PIN", wrap("pkcs11: login", inner));
  EXPECT_EQ(outer.text, "pkcs11: obtain PIN: pkcs11: login: CKR_PIN_INCORRECT");
  EXPECT_EQ(outer.rv, 0xa0u);

  // The first error has no return value and the last two differ, so 0x30 shows that the first one
  // present wins, not the first error's or the last.
  Error joined = join({Error{"first", std::nullopt}, Error{"second", 0x30}, Error{"third", 0x31}});
  EXPECT_EQ(joined.text, "first\nsecond\nthird");
  EXPECT_EQ(joined.rv, 0x30u);
}

TEST(Error, WrapAndJoinKeepTheCodeAndWhatWasSent) {
  Error inner{"CKR_PIN_INCORRECT", 0xa0, ErrorCode::kPinIncorrect, RequestSent::kNone};
  Error outer = wrap("a", wrap("b", inner));
  EXPECT_EQ(outer.code, ErrorCode::kPinIncorrect);
  EXPECT_EQ(outer.sent, RequestSent::kNone);
  // The two helpers differ on an error that already has a code: this one leaves it, the next
  // replaces it.
  EXPECT_EQ(withCodeIfNone(outer, ErrorCode::kTokenError).code, ErrorCode::kPinIncorrect);
  EXPECT_EQ(withCode(outer, ErrorCode::kTokenRemoved).code, ErrorCode::kTokenRemoved);

  // The code comes from the second error and the progress from the third, which shows that the
  // fields are picked independently.
  Error joined =
      join({Error{"first", std::nullopt}, Error{"second", std::nullopt, ErrorCode::kTokenRemoved},
            Error{"third", std::nullopt, ErrorCode::kTokenError, RequestSent::kWhole}});
  EXPECT_EQ(joined.code, ErrorCode::kTokenRemoved);
  EXPECT_EQ(joined.sent, RequestSent::kWhole);
}

// One lower-case word per code, none twice; kNone has none.
TEST(Error, CodeNames) {
  EXPECT_EQ(codeName(ErrorCode::kNone), "");
  std::set<std::string_view> seen;
  // Starts after kNone and relies on the enumerators being consecutive, with kRequestHeaderInvalid
  // last. A code added after it is not tested until this bound moves.
  for (int i = 1; i <= static_cast<int>(ErrorCode::kRequestHeaderInvalid); ++i) {
    const std::string_view name = codeName(static_cast<ErrorCode>(i));
    SCOPED_TRACE(i);
    ASSERT_FALSE(name.empty());
    EXPECT_TRUE(std::ranges::all_of(name, [](char c) {
      return (c >= 'a' && c <= 'z') || c == '_';
    })) << name;
    // The insertion reports false when an earlier code already had the same word.
    EXPECT_TRUE(seen.insert(name).second) << name;
  }
  EXPECT_EQ(requestSentName(RequestSent::kNone), "none");
  EXPECT_EQ(requestSentName(RequestSent::kPartial), "partial");
  EXPECT_EQ(requestSentName(RequestSent::kWhole), "whole");
}

TEST(Deadline, ExpiryAndOrdering) {
  EXPECT_TRUE(Deadline::none().check().has_value());
  EXPECT_FALSE(Deadline::none().remaining().has_value());
  // A negative duration puts the limit a second in the past, so it has expired without any sleep.
  Deadline past = Deadline::after(std::chrono::seconds(-1));
  ASSERT_FALSE(past.check().has_value());
  EXPECT_EQ(past.check().error().text, "context deadline exceeded");
  EXPECT_EQ(past.check().error().code, ErrorCode::kDeadlineExceeded);
  // Exactly zero, not minus one second: time left never goes below zero.
  EXPECT_EQ(past.remaining(), Deadline::Clock::duration::zero());
  Deadline later = Deadline::after(std::chrono::hours(1));
  EXPECT_TRUE(later.check().has_value());
  EXPECT_EQ(later.earlier(past).when(), past.when());
  EXPECT_EQ(Deadline::none().earlier(later).when(), later.when());
}

TEST(SecretBuffer, WipesAndMovesWithoutCopies) {
  SecretBuffer pin = SecretBuffer::copyOf(std::string_view("1234"));
  EXPECT_EQ(pin.view(), "1234");
  SecretBuffer moved = std::move(pin);
  // Reads the buffer after the move on purpose: the source must be left empty, not with a second
  // copy of the PIN.
  EXPECT_TRUE(pin.empty());
  EXPECT_EQ(moved.view(), "1234");
  moved.wipe();
  // Wiping zeroes the bytes but keeps the length. The explicit 4 is needed because a view built
  // from the literal alone would stop at the first zero byte.
  EXPECT_EQ(moved.view(), std::string_view("\0\0\0\0", 4));
}

}  // namespace
}  // namespace varlow
