/*
 * Hands out the PIN by an atomic count: only the caller that takes it from 0 to 1 gets a copy.
 */
#include "credential/pin_vault.hpp"

namespace varlow {

Result<SecretBuffer> PinVault::supplyPIN() {
  if (loginAttempts_.fetch_add(1) + 1 > 1) return fail(kRepeatedLoginRefused);
  return SecretBuffer::copyOf(pin_.bytes());
}

void PinVault::wipePIN() { pin_.wipe(); }

}  // namespace varlow
