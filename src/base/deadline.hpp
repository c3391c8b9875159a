#pragma once

#include <chrono>
#include <optional>

#include "base/error.hpp"

namespace varlow {

// A point on the monotonic clock after which work must stop, or none. Passing a Deadline by
// value is cheap; an operation checks it before each step it could wait in.
class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  // No limit.
  Deadline() = default;
  static Deadline after(Clock::duration d) { return Deadline(Clock::now() + d); }
  static Deadline none() { return Deadline(); }

  bool hasLimit() const { return at_.has_value(); }
  std::optional<Clock::time_point> when() const { return at_; }
  bool expired() const { return at_ && Clock::now() >= *at_; }
  // Time left, zero when expired; nullopt without a limit.
  std::optional<Clock::duration> remaining() const;
  // The earlier of the two.
  Deadline earlier(const Deadline& other) const;
  // Succeeds while time is left; otherwise the error "context deadline exceeded".
  Result<void> check() const;

 private:
  explicit Deadline(Clock::time_point t) : at_(t) {}
  std::optional<Clock::time_point> at_;
};

// The text of an expired deadline, as callers and tests compare it.
inline constexpr const char* kDeadlineExceeded = "context deadline exceeded";

}  // namespace varlow
