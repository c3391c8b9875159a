#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "base/error.hpp"
#include "tokenclient/pkcs11.hpp"

namespace varlow {

// A PKCS#11 return value with its name in the standard.
struct NamedReturnValue {
  CK_RV rv;
  const char* name;
};

// Every return value named by PKCS#11 up to 3.2, from CKR_OK to CKR_PARAMETER_SET_NOT_SUPPORTED
// and CKR_VENDOR_DEFINED, in ascending order.
std::span<const NamedReturnValue> namedReturnValues();

// The standard name of `rv` ("CKR_PIN_INCORRECT"); a value without a name prints as
// "CKR_0x<value>" (the value in eight lower-case hexadecimal digits), vendor-defined values
// other than 0x80000000 included.
std::string rvName(CK_RV rv);

// The code a return value is the fact for: pin_incorrect, pin_locked, pin_expired, pin_invalid
// (CKR_PIN_INVALID, CKR_PIN_LEN_RANGE), token_removed (CKR_DEVICE_REMOVED,
// CKR_TOKEN_NOT_PRESENT, CKR_TOKEN_NOT_RECOGNIZED); token_error for every other value. Vague
// values (CKR_GENERAL_ERROR, CKR_FUNCTION_FAILED) say nothing more: where the caller knows what
// happened, it sets the code itself.
ErrorCode tokenCodeFor(CK_RV rv);

// The error a failing PKCS#11 call gives: its name as the text, the value kept for
// classification, the code of tokenCodeFor.
Error rvError(CK_RV rv);

}  // namespace varlow
