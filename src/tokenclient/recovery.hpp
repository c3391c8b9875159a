#pragma once

#include "base/error.hpp"
#include "tokenclient/pkcs11.hpp"

namespace varlow {

// What the token client does after a failed attempt before it tries again, by the PKCS#11
// return value that caused the failure.
enum class Recovery {
  kNone,     // not worth another attempt
  kSession,  // the session or an object handle went stale: start over with a new session
  kLogin,    // the token forgot the login: start over with a new session and login
  kModule,   // the module lost its state: re-initialise it, then as for kSession
  kToken,    // the token went away: re-initialise the module and choose the token again
};

// The recovery `rv` calls for:
//   kSession  CKR_SESSION_CLOSED, CKR_SESSION_HANDLE_INVALID, CKR_OBJECT_HANDLE_INVALID,
//             CKR_KEY_HANDLE_INVALID
//   kLogin    CKR_USER_NOT_LOGGED_IN
//   kModule   CKR_CRYPTOKI_NOT_INITIALIZED, CKR_DEVICE_REMOVED, CKR_DEVICE_ERROR
//   kToken    CKR_TOKEN_NOT_PRESENT, CKR_TOKEN_NOT_RECOGNIZED
//   kNone     every other value, CKR_GENERAL_ERROR and CKR_FUNCTION_FAILED included
Recovery recoveryFor(CK_RV rv);

// The recovery of the return value inside `error` (wrapping keeps the innermost one); kNone for
// an error that carries none, such as an expired deadline or a refused PIN request.
Recovery recoveryFor(const Error& error);

}  // namespace varlow
