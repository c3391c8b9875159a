#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

#include "base/error.hpp"
#include "base/secret_buffer.hpp"

namespace varlow {

// The refusal of a second PIN request.
inline constexpr const char* kRepeatedLoginRefused =
    "Login automatico repetido impedido para proteger o cartao";

// The run's one PIN. It is handed out at most once, from whichever thread asks first, so that a
// recovery that needs a second login fails instead of counting down the card's tries.
class PinVault {
 public:
  // Takes ownership of the PIN's one buffer.
  explicit PinVault(SecretBuffer pin) : pin_(std::move(pin)) {}

  // A fresh copy of the PIN for the first request (empty when the PIN is); every later request
  // is refused with kRepeatedLoginRefused. The copy belongs to the caller, who zeroes it after
  // use, so its zeroing never touches this buffer.
  Result<SecretBuffer> supplyPIN();

  // Overwrites the PIN with zeros.
  void wipePIN();

  std::int32_t loginAttempts() const { return loginAttempts_.load(); }
  // For tests that check the buffer reads as zeros at the end.
  const SecretBuffer& buffer() const { return pin_; }

 private:
  SecretBuffer pin_;
  std::atomic<std::int32_t> loginAttempts_{0};
};

}  // namespace varlow
