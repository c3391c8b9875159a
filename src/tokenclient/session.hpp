#pragma once

#include <chrono>
#include <cstdint>

#include "base/deadline.hpp"
#include "base/error.hpp"
#include "tokenclient/module.hpp"
#include "tokenclient/pkcs11.hpp"

namespace varlow {

// One open PKCS#11 session: its handle, the module generation it was opened under, when it was
// last used and whether it may be used again. Move-only; the owner's end closes it with
// C_CloseSession (whatever the module answers), so a session is closed on every way out. The
// module's functions must outlive it.
class Session {
 public:
  using Clock = std::chrono::steady_clock;

  // C_OpenSession on `slot`, read-only with CKF_SERIAL_SESSION only. Fails with "pkcs11: open
  // session: <cause>" (the return value kept), or "context deadline exceeded" without calling
  // the module once `deadline` has passed.
  static Result<Session> open(const ModuleFunctions& fn, CK_SLOT_ID slot, std::uint64_t generation,
                              const Deadline& deadline);

  Session(Session&& other) noexcept;
  Session& operator=(Session&& other) noexcept;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  // C_CloseSession now, for callers that report the outcome; CKR_SESSION_HANDLE_INVALID and
  // CKR_SESSION_CLOSED count as closed. Fails with "pkcs11: close session: <cause>". The
  // session is closed for us either way: no later call (destructor included) reaches the module
  // again.
  Result<void> close();

  CK_SESSION_HANDLE handle() const { return handle_; }
  const ModuleFunctions& functions() const { return *fn_; }
  std::uint64_t generation() const { return generation_; }
  Clock::time_point lastUsed() const { return last_used_; }
  void touch() { last_used_ = Clock::now(); }
  // A broken session is closed after its operation instead of being kept for reuse: it failed
  // in a way that leaves its state unknown, or an operation in it was left unfinished.
  bool broken() const { return broken_; }
  void markBroken() { broken_ = true; }

 private:
  Session(const ModuleFunctions& fn, CK_SESSION_HANDLE handle, std::uint64_t generation)
      : fn_(&fn), handle_(handle), generation_(generation), last_used_(Clock::now()) {}

  const ModuleFunctions* fn_;  // null once closed or moved from
  CK_SESSION_HANDLE handle_;
  std::uint64_t generation_;
  Clock::time_point last_used_;
  bool broken_ = false;
};

}  // namespace varlow
