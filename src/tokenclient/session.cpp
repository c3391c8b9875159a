/*
 * Opens, moves and closes one PKCS#11 session. The pointer fn_ doubles as the ownership mark: open
 * sets it, moving hands it over and close clears it, so the destructor can call close in any
 * state.
 */
#include "tokenclient/session.hpp"

#include <utility>

#include "tokenclient/return_values.hpp"

namespace varlow {

Result<Session> Session::open(const ModuleFunctions& fn, CK_SLOT_ID slot, std::uint64_t generation,
                              const Deadline& deadline) {
  CK_SESSION_HANDLE handle = CK_INVALID_HANDLE;
  auto rv = ModuleFunctions::callInTime(deadline, fn.openSession, slot, CKF_SERIAL_SESSION,
                                        static_cast<CK_VOID_PTR>(nullptr),
                                        static_cast<CK_NOTIFY>(nullptr), &handle);
  // No return value came back, so this error passes on without the "open session" prefix.
  if (!rv) return fail(rv.error());
  if (*rv != CKR_OK) return fail(wrap("pkcs11: open session", rvError(*rv)));
  return Session(fn, handle, generation);
}

Session::Session(Session&& other) noexcept
    : fn_(std::exchange(other.fn_, nullptr)),
      handle_(other.handle_),
      generation_(other.generation_),
      last_used_(other.last_used_),
      broken_(other.broken_) {}

Session& Session::operator=(Session&& other) noexcept {
  // Without this test a self-move would close the session it is meant to keep.
  if (this != &other) {
    (void)close();
    fn_ = std::exchange(other.fn_, nullptr);
    handle_ = other.handle_;
    generation_ = other.generation_;
    last_used_ = other.last_used_;
    broken_ = other.broken_;
  }
  return *this;
}

// A session that cannot be closed is gone for us either way; finalisation ends it for good.
Session::~Session() { (void)close(); }

Result<void> Session::close() {
  if (!fn_) return {};
  // fn_ is cleared before the module is called, so even a failed close is not tried again.
  CK_RV rv = ModuleFunctions::call(std::exchange(fn_, nullptr)->closeSession, handle_);
  if (rv == CKR_OK || rv == CKR_SESSION_HANDLE_INVALID || rv == CKR_SESSION_CLOSED) return {};
  return fail(wrap("pkcs11: close session", rvError(rv)));
}

}  // namespace varlow
