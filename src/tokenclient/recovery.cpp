/*
 * Sorts PKCS#11 return values into recovery classes with one switch. The Error overload passes the
 * value it carries through that same switch, so raw and wrapped failures are classed alike.
 */
#include "tokenclient/recovery.hpp"

namespace varlow {

Recovery recoveryFor(CK_RV rv) {
  switch (rv) {
    case CKR_SESSION_CLOSED:
    case CKR_SESSION_HANDLE_INVALID:
    case CKR_OBJECT_HANDLE_INVALID:
    case CKR_KEY_HANDLE_INVALID: return Recovery::kSession;
    case CKR_USER_NOT_LOGGED_IN: return Recovery::kLogin;
    case CKR_CRYPTOKI_NOT_INITIALIZED:
    case CKR_DEVICE_REMOVED:
    case CKR_DEVICE_ERROR: return Recovery::kModule;
    case CKR_TOKEN_NOT_PRESENT:
    case CKR_TOKEN_NOT_RECOGNIZED: return Recovery::kToken;
    default: return Recovery::kNone;
  }
}

Recovery recoveryFor(const Error& error) {
  return error.rv ? recoveryFor(*error.rv) : Recovery::kNone;
}

}  // namespace varlow
