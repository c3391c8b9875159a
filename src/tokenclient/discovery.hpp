#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "base/deadline.hpp"
#include "base/error.hpp"
#include "tokenclient/module.hpp"
#include "tokenclient/pkcs11.hpp"

namespace varlow {

// One token-present slot as discovery found it.
struct TokenSlot {
  CK_SLOT_ID id = 0;
  CK_SLOT_INFO slotInfo{};
  CK_TOKEN_INFO tokenInfo{};
  // Every listed mechanism with its information; a failed C_GetMechanismInfo leaves it zeroed.
  std::vector<std::pair<CK_MECHANISM_TYPE, CK_MECHANISM_INFO>> mechanisms;
  // The token label without its blank padding.
  std::string label() const;
  // Whether the token reports CKF_TOKEN_INITIALIZED: only such a token can be logged in to.
  bool initialized() const;
  // Whether `other` describes the same token: label, manufacturer, model and serial number.
  bool sameToken(const TokenSlot& other) const;
};

// Discovery and token choice on an initialised module: C_GetInfo, C_GetSlotList(tokenPresent),
// and for each slot C_GetSlotInfo, C_GetTokenInfo, C_GetMechanismList and C_GetMechanismInfo
// (whose failure is tolerated). Tokens without CKF_TOKEN_INITIALIZED are never chosen. `label`
// selects by token label when not empty; empty, exactly one initialised token must exist. Errors:
// "pkcs11: get module info: <cause>", "pkcs11: list token slots: <cause>", "pkcs11: slot <slot>
// info: <cause>", "pkcs11: token <slot> info: <cause>", "pkcs11: slot <slot> mechanisms: <cause>",
// "pkcs11: module has no token-present slots", "pkcs11: no token-present slot holds an initialized
// token", "pkcs11: no token-present slot has label \"<label>\"", "pkcs11: selector matches <count>
// tokens; add slot ID or serial number", and "context deadline exceeded" when `deadline` passes
// before one of the calls.
Result<TokenSlot> discoverToken(const Module& module, const std::string& label,
                                const Deadline& deadline);

// The first half of discoverToken: C_GetInfo (into `info` when given), then every token-present
// slot described, in the module's order. Same errors, except the two of the token choice.
Result<std::vector<TokenSlot>> discoverSlots(const Module& module, const Deadline& deadline,
                                             CK_INFO* info = nullptr);

// The initialised tokens of `tokens` that `label` selects (every one when empty), in the
// module's order, never none: "pkcs11: module has no token-present slots", "pkcs11: no
// token-present slot holds an initialized token", "pkcs11: no token-present slot has label
// \"<label>\"" (code token_absent).
Result<std::vector<TokenSlot>> candidateTokens(const std::vector<TokenSlot>& tokens,
                                               const std::string& label);

// The refusal of a choice among `count` tokens: "pkcs11: selector matches <count> tokens; add
// slot ID or serial number" (code tokens_several).
Error severalTokens(std::size_t count);

// The second half: the one candidate token, or candidateTokens' errors and severalTokens'.
Result<TokenSlot> chooseToken(const std::vector<TokenSlot>& tokens, const std::string& label);

// `error` of chooseToken, its token_absent turned into reader_absent when the module lists no
// slot at all (one more C_GetSlotList, without the token-present filter).
Error withoutTokenCode(const Module& module, Error error, const Deadline& deadline);

}  // namespace varlow
