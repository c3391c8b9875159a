#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/deadline.hpp"
#include "base/error.hpp"
#include "tokenclient/pkcs11.hpp"
#include "tokenclient/session.hpp"

namespace varlow {

// The outcome of reading attributes of one object in two passes (lengths, then values).
struct AttributeRead {
  // One entry per requested attribute; nullopt when the token gave no value (length 0,
  // CK_UNAVAILABLE_INFORMATION, or a failed read).
  std::vector<std::optional<std::vector<std::uint8_t>>> values;
  // Set when either pass failed: the failing pass's return value name, or
  // "<first>; second attribute read: <second>" when both failed differently.
  std::optional<Error> failure;
  // True when the first pass failed with a value outside the tolerated ones (CKR_OK,
  // CKR_ATTRIBUTE_SENSITIVE, CKR_ATTRIBUTE_TYPE_INVALID, CKR_BUFFER_TOO_SMALL): nothing read.
  bool refused = false;

  bool anyValue() const;
};

// The longest attribute value read. Certificates are a few KiB; anything near this is a module
// fault, refused before a buffer of its size is allocated.
inline constexpr CK_ULONG kMaxAttributeBytes = 1024 * 1024;

// Reads `types` of `object` with C_GetAttributeValue: the first pass asks for the lengths; when
// it answers a tolerated value, the second fetches what has a length. Values obtained are kept
// even when a pass reports a failure. The errors: "context deadline exceeded", when `deadline`
// passed before a pass could be made, and for a length over kMaxAttributeBytes "pkcs11:
// CKA_VALUE of object 0x2a is 4294967295 bytes long, more than the 1048576 accepted" (nothing
// is fetched then).
Result<AttributeRead> readAttributes(const Session& session, CK_OBJECT_HANDLE object,
                                     std::span<const CK_ATTRIBUTE_TYPE> types,
                                     const Deadline& deadline);

// All handles matching `search`, in the module's order: C_FindObjectsInit, C_FindObjects with
// room for 64 handles while a call fills them all, then C_FindObjectsFinal (whose failure counts
// only when nothing failed before). The error is the failing call's return value name, or
// "context deadline exceeded" when `deadline` passed before a call; a search left unfinished
// that way marks the session broken.
Result<std::vector<CK_OBJECT_HANDLE>> findObjects(Session& session, std::span<CK_ATTRIBUTE> search,
                                                  const Deadline& deadline);

// A CK_ULONG attribute value (CKA_CLASS, CKA_KEY_TYPE, CKA_MODULUS_BITS), when it has the size
// of one.
std::optional<CK_ULONG> ulongValue(const std::optional<std::vector<std::uint8_t>>& value);

}  // namespace varlow
