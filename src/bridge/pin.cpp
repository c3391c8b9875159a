/*
 * Takes the PIN over from the caller's string and hands out a copy for one login attempt; later
 * requests are refused.
 */
#include "bridge/pin.hpp"

#include "bridge/records.hpp"

namespace varlow {

// The copy is made in the initialiser list, before the body cleanses the string it comes from.
PinVault::PinVault(std::string& pin) : pin_(SecretBuffer::copyOf(std::string_view(pin))) {
  cleanseString(pin);
}

Result<SecretBuffer> PinVault::supplyPIN() {
  // fetch_add returns the count before the call: the first request gets 0 + 1 = 1 and passes, the
  // second 1 + 1 = 2 and fails. Counting and testing in one step lets only one of two simultaneous
  // requests through.
  if (loginAttempts_.fetch_add(1) + 1 > 1) return fail(kRepeatedLoginRefused);
  return SecretBuffer::copyOf(pin_.bytes());
}

void PinVault::wipePIN() { pin_.wipe(); }

}  // namespace varlow
