/*
 * Ties an SSL to its connection's slot through a single ex-data index, which whichever function
 * runs first registers.
 */
#include "base/c_callback.hpp"

#include <openssl/ssl.h>

namespace varlow {
namespace {

int slotIndex() {
  // A failed registration stays negative for good: linking then reports false and look-ups give
  // nullptr.
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

}  // namespace

bool linkCallbackSlot(SSL* ssl, CallbackSlot* slot) {
  return slotIndex() >= 0 && SSL_set_ex_data(ssl, slotIndex(), slot) == 1;
}

CallbackSlot* callbackSlotOf(const SSL* ssl) {
  if (!ssl || slotIndex() < 0) return nullptr;
  return static_cast<CallbackSlot*>(SSL_get_ex_data(ssl, slotIndex()));
}

}  // namespace varlow
