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

// The error a failing PKCS#11 call gives: its name as the text, the value kept for
// classification.
Error rvError(CK_RV rv);

}  // namespace varlow
