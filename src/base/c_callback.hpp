#pragma once

// Nothing may unwind through a C library's frames: a C++ exception thrown inside a function that
// OpenSSL called would pass through code built without unwind information, which is undefined
// behaviour rather than the "internal" outcome the run promises. So every function handed to
// OpenSSL runs its body through callbackBarrier: an exception is caught there, kept in the
// CallbackSlot of the connection that made the call, and OpenSSL is told that the operation
// failed; once the SSL call has returned, the connection rethrows it on the C++ side.

#include <openssl/types.h>

#include <exception>
#include <optional>
#include <utility>

#include "base/error.hpp"

namespace varlow {

// What the callbacks of one connection leave for the C++ code around its SSL calls: the first
// exception one of them caught (later ones are its consequences), and the error that explains
// an operation a callback refused better than OpenSSL's own reason can (the signer's text).
class CallbackSlot {
 public:
  CallbackSlot() = default;
  CallbackSlot(const CallbackSlot&) = delete;
  CallbackSlot& operator=(const CallbackSlot&) = delete;

  void keepFault(std::exception_ptr fault) noexcept {
    if (!fault_) fault_ = std::move(fault);
  }
  bool faulted() const noexcept { return static_cast<bool>(fault_); }
  // After the C call has returned: throws the kept exception, if any, and forgets it.
  void rethrowFault() {
    if (fault_) std::rethrow_exception(std::exchange(fault_, nullptr));
  }
  // The kept exception, forgotten here: for a slot that is not a connection's to hand it on.
  std::exception_ptr takeFault() noexcept { return std::exchange(fault_, nullptr); }

  void keepRefusal(Error error) { refusal_ = std::move(error); }
  // The refusal kept since the last take or clear, and forgets it.
  std::optional<Error> takeRefusal() { return std::exchange(refusal_, std::nullopt); }

  // Before each C call: nothing an earlier call left may be taken for this call's.
  void clearRefusal() noexcept { refusal_.reset(); }

 private:
  std::exception_ptr fault_;
  std::optional<Error> refusal_;
};

// The one adapter for every callback handed to OpenSSL: the value of `body()`, or, when it
// throws, `failed` (what tells OpenSSL the operation failed) with the exception kept in `slot`.
// A callback that has no slot to reach (one called outside any connection) still fails its
// operation, and the error of the call that made it is what the caller then sees.
template <class R, class F>
R callbackBarrier(CallbackSlot* slot, R failed, F&& body) noexcept {
  try {
    return std::forward<F>(body)();
  } catch (...) {
    if (slot) slot->keepFault(std::current_exception());
    return failed;
  }
}

// The same for a callback that returns nothing (OpenSSL's info and message callbacks): the
// connection refuses every transfer after a fault, so the SSL call fails at its next step.
template <class F>
void callbackBarrier(CallbackSlot* slot, F&& body) noexcept {
  try {
    std::forward<F>(body)();
  } catch (...) {
    if (slot) slot->keepFault(std::current_exception());
  }
}

// Links `ssl` to the slot of the connection that owns it (the slot must outlive the link or be
// unlinked with nullptr), so that callbacks given only the SSL reach it. False when OpenSSL
// cannot store the link.
[[nodiscard]] bool linkCallbackSlot(SSL* ssl, CallbackSlot* slot);
// The slot linked to `ssl`, or nullptr.
CallbackSlot* callbackSlotOf(const SSL* ssl);

}  // namespace varlow
