/*
 * Answers questions about a time limit, where having none counts as later than any limit.
 */
#include "base/deadline.hpp"

namespace varlow {

std::optional<Deadline::Clock::duration> Deadline::remaining() const {
  if (!at_) return std::nullopt;
  // One clock reading serves both test and subtraction, so the result cannot be negative.
  auto now = Clock::now();
  return now >= *at_ ? Clock::duration::zero() : *at_ - now;
}

Deadline Deadline::earlier(const Deadline& other) const {
  if (!at_) return other;
  if (!other.at_) return *this;
  return *at_ <= *other.at_ ? *this : other;
}

Result<void> Deadline::check() const {
  if (expired()) return fail(kDeadlineExceeded, ErrorCode::kDeadlineExceeded);
  return {};
}

}  // namespace varlow
